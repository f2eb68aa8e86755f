// TripleTableDxe: publishes TRIPLE_TABLE_PROTOCOL, three count/pointer pairs over constant rows.
// The rows of the three pairs are one array, so they lie back to back in pair order. The pointers
// are fixed at build time and adjusted by base relocation when the image is loaded.

#include <ModuleEntry.h>
#include <Protocol/TripleTable.h>

#include "DataTableLib.h"

namespace {

constexpr TRIPLE_TABLE_ROW kRows[] = {
    // pair 0
    {{4, 1, 1, 1}},
    {{2, 1, 0xFFFFFFFF, 0x00000100}},
    // pair 1
    {{4, 1, 1, 0}},
    // pair 2
    {{0x28, 2, 0x01000000, 0x40000000}},
    {{0x20, 2, 0, 0}},
    {{0x3A, 2, 0, 0}},
};
static_assert(sizeof(kRows) / sizeof(kRows[0]) == 2 + 1 + 3, "rows of the three pairs");

constexpr TRIPLE_TABLE_PROTOCOL kTripleTable = {{
    {2, &kRows[0]},
    {1, &kRows[2]},
    {3, &kRows[3]},
}};

}  // namespace

// EFI_SUCCESS, or the failure of InstallProtocolInterface.
MODULE_ENTRY EFI_STATUS EFIAPI ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return PublishDataInterface(ImageHandle, SystemTable, &gTripleTableProtocolGuid, &kTripleTable);
}
