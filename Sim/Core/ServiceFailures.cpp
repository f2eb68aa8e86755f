#include "Core/ServiceFailures.h"

#include <algorithm>

#include "Core/Machine.h"
#include "Core/Text.h"

namespace corvanix {

namespace {

constexpr std::string_view kPeiServices[] = {
    "InstallPpi",  "LocatePpi",    "NotifyPpi",        "GetBootMode",
    "SetBootMode", "AllocatePool", "ReportStatusCode", "PciCfgRead",
};

constexpr std::string_view kDxeServices[] = {
    "AllocatePool",
    "FreePool",
    "CreateEvent",
    "CreateEventEx",
    "SignalEvent",
    "CloseEvent",
    "InstallProtocolInterface",
    "UninstallProtocolInterface",
    "HandleProtocol",
    "RegisterProtocolNotify",
    "LocateHandle",
    "LocateHandleBuffer",
    "LocateProtocol",
    "Stall",
};

}  // namespace

std::span<const std::string_view> PeiFailableServices() { return kPeiServices; }
std::span<const std::string_view> DxeFailableServices() { return kDxeServices; }

Result<std::optional<FailureRule>> ParseFailureRule(std::string_view text, unsigned statusBits) {
  if (text == "none") return std::optional<FailureRule>();
  const size_t at = text.find('@');
  auto status = ParseUnsigned(text.substr(0, at));
  const uint64_t max = statusBits >= 64 ? UINT64_MAX : (uint64_t{1} << statusBits) - 1;
  const uint64_t errorBit = uint64_t{1} << (statusBits - 1);
  if (!status || *status > max)
    return Fail("is not 'none', 0xSTATUS or 0xSTATUS@N (a " + std::to_string(statusBits) + "-bit status)");
  if ((*status & errorBit) == 0) {
    return Fail("is not an error status (the error bit " + Hex(errorBit) + " is clear)");
  }
  FailureRule rule{*status, 0};
  if (at != std::string_view::npos) {
    auto nth = ParseUnsigned(text.substr(at + 1));
    if (!nth || *nth == 0 || *nth > INT32_MAX)
      return Fail("has a call number that is not from 1 to " + std::to_string(INT32_MAX));
    rule.nth = *nth;
  }
  return std::optional<FailureRule>(rule);
}

std::string FormatFailureRule(const std::optional<FailureRule>& rule) {
  if (!rule) return "none";
  return Hex(rule->status) + (rule->nth == 0 ? "" : "@" + std::to_string(rule->nth));
}

bool ServiceFailures::Knows(std::string_view service) const {
  return std::find(services_.begin(), services_.end(), service) != services_.end();
}

bool ServiceFailures::Fail(std::string_view service, uint64_t status, int count, uint64_t skip) {
  if (!Knows(service)) return false;
  if (count == 0) {
    auto it = rules_.find(service);
    if (it != rules_.end()) rules_.erase(it);
  } else {
    rules_.insert_or_assign(std::string(service), Rule{status, skip, count});
  }
  return true;
}

bool ServiceFailures::Apply(std::string_view service, const FailureRule& rule) {
  return rule.nth == 0 ? Fail(service, rule.status, -1) : Fail(service, rule.status, 1, rule.nth - 1);
}

std::optional<uint64_t> ServiceFailures::Take(std::string_view service) {
  auto it = rules_.find(service);
  if (it == rules_.end()) return std::nullopt;
  Rule& rule = it->second;
  if (rule.skip > 0) {
    --rule.skip;
    return std::nullopt;
  }
  uint64_t status = rule.status;
  if (rule.remaining > 0 && --rule.remaining == 0) rules_.erase(it);
  return status;
}

}  // namespace corvanix
