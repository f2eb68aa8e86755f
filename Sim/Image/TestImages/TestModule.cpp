// A small module for the image engine's tests, built for both phases: as a PE32 (IA32) and as a
// PE32+ (x64) image. Its entry takes an operation number, a table of host functions and an
// argument, so one image covers each way module code meets the machine: calls into host code
// with many arguments, calls back from host code, port I/O, a write to its own globals, a spin,
// bad accesses. Its published table holds pointers into the image, so the table reads the same
// wherever the image was loaded only if every relocation was applied.
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__x86_64__)
#define EFIAPI __attribute__((ms_abi))
#else
#define EFIAPI
#endif

typedef uintptr_t UINTN;
typedef intptr_t INTN;

// Clang may emit calls to these even in freestanding code.
extern "C" void* memset(void* dst, int value, size_t size) {
  volatile uint8_t* d = static_cast<volatile uint8_t*>(dst);
  for (size_t i = 0; i < size; ++i) d[i] = static_cast<uint8_t>(value);
  return dst;
}
extern "C" void* memcpy(void* dst, const void* src, size_t size) {
  volatile uint8_t* d = static_cast<volatile uint8_t*>(dst);
  const volatile uint8_t* s = static_cast<const volatile uint8_t*>(src);
  for (size_t i = 0; i < size; ++i) d[i] = s[i];
  return dst;
}

// Host functions the test hands in, in this order, pointer-sized slots.
struct HostTable;
typedef UINTN(EFIAPI* CallbackFn)(const HostTable* host, UINTN x);
struct HostTable {
  UINTN(EFIAPI* Collect)(UINTN a0, UINTN a1, UINTN a2, UINTN a3, UINTN a4, UINTN a5, UINTN a6, UINTN a7);
  UINTN(EFIAPI* CallBack)(CallbackFn fn, const HostTable* host, UINTN x);
};

// What the image publishes: a magic number, then pointers into its own data and code.
struct Exports {
  uint32_t magic;
  uint32_t count;
  const char* name;
  const uint32_t* values;
  INTN(EFIAPI* Sum)(INTN n, ...);
  UINTN(EFIAPI* Twice)(const HostTable* host, UINTN x);
  UINTN* counter;
};

namespace {

UINTN gCounter;  // the module's only writable global

const uint32_t kValues[] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
const char kName[] = "TestModule";

// A variadic function as the host sees it through the published table: the sum of n INTN.
INTN EFIAPI Sum(INTN n, ...) {
  va_list ap;
  va_start(ap, n);
  INTN total = 0;
  for (INTN i = 0; i < n; ++i) total += va_arg(ap, INTN);
  va_end(ap);
  return total;
}

// Called back from host code: calls into host code once more, so the calls nest three deep.
UINTN EFIAPI Twice(const HostTable* host, UINTN x) { return 2 * host->Collect(x, 0, 0, 0, 0, 0, 0, 0); }

const Exports kExports = {0xC0DE1234u, 4, kName, kValues, &Sum, &Twice, &gCounter};

void Out8(uint16_t port, uint8_t v) { __asm__ volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
void Out16(uint16_t port, uint16_t v) { __asm__ volatile("outw %0, %1" : : "a"(v), "Nd"(port)); }
void Out32(uint16_t port, uint32_t v) { __asm__ volatile("outl %0, %1" : : "a"(v), "Nd"(port)); }
uint8_t In8(uint16_t port) {
  uint8_t v;
  __asm__ volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
uint16_t In16(uint16_t port) {
  uint16_t v;
  __asm__ volatile("inw %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
uint32_t In32(uint16_t port) {
  uint32_t v;
  __asm__ volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}

}  // namespace

enum Op : UINTN {
  kOpCollect = 1,    // host->Collect(arg, arg+1, ..., arg+7) + 1
  kOpPortIo = 2,     // writes ports 0x80 (byte), 0x510 (word), 0x520 (dword), reads them back
  kOpCountUp = 3,    // ++gCounter
  kOpSpin = 4,       // never returns, touches nothing
  kOpReadAt = 5,     // reads a UINTN at arg
  kOpExports = 6,    // the published table
  kOpNested = 7,     // host->CallBack(Twice, host, arg) + 1000
  kOpCall = 8,       // calls the code at arg
  kOpTrap = 9,       // an invalid instruction
  kOpPollPort = 10,  // reads port 0x80 until it reads 0x5A
};

extern "C" UINTN EFIAPI ModuleEntry(UINTN op, const HostTable* host, UINTN arg) {
  switch (op) {
    case kOpCollect:
      return host->Collect(arg, arg + 1, arg + 2, arg + 3, arg + 4, arg + 5, arg + 6, arg + 7) + 1;
    case kOpPortIo: {
      Out8(0x80, static_cast<uint8_t>(arg));
      Out16(0x510, static_cast<uint16_t>(arg >> 8));
      Out32(0x520, static_cast<uint32_t>(arg));
      uint32_t b = In8(0x80);
      uint32_t w = In16(0x510);
      uint32_t d = In32(0x520);
      return (d == static_cast<uint32_t>(arg)) ? (b | (w << 8)) : 0;
    }
    case kOpCountUp: {
      volatile UINTN* counter = &gCounter;
      UINTN next = *counter + 1;
      *counter = next;
      return next;
    }
    case kOpSpin:
      for (;;) __asm__ volatile("");
    case kOpReadAt:
      return *reinterpret_cast<volatile UINTN*>(arg);
    case kOpExports:
      return reinterpret_cast<UINTN>(&kExports);
    case kOpNested:
      return host->CallBack(&Twice, host, arg) + 1000;
    case kOpCall:
      return reinterpret_cast<UINTN(EFIAPI*)()>(arg)();
    case kOpTrap:
      __builtin_trap();
    case kOpPollPort:
      while (In8(0x80) != 0x5A) {
      }
      return 1;
    default:
      return ~static_cast<UINTN>(0);
  }
}
