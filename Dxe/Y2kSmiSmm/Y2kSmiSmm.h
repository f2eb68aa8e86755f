// Y2kSmiSmm: the dual-mode driver that has its own image loaded into SMRAM and, there, claims the
// chipset's Y2K-rollover SMI source with an empty handler. The same image runs twice, each copy
// with its own globals: first under boot services (build the image's full device path, hand it
// to the SMM base), then inside SMM (register the handler with the ICHn dispatcher).
//
// The routines below are the driver's own; they are declared here for its host tests.
#pragma once

#include <Protocol/SmmBase.h>
#include <Protocol/SmmIchnDispatch.h>
#include <Protocol/SmmLocator.h>
#include <Uefi/BaseTypes.h>
#include <Uefi/SystemTable.h>

// The driver's globals, NULL at load, one set per copy of the image. Beyond SmmDriverInit only
// gBootServices is read.
extern EFI_SYSTEM_TABLE* gSystemTable;
extern EFI_BOOT_SERVICES* gBootServices;
extern EFI_RUNTIME_SERVICES* gRuntimeServices;
extern EFI_SMM_BASE_PROTOCOL* gSmmBase;
extern EFI_SMM_SYSTEM_TABLE* gSmst;        // set in SMM only
extern VOID* gAuxServices;                 // AUX_SERVICES_PROTOCOL, or NULL
extern SMM_LOCATOR_PROTOCOL* gSmmLocator;  // SMM only
extern VOID* gSmmAuxServices;              // SMM_AUX_SERVICES_PROTOCOL, SMM only

// Keeps the system table and its service tables, finds the auxiliary protocols and the SMM base,
// and asks the SMM base whether this copy runs in SMM (*InSmm; left alone when the SMM base is
// missing). In SMM it also finds the SMM system table and the SMM auxiliary services. Under boot
// services it builds the full device path of ImageHandle's file and has the SMM base load it.
// EFI_SUCCESS: in SMM; InSmm or ImageHandle NULL; the image was loaded into SMRAM.
// The error of LocateProtocol for the SMM base (EFI_NOT_FOUND when it is missing, or found with a
// NULL interface), of HandleProtocol for the loaded image or for the device path, or of the SMM
// base's Register.
// EFI_INVALID_PARAMETER: the device path or the file path has a node shorter than its header.
// EFI_OUT_OF_RESOURCES or AllocatePool's error: no pool for the full path.
EFI_STATUS SmmDriverInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable, BOOLEAN* InSmm);

// Bytes of Path up to and including its end-of-entire-path node: (type & 0x7F) == 0x7F with
// subtype 0xFF. End-of-instance nodes do not end it. 0 for a NULL path, and 0 for a malformed
// one (a node whose length is below the 4-byte header, which would never advance the walk).
UINTN GetDevicePathSize(CONST EFI_DEVICE_PATH_PROTOCOL* Path);

// A new path from boot-services pool: First's nodes, then Second's, then one end node (Second's).
// Either may be NULL, which copies the other alone; both NULL give the end node alone (the empty
// path). NULL when either path is malformed or the pool cannot be allocated. The caller owns the
// buffer.
EFI_DEVICE_PATH_PROTOCOL* AppendDevicePath(CONST EFI_DEVICE_PATH_PROTOCOL* First,
                                           CONST EFI_DEVICE_PATH_PROTOCOL* Second);

// The Y2K-rollover SMI handler. The registration is all the driver needs; the SMI itself wants
// no service.
VOID EFIAPI Y2kRolloverHandler(EFI_HANDLE DispatchHandle, EFI_SMM_ICHN_DISPATCH_CONTEXT* DispatchContext);
