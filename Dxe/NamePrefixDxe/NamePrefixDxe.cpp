// NamePrefixDxe: publishes NAME_PREFIX_PROTOCOL, a 48-byte record with a pointer to an ASCII
// prefix. The pointer is fixed at build time and adjusted by base relocation when the image is
// loaded.

#include <ModuleEntry.h>
#include <Protocol/NamePrefix.h>

#include "DataTableLib.h"

namespace {

constexpr CHAR8 kPrefix[] = "Zorq:";

constexpr NAME_PREFIX_PROTOCOL kNamePrefix = {
    {3, 1, 1, 4, 1, 0x000A9808, 0x0000DA09, 1},
    kPrefix,
    {},
};

}  // namespace

// EFI_SUCCESS, or the failure of InstallProtocolInterface.
MODULE_ENTRY EFI_STATUS EFIAPI ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return PublishDataInterface(ImageHandle, SystemTable, &gNamePrefixProtocolGuid, &kNamePrefix);
}
