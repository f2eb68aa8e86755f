// The GPIO token handlers of GpioTokenDxe against arbitrary token bytes, sizes and values.
//
// The driver runs its entry once against a small core that hands it a token registry, which keeps
// the handler record. Each input is then a sequence of handler calls on eight data registers
// whose start values come from the input. Every call is checked against what a GPIO token means:
// tens digit the group (1-8, one data register each), units digit the bit (8 and 9 name none),
// size 1, a written value 0 or 1; a rejected call touches no port and leaves the buffer alone.

#include <Protocol/GpioTokensReady.h>
#include <Protocol/TokenRegistry.h>
#include <Uefi/SystemTable.h>

#include <cstring>

#include "FuzzSupport.h"
#include "Library/PortIoLib/PortIoHost.h"

extern "C" EFI_STATUS EFIAPI ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
extern "C" CORVANIX_HOST_PORT_IO gCorvanixHostPortIo;

namespace {

using corvanix::fuzz::Input;

constexpr uint16_t kPorts[9] = {0, 0xC4B, 0xC4C, 0xC4D, 0xC4E, 0xC4F, 0xC50, 0xC62, 0xC63};

struct PortBlock {
  uint8_t reg[9] = {};
  unsigned accesses = 0;
  bool stray = false;  // an access outside the eight data registers, or not a byte
};
PortBlock gPorts;

int GroupOf(uint32_t port) {
  for (int g = 1; g <= 8; ++g)
    if (kPorts[g] == port) return g;
  return 0;
}

uint32_t Access(void*, uint32_t write, uint32_t port, uint32_t width, uint32_t value) {
  ++gPorts.accesses;
  const int g = GroupOf(port);
  if (g == 0 || width != 1) {
    gPorts.stray = true;
    return 0xFF;
  }
  if (write) gPorts.reg[g] = static_cast<uint8_t>(value);
  return gPorts.reg[g];
}

// ---- the small core the entry runs against ----
const TOKEN_HANDLER_RECORD* gRecord = nullptr;
bool gReadyInstalled = false;

EFI_STATUS EFIAPI RegisterTokenHandlers(CONST TOKEN_HANDLER_RECORD* Record) {
  gRecord = Record;
  return EFI_SUCCESS;
}
TOKEN_REGISTRY_PROTOCOL gRegistry = {nullptr, nullptr, RegisterTokenHandlers};

EFI_STATUS EFIAPI LocateProtocol(CONST EFI_GUID* Protocol, VOID*, VOID** Interface) {
  if (std::memcmp(Protocol, &gTokenRegistryProtocolGuid, sizeof(EFI_GUID)) == 0) {
    *Interface = &gRegistry;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE* Handle, CONST EFI_GUID* Protocol, EFI_INTERFACE_TYPE,
                                           CONST VOID*) {
  if (std::memcmp(Protocol, &gGpioTokensReadyProtocolGuid, sizeof(EFI_GUID)) == 0) gReadyInstalled = true;
  *Handle = reinterpret_cast<EFI_HANDLE>(1);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI CreateEvent(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, VOID*, EFI_EVENT* Event) {
  *Event = reinterpret_cast<EFI_EVENT>(1);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI RegisterProtocolNotify(CONST EFI_GUID*, EFI_EVENT, VOID** Registration) {
  *Registration = nullptr;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SignalEvent(EFI_EVENT) { return EFI_SUCCESS; }

EFI_BOOT_SERVICES gBs;
EFI_SYSTEM_TABLE gSt;

bool Start() {
  gBs.LocateProtocol = LocateProtocol;
  gBs.InstallProtocolInterface = InstallProtocolInterface;
  gBs.CreateEvent = CreateEvent;
  gBs.RegisterProtocolNotify = RegisterProtocolNotify;
  gBs.SignalEvent = SignalEvent;
  gSt.BootServices = &gBs;
  gCorvanixHostPortIo = {nullptr, Access};
  EFI_STATUS status = ModuleEntry(reinterpret_cast<EFI_HANDLE>(2), &gSt);
  FUZZ_EXPECT(status == EFI_SUCCESS && gRecord != nullptr && gReadyInstalled, "entry: status 0x%llx",
              static_cast<unsigned long long>(status));
  FUZZ_EXPECT(gRecord->ReadGpioToken != nullptr && gRecord->WriteGpioToken != nullptr, "handler record");
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = Start();
  (void)started;
  Input in(data, size);
  for (int g = 1; g <= 8; ++g) gPorts.reg[g] = in.Byte();
  while (!in.empty()) {
    const uint8_t op = in.Byte();
    uint8_t parameter[4] = {in.Byte(), in.Byte(), in.Byte(), in.Byte()};
    const uint8_t tokenSize = in.Byte();
    uint8_t buffer[4] = {in.Byte(), 0xA5, 0xA5, 0xA5};
    const uint8_t given = buffer[0];

    const int group = parameter[0] / 10;
    const int bit = parameter[0] % 10;
    const bool valid = group >= 1 && group <= 8 && tokenSize == 1;
    PortBlock before = gPorts;
    gPorts.accesses = 0;
    const bool write = op & 1;
    EFI_STATUS status = write ? gRecord->WriteGpioToken(parameter, tokenSize, buffer)
                              : gRecord->ReadGpioToken(parameter, tokenSize, buffer);
    FUZZ_EXPECT(!gPorts.stray, "token %u: an access outside the GPIO data registers", parameter[0]);
    FUZZ_EXPECT(buffer[1] == 0xA5 && buffer[2] == 0xA5 && buffer[3] == 0xA5,
                "token %u: bytes past the one-byte value were written", parameter[0]);
    if (!write) {
      if (!valid) {
        FUZZ_EXPECT(status == EFI_INVALID_PARAMETER && gPorts.accesses == 0 && buffer[0] == given,
                    "read of token %u size %u: status 0x%llx, %u accesses", parameter[0], tokenSize,
                    static_cast<unsigned long long>(status), gPorts.accesses);
        continue;
      }
      const uint8_t want = bit < 8 ? (before.reg[group] >> bit) & 1 : 0;
      FUZZ_EXPECT(status == EFI_SUCCESS && buffer[0] == want && gPorts.accesses == 1,
                  "read of token %u: got %u, want %u (register 0x%02x)", parameter[0], buffer[0], want,
                  before.reg[group]);
      FUZZ_EXPECT(std::memcmp(gPorts.reg, before.reg, sizeof gPorts.reg) == 0, "a read changed a register");
      continue;
    }
    if (!valid || given > 1) {
      FUZZ_EXPECT(status == EFI_INVALID_PARAMETER && gPorts.accesses == 0,
                  "write of %u to token %u size %u: status 0x%llx, %u accesses", given, parameter[0], tokenSize,
                  static_cast<unsigned long long>(status), gPorts.accesses);
      continue;
    }
    uint8_t want = before.reg[group];
    if (bit < 8) want = given ? static_cast<uint8_t>(want | (1u << bit)) : static_cast<uint8_t>(want & ~(1u << bit));
    FUZZ_EXPECT(status == EFI_SUCCESS && gPorts.accesses == 2 && gPorts.reg[group] == want,
                "write of %u to token %u: register 0x%02x -> 0x%02x, want 0x%02x", given, parameter[0],
                before.reg[group], gPorts.reg[group], want);
    for (int g = 1; g <= 8; ++g)
      FUZZ_EXPECT(g == group || gPorts.reg[g] == before.reg[g], "write to token %u changed group %d",
                  parameter[0], g);
  }
  return 0;
}
