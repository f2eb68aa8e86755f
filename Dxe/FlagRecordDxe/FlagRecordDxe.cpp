// FlagRecordDxe: publishes FLAG_RECORD_PROTOCOL. The record is zero in the image; the entry fills
// in its two fields before the installation.

#include <ModuleEntry.h>
#include <Protocol/FlagRecord.h>

#include "DataTableLib.h"

namespace {

FLAG_RECORD_PROTOCOL mFlagRecord;

// One 32-bit store and one byte store, as readers of the record expect them; volatile keeps the
// compiler from merging or dropping them (the byte store writes the zero the record already has).
VOID StoreFlagFields(VOID) {
  *reinterpret_cast<volatile UINT32*>(&mFlagRecord.Dword0) = 1;
  *reinterpret_cast<volatile UINT8*>(&mFlagRecord.Byte4) = 0;
}

}  // namespace

// EFI_SUCCESS, or the failure of InstallProtocolInterface.
MODULE_ENTRY EFI_STATUS EFIAPI ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return PublishDataInterface(ImageHandle, SystemTable, &gFlagRecordProtocolGuid, &mFlagRecord,
                              StoreFlagFields);
}
