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

// The same reads made as module code makes them: a call to a read function that takes the port
// from the stack, with the stack as device memory and the block and memory hooks the image engine
// installs, each doing nothing but count. Four stack accesses a read (module code makes 4.4).
// Wall nanoseconds per read: what the emulator alone charges for a port access of module code.
Result<double> PortCallNs(uint64_t reads);

}  // namespace corvanix
