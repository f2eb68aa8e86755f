// What the CPU emulator itself costs, with no board and no module code: the floors that the image
// engine's figures are read against (`corvanix bench`).
#pragma once

#include <cstdint>

#include "Core/Result.h"

namespace corvanix {

// Opens a 32-bit and a 64-bit emulator and maps a page in each (which sets each one up), as a boot
// does, then closes them: wall milliseconds.
Result<double> OpenBothEmulatorsMs();

// A 32-bit loop of `in al, dx` under a port hook that only counts, `reads` times: wall
// nanoseconds per read. The least a port access can cost on the image engine.
Result<double> PortHookNs(uint64_t reads);

}  // namespace corvanix
