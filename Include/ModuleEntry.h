// Marks a module's entry point. In the images the linker's /entry names it; in the host builds the
// simulator's loader finds it by name in the module's shared object.
#pragma once

#if defined(__ELF__)
#define MODULE_ENTRY extern "C" __attribute__((visibility("default")))
#else
#define MODULE_ENTRY extern "C"
#endif
