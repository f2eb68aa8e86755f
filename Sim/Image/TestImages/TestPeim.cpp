// A small PEI-style image for the TE and execute-in-place tests: no writable data, its constant
// table in the code section (as the PEI modules are linked), and pointers in that table that read
// right only once the image's relocations were applied for where it lies.
#include <stdint.h>

typedef uintptr_t UINTN;

struct Exports {
  uint32_t magic;
  const char* name;
  const uint32_t* values;
  UINTN (*Twice)(UINTN x);
};

namespace {

const uint32_t kValues[] = {0x0BADF00D, 0x5EED5EED};
const char kName[] = "TestPeim";

UINTN Twice(UINTN x) { return 2 * x; }

const Exports kExports = {0xC0DE7E57u, kName, kValues, Twice};

}  // namespace

// Returns the table; the argument is ignored.
extern "C" const Exports* ModuleEntry(UINTN) { return &kExports; }
