// SpareRecordDxe: publishes SPARE_RECORD_PROTOCOL, eight zero bytes that nothing in the package
// writes.

#include <ModuleEntry.h>
#include <Protocol/SpareRecord.h>

#include "DataTableLib.h"

namespace {

constinit SPARE_RECORD_PROTOCOL mSpareRecord = {};

}  // namespace

// EFI_SUCCESS, or the failure of InstallProtocolInterface.
MODULE_ENTRY EFI_STATUS EFIAPI ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return PublishDataInterface(ImageHandle, SystemTable, &gSpareRecordProtocolGuid, &mSpareRecord);
}
