// WordRecordDxe: publishes the constant 8-byte WORD_RECORD_PROTOCOL record.

#include <ModuleEntry.h>
#include <Protocol/WordRecord.h>

#include "DataTableLib.h"

namespace {

constexpr WORD_RECORD_PROTOCOL kWordRecord = {{0x0000, 0x0001, 0x0000, 0x0000}};

}  // namespace

// EFI_SUCCESS, or the failure of InstallProtocolInterface.
MODULE_ENTRY EFI_STATUS EFIAPI ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return PublishDataInterface(ImageHandle, SystemTable, &gWordRecordProtocolGuid, &kWordRecord);
}
