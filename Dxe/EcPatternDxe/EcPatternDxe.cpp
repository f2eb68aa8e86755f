// EcPatternDxe: publishes EC_PATTERN_PROTOCOL, which shows a pattern in EC register 3 in the DXE
// encoding, and shows pattern 0 there again on every ready-to-boot signal. The EC is reached
// through the outside EC_REGISTER_PROTOCOL, located once at entry.

#include <EcPatternRegister.h>
#include <ModuleEntry.h>
#include <Protocol/EcPattern.h>
#include <Protocol/EcRegister.h>
#include <Uefi/SystemTable.h>

#include "DxeSupportLib.h"

namespace {

// NULL when the EC route was not there at entry: then nothing is ever called through it.
CONST EC_REGISTER_PROTOCOL* mEcRegister = nullptr;

// The first EC_REGISTER_PROTOCOL, or NULL when none is installed (or its interface is NULL).
CONST EC_REGISTER_PROTOCOL* LocateEcRegister() {
  VOID* Interface = nullptr;
  if (EFI_ERROR(gBootServices->LocateProtocol(&gEcRegisterProtocolGuid, nullptr, &Interface))) return nullptr;
  return static_cast<CONST EC_REGISTER_PROTOCOL*>(Interface);
}

// The status of WriteRegister; EFI_NOT_FOUND when the EC route was missing at entry.
EFI_STATUS EFIAPI SetPattern(EC_PATTERN_PROTOCOL* This, UINT8 Pattern) {
  (VOID) This;
  if (mEcRegister == nullptr) return EFI_NOT_FOUND;
  return mEcRegister->WriteRegister(EC_PATTERN_REGISTER, EcPatternDxeValue(Pattern));
}

// Ready-to-boot: pattern 0. Without the EC route there is nothing to write.
VOID EFIAPI OnReadyToBoot(EFI_EVENT Event, VOID* Context) {
  (VOID) Event;
  (VOID) Context;
  if (mEcRegister == nullptr) return;
  (VOID) mEcRegister->WriteRegister(EC_PATTERN_REGISTER, EC_PATTERN_RESET_VALUE);
}

CONST EC_PATTERN_PROTOCOL kEcPatternProtocol = {SetPattern};

}  // namespace

// EFI_SUCCESS (also when CreateEventEx answers a warning), or the error of CreateEventEx; the
// protocol is installed either way. Failures to find the EC route or to install are not reported.
MODULE_ENTRY EFI_STATUS EFIAPI ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_HANDLE Handle = nullptr;
  EFI_EVENT Event = nullptr;
  (VOID) DxeLibInit(ImageHandle, SystemTable);
  mEcRegister = LocateEcRegister();
  (VOID) gBootServices->InstallProtocolInterface(&Handle, &gEcPatternProtocolGuid, EFI_NATIVE_INTERFACE,
                                                 &kEcPatternProtocol);
  EFI_STATUS Status = gBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToBoot, nullptr,
                                                   &gEfiEventReadyToBootGuid, &Event);
  return EFI_ERROR(Status) ? Status : EFI_SUCCESS;
}
