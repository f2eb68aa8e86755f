// KeyCodeMapDxe: publishes KEY_CODE_MAP_PROTOCOL, two words and a pointer to 18 constant key-code
// pairs. The pointer is fixed at build time and adjusted by base relocation when the image is
// loaded.

#include <ModuleEntry.h>
#include <Protocol/KeyCodeMap.h>

#include "DataTableLib.h"

namespace {

constexpr KEY_CODE_MAP_ROW kKeyCodeRows[] = {
    // KeyCode, Value
    {0x0107, 0x000C}, {0x0108, 0x000A}, {0x0109, 0x000B}, {0x010A, 0x0012}, {0x003B, 0x0020},
    {0x0042, 0x0018}, {0x0048, 0x0014}, {0x0050, 0x0013}, {0x0010, 0x00FF}, {0x0011, 0x00FF},
    {0x0012, 0x00FF}, {0x0013, 0x00FF}, {0x0014, 0x00FF}, {0x001E, 0x00FF}, {0x001F, 0x00FF},
    {0x0020, 0x00FF}, {0x0021, 0x00FF}, {0x0022, 0x00FF},
};
static_assert(sizeof(kKeyCodeRows) / sizeof(kKeyCodeRows[0]) == 18, "18 key-code pairs");

constexpr KEY_CODE_MAP_PROTOCOL kKeyCodeMap = {1, sizeof(kKeyCodeRows) / sizeof(kKeyCodeRows[0]),
                                               kKeyCodeRows};

}  // namespace

// EFI_SUCCESS, or the failure of InstallProtocolInterface.
MODULE_ENTRY EFI_STATUS EFIAPI ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return PublishDataInterface(ImageHandle, SystemTable, &gKeyCodeMapProtocolGuid, &kKeyCodeMap);
}
