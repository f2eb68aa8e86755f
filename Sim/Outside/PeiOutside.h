// The outside PPIs of the PEI phase: components the package uses but does not provide. Each is
// present, absent, late (once nothing more can run, or after the Nth module) or failing, as the
// `outside.NAME` setting says.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Core/Machine.h"
#include "Outside/OutsideComponent.h"
#include "Outside/OutsideContext.h"

namespace corvanix {

class PeiCore;

class PeiOutside {
 public:
  PeiOutside(OutsideContext context, PeiCore& core);

  // Installs what is present now.
  void InstallEarly();
  // Installs what is late; true when anything was installed (the dispatcher then runs again).
  bool InstallLate();
  // Installs what is due once the Nth module of the phase has returned (`late:N`); true when
  // anything was installed.
  bool InstallAfter(size_t dispatched);

  // Bytes of the policy record that PLATFORM_POLICY_PPI points to.
  static constexpr size_t kPolicyRecordSize = 16;
  // Byte i of the record holds kPolicyRecordFill + i until a module writes it.
  static constexpr uint8_t kPolicyRecordFill = 0xC0;

 private:
  void InstallTokenStore();
  void InstallPlatformInfo();
  void InstallPlatformPolicy();
  void InstallResumeTrigger();
  // The PEI rows of the outside component table that install in this round.
  bool InstallAll(const OutsideRound& round);
  std::set<std::string> arrived_;  // rows installed so far

  OutsideContext context_;
  PeiCore& core_;
};

}  // namespace corvanix
