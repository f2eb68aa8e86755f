// The entry of the drivers that publish constant data: each initialises the support library, then
// installs its interface on a handle of its own and passes the installation's status on. The
// interface is module data that lives as long as the image; nothing is allocated or undone.
#pragma once

#include <Uefi/BaseTypes.h>
#include <Uefi/SystemTable.h>

// Installs Interface under ProtocolGuid, EFI_NATIVE_INTERFACE, on a new handle (the firmware
// creates it). Returns the status of InstallProtocolInterface: EFI_SUCCESS, or its failure (e.g.
// EFI_OUT_OF_RESOURCES) with nothing installed.
EFI_STATUS InstallOnNewHandle(CONST EFI_GUID* ProtocolGuid, CONST VOID* Interface);

// What a driver does to its interface after DxeLibInit and before the installation.
typedef VOID (*DATA_TABLE_PREPARE)(VOID);

// The whole entry of a data driver: DxeLibInit with the entry's own two arguments (its result is
// not examined), then Prepare when given, then InstallOnNewHandle. Returns the installation's
// status, as InstallOnNewHandle does.
EFI_STATUS PublishDataInterface(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable,
                                CONST EFI_GUID* ProtocolGuid, CONST VOID* Interface,
                                DATA_TABLE_PREPARE Prepare = nullptr);
