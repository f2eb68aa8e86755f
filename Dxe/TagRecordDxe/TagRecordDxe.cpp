// TagRecordDxe: publishes the constant 28-byte TAG_RECORD_PROTOCOL record, a tag and a GUID.

#include <ModuleEntry.h>
#include <Protocol/TagRecord.h>

#include "DataTableLib.h"

namespace {

constexpr TAG_RECORD_PROTOCOL kTagRecord = {
    {0x09, 0x20, 0x07, 0x01},  // Bytes0
    {'M', 'S', 'F', 'T'},      // Tag, no terminator
    {0x13, 0x00, 0x01, 0x00},  // Bytes8
    gTagRecordValueGuid,       // at offset 12
};

}  // namespace

// EFI_SUCCESS, or the failure of InstallProtocolInterface.
MODULE_ENTRY EFI_STATUS EFIAPI ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return PublishDataInterface(ImageHandle, SystemTable, &gTagRecordProtocolGuid, &kTagRecord);
}
