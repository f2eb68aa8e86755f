// KeyCodeTableDxe: publishes KEY_CODE_TABLE_PROTOCOL, a packed 10-byte record whose pointer to the
// 20 packed 5-byte rows sits unaligned at offset 2. The pointer is fixed at build time and
// adjusted by base relocation when the image is loaded.

#include <ModuleEntry.h>
#include <Protocol/KeyCodeTable.h>

#include "DataTableLib.h"

namespace {

// Id, then the set-1 scan code: F1, F2, F3, Up, Down, Left, F, F8, Right, Q, W, E, R, T, A, S, D,
// F, G, B.
constexpr KEY_CODE_TABLE_ROW kKeyCodeRows[KEY_CODE_TABLE_ROW_COUNT] = {
    {2, 0x3B},  {3, 0x3C},  {4, 0x3D},  {5, 0x48},  {6, 0x50},  {7, 0x4B},  {8, 0x21},
    {9, 0x42},  {10, 0x4D}, {11, 0x10}, {12, 0x11}, {13, 0x12}, {14, 0x13}, {15, 0x14},
    {16, 0x1E}, {17, 0x1F}, {18, 0x20}, {19, 0x21}, {20, 0x22}, {21, 0x30},
};

constexpr KEY_CODE_TABLE_PROTOCOL kKeyCodeTable = {1, kKeyCodeRows[KEY_CODE_TABLE_ROW_COUNT - 1].Id,
                                                   kKeyCodeRows};
static_assert(kKeyCodeTable.LastId == 21, "the byte at offset 1 is the Id of the last row");

}  // namespace

// EFI_SUCCESS, or the failure of InstallProtocolInterface.
MODULE_ENTRY EFI_STATUS EFIAPI ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return PublishDataInterface(ImageHandle, SystemTable, &gKeyCodeTableProtocolGuid, &kKeyCodeTable);
}
