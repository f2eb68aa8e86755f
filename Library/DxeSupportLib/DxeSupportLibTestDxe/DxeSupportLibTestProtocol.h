// The protocol of DxeSupportLibTestDxe, a driver that exists only for the support library's tests.
// It shows the driver's own copy of the library globals and makes the library routines callable
// from outside through EFIAPI wrappers. Nothing in the package uses it.
#pragma once

#include <Uefi/BaseTypes.h>
#include <Uefi/SystemTable.h>
#include <stddef.h>

inline constexpr EFI_GUID gDxeSupportLibTestProtocolGuid = {
    0x3468492C, 0x5844, 0x42B6, {0x8B, 0xEE, 0x24, 0xEE, 0xA4, 0xEE, 0x57, 0xC7}};

typedef VOID*(EFIAPI* DXE_SUPPORT_LIB_TEST_FILL_BYTES)(VOID* Buffer, UINT8 Value, UINTN Length);
typedef VOID(EFIAPI* DXE_SUPPORT_LIB_TEST_MOVE_BYTES)(VOID* Destination, CONST VOID* Source, UINTN Length);
typedef EFI_EVENT(EFIAPI* DXE_SUPPORT_LIB_TEST_CREATE_PROTOCOL_NOTIFY_EVENT)(CONST EFI_GUID* ProtocolGuid,
                                                                             EFI_TPL NotifyTpl,
                                                                             EFI_EVENT_NOTIFY NotifyFunction,
                                                                             VOID* NotifyContext,
                                                                             VOID** Registration);

struct DXE_SUPPORT_LIB_TEST_PROTOCOL {
  // Where the driver's library globals live.
  EFI_SYSTEM_TABLE** SystemTable;
  EFI_BOOT_SERVICES** BootServices;
  EFI_RUNTIME_SERVICES** RuntimeServices;
  EFI_REPORT_STATUS_CODE* ReportStatusCode;
  // What the entry saw right after DxeLibInit returned: its status and gReportStatusCode.
  EFI_STATUS* InitStatus;
  EFI_REPORT_STATUS_CODE* ReportStatusCodeAtEntry;
  // The library routines.
  DXE_SUPPORT_LIB_TEST_FILL_BYTES FillBytes;
  DXE_SUPPORT_LIB_TEST_MOVE_BYTES MoveBytes;
  DXE_SUPPORT_LIB_TEST_CREATE_PROTOCOL_NOTIFY_EVENT CreateProtocolNotifyEvent;
};

// The tests read the table at these offsets (x64).
static_assert(offsetof(DXE_SUPPORT_LIB_TEST_PROTOCOL, SystemTable) == 0x00, "SystemTable");
static_assert(offsetof(DXE_SUPPORT_LIB_TEST_PROTOCOL, BootServices) == 0x08, "BootServices");
static_assert(offsetof(DXE_SUPPORT_LIB_TEST_PROTOCOL, RuntimeServices) == 0x10, "RuntimeServices");
static_assert(offsetof(DXE_SUPPORT_LIB_TEST_PROTOCOL, ReportStatusCode) == 0x18, "ReportStatusCode");
static_assert(offsetof(DXE_SUPPORT_LIB_TEST_PROTOCOL, InitStatus) == 0x20, "InitStatus");
static_assert(offsetof(DXE_SUPPORT_LIB_TEST_PROTOCOL, ReportStatusCodeAtEntry) == 0x28,
              "ReportStatusCodeAtEntry");
static_assert(offsetof(DXE_SUPPORT_LIB_TEST_PROTOCOL, FillBytes) == 0x30, "FillBytes");
static_assert(offsetof(DXE_SUPPORT_LIB_TEST_PROTOCOL, MoveBytes) == 0x38, "MoveBytes");
static_assert(offsetof(DXE_SUPPORT_LIB_TEST_PROTOCOL, CreateProtocolNotifyEvent) == 0x40,
              "CreateProtocolNotifyEvent");
static_assert(sizeof(DXE_SUPPORT_LIB_TEST_PROTOCOL) == 0x48, "DXE_SUPPORT_LIB_TEST_PROTOCOL: nine pointers");
