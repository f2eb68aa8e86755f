#include "Engine/PeiPhase.h"

#include "Engine/Platform.h"
#include "Outside/PeiOutside.h"

namespace corvanix {

DispatchResult RunPeiPhase(Platform& platform, PeiCore& core, const std::vector<PeiModule>& modules) {
  platform.board.SetPhase(Phase::Pei);
  ApplyServiceFailures(platform.settings, Phase::Pei, core.Failures());
  PeiOutside outside(platform.Outside(), core);
  outside.InstallEarly();
  DispatchResult result = core.Dispatch(modules);
  // Components that come late appear once nothing more can run, as if another module of the
  // firmware had installed them; whoever waited for them runs then.
  if (!result.stop && outside.InstallLate()) result = core.Dispatch(modules);
  return result;
}

}  // namespace corvanix
