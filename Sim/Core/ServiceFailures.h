// Failures of core services on request, for fault tests: a service answers a chosen status
// without doing anything, on every call or only on chosen calls. The PEI core and the DXE core
// each keep one, over the names of their services that can fail.
//
// Only calls that module code makes through the services table count; the simulator's own calls
// (outside components, the CLI, tests) go past the table and never fail.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Core/Result.h"

namespace corvanix {

// The PEI services that can be made to fail: those that return a status and do something here.
std::span<const std::string_view> PeiFailableServices();
// The DXE boot services that can be made to fail.
std::span<const std::string_view> DxeFailableServices();

// The value of a `pei.fail.SERVICE` / `dxe.fail.SERVICE` setting: `none`, `0xSTATUS` (every
// call fails) or `0xSTATUS@N` (only the Nth call, counted from 1).
struct FailureRule {
  uint64_t status = 0;
  uint64_t nth = 0;  // 0: every call
};
// `statusBits` is the width of the phase's status (32 in PEI, 64 in DXE). The status must carry
// the error bit of that width: a service that "succeeds" without doing its work would hand
// modules outputs it never wrote. Errors are fragments that follow "value 'X' ".
Result<std::optional<FailureRule>> ParseFailureRule(std::string_view text, unsigned statusBits);
// The canonical spelling: `none`, `0x80000009`, `0x80000009@2`.
std::string FormatFailureRule(const std::optional<FailureRule>& rule);

class ServiceFailures {
 public:
  explicit ServiceFailures(std::span<const std::string_view> services) : services_(services) {}

  bool Knows(std::string_view service) const;
  // After `skip` further calls that go through, the next `count` calls of `service` fail with
  // `status`; a negative count makes every later call fail. Count 0 removes the failure. False
  // for a service that is not in the list.
  bool Fail(std::string_view service, uint64_t status, int count = 1, uint64_t skip = 0);
  // Applies a setting's rule: every call, or only the Nth from now.
  bool Apply(std::string_view service, const FailureRule& rule);
  void Clear() { rules_.clear(); }

  // Called by the core at each call of `service` from module code: the status to answer
  // instead of doing the work, or nullopt.
  std::optional<uint64_t> Take(std::string_view service);

 private:
  struct Rule {
    uint64_t status;
    uint64_t skip;  // calls still to let through
    int remaining;  // calls still to fail; < 0: all
  };
  std::span<const std::string_view> services_;
  std::map<std::string, Rule, std::less<>> rules_;
};

}  // namespace corvanix
