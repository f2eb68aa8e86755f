// BlankRecordDxe: publishes BLANK_RECORD_PROTOCOL, eight zero bytes that nothing in the package
// writes.

#include <ModuleEntry.h>
#include <Protocol/BlankRecord.h>

#include "DataTableLib.h"

namespace {

constinit BLANK_RECORD_PROTOCOL mBlankRecord = {};

}  // namespace

// EFI_SUCCESS, or the failure of InstallProtocolInterface.
MODULE_ENTRY EFI_STATUS EFIAPI ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return PublishDataInterface(ImageHandle, SystemTable, &gBlankRecordProtocolGuid, &mBlankRecord);
}
