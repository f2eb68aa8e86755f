// BoundsTableDxe: publishes BOUNDS_TABLE_PROTOCOL, a pointer to five constant rows. The pointer is
// fixed at build time and adjusted by base relocation when the image is loaded.

#include <ModuleEntry.h>
#include <Protocol/BoundsTable.h>

#include "DataTableLib.h"

namespace {

constexpr BOUNDS_TABLE_ROW kBoundsRows[BOUNDS_TABLE_ROW_COUNT] = {
    // Id, Flag, FirstValue, SecondValue
    {1, 1, 7, 7}, {2, 1, 0, 10}, {3, 1, 0, 48}, {4, 1, 30, 30}, {5, 0, 0, 0},
};

constexpr BOUNDS_TABLE_PROTOCOL kBoundsTable = {kBoundsRows};

}  // namespace

// EFI_SUCCESS, or the failure of InstallProtocolInterface.
MODULE_ENTRY EFI_STATUS EFIAPI ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return PublishDataInterface(ImageHandle, SystemTable, &gBoundsTableProtocolGuid, &kBoundsTable);
}
