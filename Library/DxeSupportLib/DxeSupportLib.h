// Support library of the DXE drivers: the system table and its service tables in module globals,
// the status-code reporting function once the status-code runtime protocol is installed, and two
// memory primitives.
//
// Each driver links its own copy, so each has its own set of globals. They start as zero and are
// written only by the library. A driver's entry point calls DxeLibInit before anything else.
#pragma once

#include <Uefi/BaseTypes.h>
#include <Uefi/SystemTable.h>

// The SystemTable argument of the entry point, and its BootServices and RuntimeServices members.
extern EFI_SYSTEM_TABLE* gSystemTable;
extern EFI_BOOT_SERVICES* gBootServices;
extern EFI_RUNTIME_SERVICES* gRuntimeServices;

// The ReportStatusCode member of the first installed status-code runtime protocol; NULL until the
// protocol has been found. Refreshed on every later installation of the protocol.
extern EFI_REPORT_STATUS_CODE gReportStatusCode;

// Keeps the tables in the globals and arranges for gReportStatusCode to be set as soon as the
// status-code runtime protocol is installed, now or later. When the protocol is already there,
// gReportStatusCode is set before this returns. ImageHandle is not kept.
// Always EFI_SUCCESS.
EFI_STATUS DxeLibInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// Creates a signal event that runs NotifyFunction (at NotifyTpl, with NotifyContext) once right
// away, as soon as the TPL allows, and again on each installation of ProtocolGuid.
// RegisterProtocolNotify writes its key to *Registration. Returns the event, or NULL when
// CreateEvent fails (then nothing is registered or signalled). The results of
// RegisterProtocolNotify and SignalEvent are not examined.
EFI_EVENT CreateProtocolNotifyEvent(CONST EFI_GUID* ProtocolGuid, EFI_TPL NotifyTpl,
                                    EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                                    VOID** Registration);

// Notification of the status-code runtime protocol: copies the ReportStatusCode member of the
// first installed instance into gReportStatusCode; leaves it alone when none is installed. Event
// and Context are not used.
VOID EFIAPI OnStatusCodeProtocol(EFI_EVENT Event, VOID* Context);

// Stores Value into Length bytes at Buffer: one 32-bit store per whole word from Buffer upwards
// (no alignment step first), then one byte store per remaining byte. Returns Buffer.
VOID* FillBytes(VOID* Buffer, UINT8 Value, UINTN Length);

// Copies Length bytes from Source to Destination; the ranges may overlap. When the destination
// overlaps the source from above, bytes are copied one at a time from the last down; otherwise
// 64-bit words are copied upwards, then the remaining bytes.
VOID MoveBytes(VOID* Destination, CONST VOID* Source, UINTN Length);
