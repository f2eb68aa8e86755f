#include "DataTableLib.h"

#include "DxeSupportLib.h"

EFI_STATUS InstallOnNewHandle(CONST EFI_GUID* ProtocolGuid, CONST VOID* Interface) {
  // A NULL handle asks for a new one, so every interface gets a handle of its own.
  EFI_HANDLE Handle = nullptr;
  return gBootServices->InstallProtocolInterface(&Handle, ProtocolGuid, EFI_NATIVE_INTERFACE, Interface);
}

EFI_STATUS PublishDataInterface(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable,
                                CONST EFI_GUID* ProtocolGuid, CONST VOID* Interface,
                                DATA_TABLE_PREPARE Prepare) {
  DxeLibInit(ImageHandle, SystemTable);
  if (Prepare != nullptr) Prepare();
  return InstallOnNewHandle(ProtocolGuid, Interface);
}
