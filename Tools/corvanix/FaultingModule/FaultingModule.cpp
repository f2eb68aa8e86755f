// A module that writes through a wild pointer as soon as it is entered: it stands in for one of
// the board's modules in the test of how the native engine reports a fault of module code. Built
// for the test only (as a 64-bit and a 32-bit host shared object), never part of the firmware.
#include <stdint.h>

extern "C" __attribute__((visibility("default"))) uintptr_t ModuleEntry(void*, void*) {
  *reinterpret_cast<volatile uint32_t*>(uintptr_t{0x10}) = 0x5A5A5A5A;
  return 0;
}
