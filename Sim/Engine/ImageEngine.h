// The image engine: the real PE32/PE32+ images from build/fw, run under CPU emulation on the same
// cores and board as the native engine.
#pragma once

#include "Engine/DxePhase.h"
#include "Engine/PeiRun.h"

namespace corvanix {

PeiEngineFactory ImagePeiEngine();
DxeEngineFactory ImageDxeEngine();
// Makes `--engine image` available to RunBoot.
void RegisterImageEngineFactories();

}  // namespace corvanix
