// StatusCodeTableDxe: publishes STATUS_CODE_TABLE_PROTOCOL, two words and a pointer to 23 constant
// rows of status codes, the last with Code 0. The pointer is fixed at build time and adjusted by
// base relocation when the image is loaded.

#include <ModuleEntry.h>
#include <Protocol/StatusCodeTable.h>

#include "DataTableLib.h"

namespace {

// Software class (0x03), subclass 0x80, operations in the OEM range; not sorted.
constexpr STATUS_CODE_TABLE_ROW kStatusCodeRows[STATUS_CODE_TABLE_ROW_COUNT] = {
    // Code, FirstValue, SecondValue
    {0x0380814D, 2, 1, {}}, {0x03808145, 4, 0, {}}, {0x0380813E, 4, 4, {}}, {0x0380813B, 3, 5, {}},
    {0x03808135, 3, 0, {}}, {0x03808132, 3, 3, {}}, {0x03808134, 3, 1, {}}, {0x03808131, 3, 2, {}},
    {0x0380813A, 3, 5, {}}, {0x03808133, 3, 4, {}}, {0x03808119, 4, 2, {}}, {0x038081DE, 0, 7, {}},
    {0x038081DD, 0, 7, {}}, {0x0380811A, 0, 7, {}}, {0x038081B2, 0, 0, {}}, {0x038081B3, 1, 1, {}},
    {0x038081B1, 0, 8, {}}, {0x0380819F, 0, 9, {}}, {0x03808192, 2, 0, {}}, {0x038081B6, 0, 1, {}},
    {0x0380819E, 0, 3, {}}, {0x038081B5, 1, 0, {}}, {0x00000000, 5, 5, {}},
};

constexpr STATUS_CODE_TABLE_PROTOCOL kStatusCodeTable = {1, 0, kStatusCodeRows};

}  // namespace

// EFI_SUCCESS, or the failure of InstallProtocolInterface.
MODULE_ENTRY EFI_STATUS EFIAPI ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return PublishDataInterface(ImageHandle, SystemTable, &gStatusCodeTableProtocolGuid, &kStatusCodeTable);
}
