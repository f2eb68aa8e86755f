// DxeSupportLibTestDxe: a driver for the support library's tests. Its entry initialises the
// library as every driver does, notes what DxeLibInit left behind, and installs
// DXE_SUPPORT_LIB_TEST_PROTOCOL on a new handle.

#include <ModuleEntry.h>

#include "DxeSupportLib.h"
#include "DxeSupportLibTestProtocol.h"

namespace {

EFI_STATUS mInitStatus = EFIERR(0);
EFI_REPORT_STATUS_CODE mReportStatusCodeAtEntry = nullptr;

// The library routines have the compiler's own convention; outside callers use EFIAPI.
VOID* EFIAPI TestFillBytes(VOID* Buffer, UINT8 Value, UINTN Length) {
  return FillBytes(Buffer, Value, Length);
}

VOID EFIAPI TestMoveBytes(VOID* Destination, CONST VOID* Source, UINTN Length) {
  MoveBytes(Destination, Source, Length);
}

EFI_EVENT EFIAPI TestCreateProtocolNotifyEvent(CONST EFI_GUID* ProtocolGuid, EFI_TPL NotifyTpl,
                                               EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                                               VOID** Registration) {
  return CreateProtocolNotifyEvent(ProtocolGuid, NotifyTpl, NotifyFunction, NotifyContext, Registration);
}

CONST DXE_SUPPORT_LIB_TEST_PROTOCOL kTestProtocol = {
    &gSystemTable,      &gBootServices, &gRuntimeServices,
    &gReportStatusCode, &mInitStatus,   &mReportStatusCodeAtEntry,
    TestFillBytes,      TestMoveBytes,  TestCreateProtocolNotifyEvent};

}  // namespace

// EFI_SUCCESS, or the status of InstallProtocolInterface.
MODULE_ENTRY EFI_STATUS EFIAPI ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_HANDLE Handle = nullptr;
  mInitStatus = DxeLibInit(ImageHandle, SystemTable);
  mReportStatusCodeAtEntry = gReportStatusCode;
  return gBootServices->InstallProtocolInterface(&Handle, &gDxeSupportLibTestProtocolGuid,
                                                 EFI_NATIVE_INTERFACE, &kTestProtocol);
}
