// The machine that module code runs on, as the cores see it.
//
// The PEI and DXE cores never touch module memory or call module code directly: they go through
// a Machine. The native engine implements it over host memory and host function pointers (each
// module a shared object), the image engine over emulated guest memory (each module a PE image).
// The cores are therefore the same code for both engines.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "Core/Text.h"

namespace corvanix {

using Addr = uint64_t;

enum class Phase { Pei, Dxe, Smm };
const char* PhaseName(Phase phase);

// How a run of module code ended when it did not return: the board powered off, the watchdog
// ended it, or it faulted (bad access, bad instruction, write to flash). Thrown from board and
// machine code; in the native engine it unwinds through the module's own frames back to whoever
// called into module code (modules are built with unwind tables for that reason).
struct MachineStop {
  enum class Kind { PoweredOff, Hang, Fault };
  Kind kind;
  std::string reason;  // one line, e.g. "powered off (S5) in PowerEventPei"
  // Where an engine that knows the code may name it ("EcWriteRegister (EcMailbox.cpp:57), pc
  // 0xFFFC1234"): the end of "in MODULE" in the reason; npos when nothing is to be added.
  size_t placeAt = std::string::npos;
  // The port the diagnosis names as the one waited on, if any: the place is the code that read it.
  std::optional<uint16_t> port{};

  // Puts ", `place`" at placeAt, once.
  void Place(const std::string& place) {
    if (placeAt > reason.size() || place.empty()) return;
    reason.insert(placeAt, ", " + place);
    placeAt = std::string::npos;
  }
};

[[noreturn]] void StopFault(std::string reason);


// Arguments of a call from module code into a host function, read by the calling convention of
// the phase (IA32: stack slots; x64: RCX, RDX, R8, R9, then the stack above the shadow space).
// Every slot is an integer, zero-extended to 64 bits. Host functions read only the slots their
// signature has.
struct HostCall {
  static constexpr size_t kSlots = 10;
  std::array<uint64_t, kSlots> args{};
  Addr returnAddress = 0;  // where the call returns to in module code
  uint64_t Arg(size_t i) const { return i < kSlots ? args[i] : 0; }
};
using HostFunction = std::function<uint64_t(const HostCall&)>;

class Machine {
 public:
  virtual ~Machine() = default;

  virtual Phase phase() const = 0;
  // 4 for PEI (IA32), 8 for DXE and SMM (x64).
  virtual unsigned PointerSize() const = 0;

  // Module memory. False when the range is not mapped.
  virtual bool ReadBytes(Addr addr, void* out, size_t size) = 0;
  virtual bool WriteBytes(Addr addr, const void* in, size_t size) = 0;
  // What an outside reader (`corvanix dump`) may see: memory that belongs to the modules (their
  // images and what the cores allocated for them). False for anything else.
  virtual bool ReadModuleMemory(Addr addr, void* out, size_t size) { return ReadBytes(addr, out, size); }
  // Zeroed memory that module code can reach; it lives as long as the machine.
  virtual Addr Allocate(size_t size, size_t align = 16) = 0;

  // Makes a host function callable from module code, with the phase's EFIAPI convention.
  virtual Addr MakeHostFunction(const std::string& name, HostFunction fn) = 0;
  // Calls module code at `fn` with integer arguments (at most kMaxCallArgs), in the phase's EFIAPI
  // convention. Returns the integer result (EAX or RAX, zero-extended).
  static constexpr size_t kMaxCallArgs = 40;
  virtual uint64_t CallModule(Addr fn, const std::vector<uint64_t>& args) = 0;
  // Name of the module whose image holds `addr`, or "" when it is in no module.
  virtual std::string ModuleAt(Addr addr) const = 0;

  // Checked accessors: a read or write of unmapped memory stops the run as a fault.
  void Read(Addr addr, void* out, size_t size);
  void Write(Addr addr, const void* in, size_t size);
  uint8_t Read8(Addr addr);
  uint16_t Read16(Addr addr);
  uint32_t Read32(Addr addr);
  uint64_t Read64(Addr addr);
  void Write8(Addr addr, uint8_t v);
  void Write16(Addr addr, uint16_t v);
  void Write32(Addr addr, uint32_t v);
  void Write64(Addr addr, uint64_t v);
  // Pointer-sized (UINTN) values.
  uint64_t ReadNative(Addr addr);
  void WriteNative(Addr addr, uint64_t v);
  std::vector<uint8_t> ReadVector(Addr addr, size_t size);
  // Copies host bytes into freshly allocated module memory.
  Addr AllocateCopy(const void* data, size_t size, size_t align = 16);

  // The status-code error bit of this phase: bit 31 in PEI, bit 63 in DXE.
  uint64_t ErrorBit() const { return PointerSize() == 4 ? 0x80000000ull : 0x8000000000000000ull; }
  uint64_t Error(uint64_t code) const { return ErrorBit() | code; }
  bool IsError(uint64_t status) const { return (status & ErrorBit()) != 0; }
};

// 16-byte GUID as it lies in memory.
struct Guid {
  std::array<uint8_t, 16> bytes{};
  bool operator==(const Guid&) const = default;
  bool operator<(const Guid& o) const { return bytes < o.bytes; }
  static Guid FromFields(uint32_t d1, uint16_t d2, uint16_t d3, std::array<uint8_t, 8> d4);
  // Parses "31BA576A-040A-44DB-A681-538D6CF75DD6" (braces allowed). False on a bad string.
  static bool Parse(const std::string& text, Guid* out);
  std::string ToString() const;  // upper case registry format, no braces
};

Guid ReadGuid(Machine& m, Addr addr);

// Status code numbers without the error bit.
namespace status {
constexpr uint64_t kSuccess = 0;
constexpr uint64_t kLoadError = 1;
constexpr uint64_t kInvalidParameter = 2;
constexpr uint64_t kUnsupported = 3;
constexpr uint64_t kBadBufferSize = 4;
constexpr uint64_t kBufferTooSmall = 5;
constexpr uint64_t kNotReady = 6;
constexpr uint64_t kDeviceError = 7;
constexpr uint64_t kOutOfResources = 9;
constexpr uint64_t kNotFound = 14;
constexpr uint64_t kTimeout = 18;
constexpr uint64_t kAlreadyStarted = 20;
}  // namespace status

}  // namespace corvanix
