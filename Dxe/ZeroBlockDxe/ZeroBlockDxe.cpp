// ZeroBlockDxe: publishes ZERO_BLOCK_PROTOCOL, sixteen zero bytes that nothing in the package
// writes.

#include <ModuleEntry.h>
#include <Protocol/ZeroBlock.h>

#include "DataTableLib.h"

namespace {

constinit ZERO_BLOCK_PROTOCOL mZeroBlock = {};

}  // namespace

// EFI_SUCCESS, or the failure of InstallProtocolInterface.
MODULE_ENTRY EFI_STATUS EFIAPI ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return PublishDataInterface(ImageHandle, SystemTable, &gZeroBlockProtocolGuid, &mZeroBlock);
}
