// The PEI phase of a boot, the same for every engine: outside PPIs, dispatch, late components,
// dispatch again.
#pragma once

#include <vector>

#include "Pei/PeiCore.h"

namespace corvanix {

class Platform;

DispatchResult RunPeiPhase(Platform& platform, PeiCore& core, const std::vector<PeiModule>& modules);

}  // namespace corvanix
