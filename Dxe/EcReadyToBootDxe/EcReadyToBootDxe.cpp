// EcReadyToBootDxe: on every ready-to-boot signal, writes a fixed sequence of eight EC register
// values through the outside EC_REGISTER_PROTOCOL while five ports of the GPIO port block are
// held at zero; their earlier contents are put back after the last write.

#include <ModuleEntry.h>
#include <PortIoLib.h>
#include <Protocol/EcRegister.h>
#include <Uefi/SystemTable.h>

#include "DxeSupportLib.h"

namespace {

constexpr UINT16 GPIO_PORT_BLOCK = 0x0C00;

// Held at zero during the EC writes, saved and restored in this order.
constexpr UINT8 kHeldPortOffsets[] = {0x16, 0x17, 0x18, 0x19, 0x1A};
constexpr UINTN kHeldPorts = sizeof(kHeldPortOffsets) / sizeof(kHeldPortOffsets[0]);

struct EC_WRITE {
  UINT16 Register;
  UINT8 Value;
};

// Every write is its own call; register 15 gets six of them, none may be merged or dropped.
constexpr EC_WRITE kReadyToBootSequence[] = {
    {0x00F, 0x5C}, {0x00F, 0x23}, {0x00F, 0x14}, {0x00F, 0x08},
    {0x00F, 0x01}, {0x39C, 0xFF}, {0x00D, 0x08}, {0x00F, 0x80},
};

CONST EC_REGISTER_PROTOCOL* mEcRegister = nullptr;

CONST EC_REGISTER_PROTOCOL* LocateEcRegister() {
  VOID* Interface = nullptr;
  if (EFI_ERROR(gBootServices->LocateProtocol(&gEcRegisterProtocolGuid, nullptr, &Interface))) return nullptr;
  return static_cast<CONST EC_REGISTER_PROTOCOL*>(Interface);
}

UINT16 HeldPort(UINTN Index) { return static_cast<UINT16>(GPIO_PORT_BLOCK + kHeldPortOffsets[Index]); }

// All five are read before any is written.
VOID SaveHeldPorts(UINT8* Saved) {
  for (UINTN i = 0; i < kHeldPorts; ++i) Saved[i] = IoRead8(HeldPort(i));
}

VOID ZeroHeldPorts() {
  for (UINTN i = 0; i < kHeldPorts; ++i) IoWrite8(HeldPort(i), 0);
}

VOID RestoreHeldPorts(CONST UINT8* Saved) {
  for (UINTN i = 0; i < kHeldPorts; ++i) IoWrite8(HeldPort(i), Saved[i]);
}

// Failed writes are not retried: the rest of the sequence and the restore still take place.
VOID WriteReadyToBootSequence(CONST EC_REGISTER_PROTOCOL* Ec) {
  for (CONST EC_WRITE& Write : kReadyToBootSequence) (VOID) Ec->WriteRegister(Write.Register, Write.Value);
}

// Without the EC route the ports are left alone as well: they are held at zero only for the EC
// writes, and zeroing them with no write to cover would pulse those outputs for nothing.
VOID EFIAPI OnReadyToBoot(EFI_EVENT Event, VOID* Context) {
  (VOID) Event;
  (VOID) Context;
  if (mEcRegister == nullptr) return;
  UINT8 Saved[kHeldPorts];
  SaveHeldPorts(Saved);
  ZeroHeldPorts();
  WriteReadyToBootSequence(mEcRegister);
  RestoreHeldPorts(Saved);
}

}  // namespace

// EFI_SUCCESS (also when CreateEventEx answers a warning), or the error of CreateEventEx. A
// missing EC route is not reported.
MODULE_ENTRY EFI_STATUS EFIAPI ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_EVENT Event = nullptr;
  (VOID) DxeLibInit(ImageHandle, SystemTable);
  mEcRegister = nullptr;
  mEcRegister = LocateEcRegister();
  EFI_STATUS Status = gBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToBoot, nullptr,
                                                   &gEfiEventReadyToBootGuid, &Event);
  return EFI_ERROR(Status) ? Status : EFI_SUCCESS;
}
