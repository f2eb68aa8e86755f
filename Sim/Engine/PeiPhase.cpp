#include "Engine/PeiPhase.h"

#include "Engine/Platform.h"
#include "Outside/PeiOutside.h"

namespace corvanix {

DispatchResult RunPeiPhase(Platform& platform, PeiCore& core, const std::vector<PeiModule>& modules) {
  platform.board.SetPhase(Phase::Pei);
  ApplyServiceFailures(platform.settings, Phase::Pei, core.Failures());
  PeiOutside outside(platform.Outside(), core);
  outside.InstallEarly();
  // Components that come late appear after the Nth module (`late:N`) or once nothing more can
  // run (`late`), as if another module of the firmware had installed them; whoever waited for
  // them runs then.
  DispatchHooks hooks = PhaseHooks(platform);
  hooks.afterModule = [&outside](size_t dispatched) { outside.InstallAfter(dispatched); };
  hooks.whenStuck = [&outside] { return outside.InstallLate(); };
  return core.Dispatch(modules, hooks);
}

}  // namespace corvanix
