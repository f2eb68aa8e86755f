// The outside protocols of the DXE phase: components the package uses but does not provide. Each
// is present, absent, late (installed once the first dispatch pass is over) or failing, as the
// `outside.NAME` setting says.
#pragma once

#include "Core/Machine.h"
#include "Outside/OutsideContext.h"

namespace corvanix {

class DxeCore;

class DxeOutside {
 public:
  DxeOutside(OutsideContext context, DxeCore& core);

  void InstallEarly();
  // True when anything was installed (the dispatcher then runs again).
  bool InstallLate();

 private:
  // The DXE rows of the outside component table that install in this round.
  void InstallAll(bool late);
  void InstallStatusCode();
  void InstallEcRegister();
  void InstallTokenRegistry();

  OutsideContext context_;
  DxeCore& core_;
};

}  // namespace corvanix
