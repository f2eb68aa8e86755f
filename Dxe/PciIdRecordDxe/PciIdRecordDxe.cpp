// PciIdRecordDxe: publishes the constant 16-byte PCI_ID_RECORD_PROTOCOL record.

#include <ModuleEntry.h>
#include <Protocol/PciIdRecord.h>

#include "DataTableLib.h"

namespace {

constexpr PCI_ID_RECORD_PROTOCOL kPciIdRecord = {
    0x00000014,                // Dword0
    0x10EC,                    // VendorId
    0x8168,                    // DeviceId
    0,                         // Dword8
    {0x00, 0x14, 0x34, 0x20},  // Bytes12
};

}  // namespace

// EFI_SUCCESS, or the failure of InstallProtocolInterface.
MODULE_ENTRY EFI_STATUS EFIAPI ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return PublishDataInterface(ImageHandle, SystemTable, &gPciIdRecordProtocolGuid, &kPciIdRecord);
}
