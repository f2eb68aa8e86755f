// The outside protocols of the DXE phase: components the package uses but does not provide. Each
// is present, absent, late (once nothing more can run, or after the Nth driver) or failing, as the
// `outside.NAME` setting says.
#pragma once

#include "Core/Machine.h"
#include "Outside/OutsideComponent.h"
#include "Outside/OutsideContext.h"

namespace corvanix {

class DxeCore;

class DxeOutside {
 public:
  DxeOutside(OutsideContext context, DxeCore& core);

  void InstallEarly();
  // True when anything was installed (the dispatcher then runs again).
  bool InstallLate();
  // Installs what is due once the Nth module of the phase has returned (`late:N`); true when
  // anything was installed.
  bool InstallAfter(size_t dispatched);

 private:
  // The DXE rows of the outside component table that install in this round.
  bool InstallAll(const OutsideRound& round);
  std::set<std::string> arrived_;  // rows installed so far
  void InstallStatusCode();
  void InstallEcRegister();
  void InstallTokenRegistry();

  OutsideContext context_;
  DxeCore& core_;
};

}  // namespace corvanix
