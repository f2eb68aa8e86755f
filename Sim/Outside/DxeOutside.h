// The outside protocols of the DXE phase: components the package uses but does not provide. Each
// is present, absent, late (installed once the first dispatch pass is over) or failing, as the
// `outside.NAME` setting says.
#pragma once

#include "Core/Machine.h"

namespace corvanix {

class DxeCore;
class Platform;

class DxeOutside {
 public:
  DxeOutside(Platform& platform, DxeCore& core);

  void InstallEarly();
  // True when anything was installed (the dispatcher then runs again).
  bool InstallLate();

 private:
  void Install(const char* component, void (DxeOutside::*install)(), bool late);
  // The DXE rows of the outside component table that install in this round.
  void InstallAll(bool late);
  void InstallStatusCode();
  void InstallEcRegister();
  void InstallTokenRegistry();

  Platform& platform_;
  DxeCore& core_;
};

}  // namespace corvanix
