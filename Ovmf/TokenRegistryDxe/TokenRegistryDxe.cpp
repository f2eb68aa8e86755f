// TokenRegistryDxe: the token registry of the OVMF run, wired as the simulated board is by
// default: board-identity strap N is GPIO token number 40 + N (port 0x0C4E, bit N).
//
// Slot 0 GetGuidToken (TokenGuid, Size, Buffer): for a strap token, calls the registered
// ReadGpioToken with a parameter byte holding the strap's GPIO token number and the caller's
// Size and Buffer, and returns its status; EFI_NOT_READY before any registration, EFI_NOT_FOUND
// for another GUID, EFI_INVALID_PARAMETER for a NULL GUID or buffer.
// Slot 1 answers EFI_UNSUPPORTED. Slot 2 RegisterTokenHandlers (Record) keeps the record's
// address (EFI_INVALID_PARAMETER for NULL). Slot 3 is the registered record, or NULL.

#include <Guid/TokenSpace.h>
#include <ModuleEntry.h>
#include <Protocol/TokenRegistry.h>
#include <Uefi/SystemTable.h>

#include "SameGuid.h"

namespace {

struct StrapWiring {
  CONST EFI_GUID* TokenGuid;
  UINT8 GpioToken;
};

CONST StrapWiring kStraps[] = {
    {&gBoardIdStrap0TokenGuid, 40},
    {&gBoardIdStrap1TokenGuid, 41},
    {&gBoardIdStrap2TokenGuid, 42},
};

struct REGISTRY_INTERFACE {
  TOKEN_REGISTRY_PROTOCOL Protocol;
  CONST TOKEN_HANDLER_RECORD* Record;
};

static_assert(offsetof(REGISTRY_INTERFACE, Record) == 3 * sizeof(VOID*), "the registered record is slot 3");

REGISTRY_INTERFACE mRegistry;

EFI_STATUS EFIAPI GetGuidToken(CONST EFI_GUID* TokenGuid, UINT8 Size, VOID* Buffer) {
  if (TokenGuid == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  for (CONST StrapWiring& strap : kStraps) {
    if (!SameGuid(TokenGuid, strap.TokenGuid)) continue;
    if (mRegistry.Record == nullptr) return EFI_NOT_READY;
    UINT8 Parameter[8] = {strap.GpioToken};
    return mRegistry.Record->ReadGpioToken(Parameter, Size, static_cast<UINT8*>(Buffer));
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI Reserved() { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI RegisterTokenHandlers(CONST TOKEN_HANDLER_RECORD* Record) {
  if (Record == nullptr) return EFI_INVALID_PARAMETER;
  mRegistry.Record = Record;
  return EFI_SUCCESS;
}

}  // namespace

// The status of InstallProtocolInterface.
MODULE_ENTRY EFI_STATUS EFIAPI ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  (VOID) ImageHandle;
  mRegistry.Protocol.GetGuidToken = GetGuidToken;
  mRegistry.Protocol.Reserved = reinterpret_cast<VOID*>(Reserved);
  mRegistry.Protocol.RegisterTokenHandlers = RegisterTokenHandlers;
  EFI_HANDLE Handle = nullptr;
  return SystemTable->BootServices->InstallProtocolInterface(&Handle, &gTokenRegistryProtocolGuid,
                                                             EFI_NATIVE_INTERFACE, &mRegistry);
}
