// The outside PPIs of the PEI phase: components the package uses but does not provide. Each is
// present, absent, late (installed once the first dispatch pass is over) or failing, as the
// `outside.NAME` setting says.
#pragma once

#include <cstdint>

#include "Core/Machine.h"

namespace corvanix {

class PeiCore;
class Platform;

class PeiOutside {
 public:
  PeiOutside(Platform& platform, PeiCore& core);

  // Installs what is present now.
  void InstallEarly();
  // Installs what is late; true when anything was installed (the dispatcher then runs again).
  bool InstallLate();

  // The policy record that PLATFORM_POLICY_PPI points to (for tests and `dump`).
  Addr policyRecord() const { return policy_record_; }
  static constexpr size_t kPolicyRecordSize = 16;

 private:
  enum class When { Now, Late, Never };
  When WhenFor(const char* component) const;
  void InstallTokenStore();
  void InstallPlatformInfo();
  void InstallPlatformPolicy();
  void InstallResumeTrigger();
  void Install(const char* component, void (PeiOutside::*install)(), bool late);

  Platform& platform_;
  PeiCore& core_;
  Addr policy_record_ = 0;
};

}  // namespace corvanix
