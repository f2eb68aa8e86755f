// EcRegisterRecorderDxe: the EC route of the OVMF run. Installs EC_REGISTER_PROTOCOL; each
// WriteRegister is recorded (register, value, the caller's return address) in call order and answers
// EFI_SUCCESS, as the simulator's route does once the write has reached the EC.

#include <ModuleEntry.h>
#include <Protocol/EcRegister.h>
#include <Uefi/SystemTable.h>

#include "EcWriteLog.h"

namespace {

EC_WRITE_LOG mLog;

EFI_STATUS EFIAPI WriteRegister(UINTN Register, UINT8 Value) {
  if (mLog.Count < EC_WRITE_LOG_CAPACITY) {
    mLog.Writes[mLog.Count].Register = static_cast<UINT32>(Register);
    mLog.Writes[mLog.Count].Value = Value;
    mLog.Writes[mLog.Count].Caller = reinterpret_cast<UINT64>(__builtin_return_address(0));
    ++mLog.Count;
  } else {
    ++mLog.Lost;
  }
  return EFI_SUCCESS;
}

EC_REGISTER_PROTOCOL mEcRegister = {&mLog, WriteRegister};

}  // namespace

// The status of InstallProtocolInterface.
MODULE_ENTRY EFI_STATUS EFIAPI ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  (VOID) ImageHandle;
  EFI_HANDLE Handle = nullptr;
  return SystemTable->BootServices->InstallProtocolInterface(&Handle, &gEcRegisterProtocolGuid,
                                                             EFI_NATIVE_INTERFACE, &mEcRegister);
}
