// ByteArrayDxe: publishes the constant 40-byte BYTE_ARRAY_PROTOCOL record.

#include <ModuleEntry.h>
#include <Protocol/ByteArray.h>

#include "DataTableLib.h"

namespace {

constexpr BYTE_ARRAY_PROTOCOL kByteArray = {{
    0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // bytes 0-9
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // bytes 10-19
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // bytes 20-29
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // bytes 30-39
}};

}  // namespace

// EFI_SUCCESS, or the failure of InstallProtocolInterface.
MODULE_ENTRY EFI_STATUS EFIAPI ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return PublishDataInterface(ImageHandle, SystemTable, &gByteArrayProtocolGuid, &kByteArray);
}
