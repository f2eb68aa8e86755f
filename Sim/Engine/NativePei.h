// The native PEI engine: modules as 32-bit host shared objects on a NativeMachine.
#pragma once

#include "Engine/PeiRun.h"

namespace corvanix {

PeiEngineFactory NativePeiEngine();

}  // namespace corvanix
