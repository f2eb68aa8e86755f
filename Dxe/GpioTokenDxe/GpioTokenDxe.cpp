// GpioTokenDxe: makes single pins of the eight GPIO data registers readable and writable as
// setting tokens. It hands its two handlers to the outside TOKEN_REGISTRY_PROTOCOL, then
// announces them with GPIO_TOKENS_READY_PROTOCOL.
//
// A GPIO token number is a decimal byte: the tens digit is the group (1-8, one data register
// each), the units digit the bit. Units 8 and 9 are accepted but name no bit: they read as 0 and
// a write leaves the register as it was read.

#include <ModuleEntry.h>
#include <PortIoLib.h>
#include <Protocol/GpioTokensReady.h>
#include <Protocol/TokenRegistry.h>
#include <Uefi/SystemTable.h>

#include "DxeSupportLib.h"

namespace {

constexpr UINT16 GPIO_PORT_BLOCK = 0x0C00;

// Data register of each group; groups 7 and 8 sit apart from the others.
constexpr UINT8 kFirstGroup = 1;
constexpr UINT8 kLastGroup = 8;
constexpr UINT8 kGroupRegister[kLastGroup + 1] = {0, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x62, 0x63};

constexpr UINT8 kGpioValueSize = 1;

// The port and bit of the GPIO token number in Parameter[0].
// EFI_SUCCESS; EFI_INVALID_PARAMETER for a number outside groups 1-8 or a Size other than 1.
EFI_STATUS LookUpPin(CONST UINT8* Parameter, UINT8 Size, UINT16* Port, UINT8* Bit) {
  UINT8 Group = static_cast<UINT8>(Parameter[0] / 10);
  if (Group < kFirstGroup || Group > kLastGroup) return EFI_INVALID_PARAMETER;
  if (Size != kGpioValueSize) return EFI_INVALID_PARAMETER;
  *Port = static_cast<UINT16>(GPIO_PORT_BLOCK + kGroupRegister[Group]);
  *Bit = static_cast<UINT8>(Parameter[0] % 10);
  return EFI_SUCCESS;
}

// Buffer[0] := the pin, 0 or 1. EFI_SUCCESS; EFI_INVALID_PARAMETER (bad number or size; Buffer
// untouched, no port read).
EFI_STATUS EFIAPI ReadGpioToken(CONST UINT8* Parameter, UINT8 Size, UINT8* Buffer) {
  UINT16 Port = 0;
  UINT8 Bit = 0;
  EFI_STATUS Status = LookUpPin(Parameter, Size, &Port, &Bit);
  if (EFI_ERROR(Status)) return Status;
  UINT8 Value = IoRead8(Port);
  Buffer[0] = static_cast<UINT8>((Value >> Bit) & 1);  // on the 8-bit value: bits 8 and 9 read 0
  return EFI_SUCCESS;
}

// Sets (Buffer[0] 1) or clears (0) the pin by read-modify-write of its data register. The write
// happens even when nothing changes. EFI_SUCCESS; EFI_INVALID_PARAMETER (bad number, size or
// value; the port is not touched).
EFI_STATUS EFIAPI WriteGpioToken(CONST UINT8* Parameter, UINT8 Size, UINT8* Buffer) {
  UINT16 Port = 0;
  UINT8 Bit = 0;
  EFI_STATUS Status = LookUpPin(Parameter, Size, &Port, &Bit);
  if (EFI_ERROR(Status)) return Status;
  UINT8 Wanted = Buffer[0];
  if (Wanted != 0 && Wanted != 1) return EFI_INVALID_PARAMETER;
  UINT8 Value = IoRead8(Port);
  UINT8 Mask = static_cast<UINT8>(1u << Bit);  // 0 for bits 8 and 9
  Value = Wanted == 1 ? static_cast<UINT8>(Value | Mask) : static_cast<UINT8>(Value & ~Mask);
  IoWrite8(Port, Value);
  return EFI_SUCCESS;
}

// The registry gives the first field and the last sixteen bytes their meaning; they are passed
// as the registry expects them. It may keep the pointer: the record lives as long as the driver.
CONST TOKEN_HANDLER_RECORD kTokenHandlerRecord = {
    3, ReadGpioToken, WriteGpioToken, {7, 4, 5, 10, 0, 3, 0, 0}};

}  // namespace

// EFI_SUCCESS or the status of InstallProtocolInterface; the error of LocateProtocol (registry
// missing: nothing registered; EFI_NOT_FOUND as well for a registry with a NULL interface); the
// error of RegisterTokenHandlers (the marker is not installed).
MODULE_ENTRY EFI_STATUS EFIAPI ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_HANDLE Handle = nullptr;
  VOID* Interface = nullptr;
  (VOID) DxeLibInit(ImageHandle, SystemTable);
  EFI_STATUS Status = gBootServices->LocateProtocol(&gTokenRegistryProtocolGuid, nullptr, &Interface);
  if (EFI_ERROR(Status)) return Status;
  if (Interface == nullptr) return EFI_NOT_FOUND;
  CONST TOKEN_REGISTRY_PROTOCOL* Registry = static_cast<CONST TOKEN_REGISTRY_PROTOCOL*>(Interface);
  Status = Registry->RegisterTokenHandlers(&kTokenHandlerRecord);
  if (EFI_ERROR(Status)) return Status;
  return gBootServices->InstallProtocolInterface(&Handle, &gGpioTokensReadyProtocolGuid, EFI_NATIVE_INTERFACE,
                                                 nullptr);
}
