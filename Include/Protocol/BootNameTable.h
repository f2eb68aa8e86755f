// BOOT_NAME_TABLE_PROTOCOL: the boot-device and boot-menu name lists. Installed by BootDeviceTableDxe for
// readers outside the package; no functions. Offsets are the x64 layout; pointers are 64-bit in DXE.

#ifndef CORVANIX_PROTOCOL_BOOT_NAME_TABLE_H_
#define CORVANIX_PROTOCOL_BOOT_NAME_TABLE_H_

#include <Layout.h>
#include <Uefi/BaseTypes.h>

inline constexpr EFI_GUID gBootNameTableProtocolGuid = {
    0xABF39520, 0x3E4D, 0x4D42, {0xBC, 0x4B, 0x6C, 0xA9, 0xB8, 0x80, 0x78, 0xF8}};

inline constexpr UINTN BOOT_NAME_LENGTH = 129;  // CHAR16 units of Name, NUL and zero fill included

// One entry (264 bytes): a number, a flag and a NUL-terminated UTF-16 name,
// zero up to the end of the record.
struct BOOT_NAME_ENTRY {
  UINT32 Id;
  UINT16 Flag;  // 1 or 0
  CHAR16 Name[BOOT_NAME_LENGTH];
};

struct BOOT_NAME_TABLE_PROTOCOL {
  UINTN BootDeviceCount;  // 6
  CONST BOOT_NAME_ENTRY* BootDevices;
  UINTN MenuEntryCount;                // 6
  CONST BOOT_NAME_ENTRY* MenuEntries;  // BootDevices + 6 entries (1584 bytes)
};

inline constexpr LAYOUT_FIELD kBootNameEntryFields[] = {
    LAYOUT_FIELD_OF(BOOT_NAME_ENTRY, Id, LAYOUT_UINT, 4, 1),
    LAYOUT_FIELD_OF(BOOT_NAME_ENTRY, Flag, LAYOUT_UINT, 2, 1),
    LAYOUT_FIELD_OF(BOOT_NAME_ENTRY, Name, LAYOUT_TEXT16, 2 * BOOT_NAME_LENGTH, 1),
};
inline constexpr LAYOUT kBootNameEntryLayout = LAYOUT_OF(BOOT_NAME_ENTRY, kBootNameEntryFields);
inline constexpr LAYOUT_FIELD kBootNameTableFields[] = {
    LAYOUT_FIELD_OF(BOOT_NAME_TABLE_PROTOCOL, BootDeviceCount, LAYOUT_UINT, 0, 1),
    LAYOUT_ROWS_OF(BOOT_NAME_TABLE_PROTOCOL, BootDevices, kBootNameEntryLayout, 0, "BootDeviceCount"),
    LAYOUT_FIELD_OF(BOOT_NAME_TABLE_PROTOCOL, MenuEntryCount, LAYOUT_UINT, 0, 1),
    LAYOUT_ROWS_OF(BOOT_NAME_TABLE_PROTOCOL, MenuEntries, kBootNameEntryLayout, 0, "MenuEntryCount"),
};
inline constexpr LAYOUT kBootNameTableLayout = LAYOUT_OF(BOOT_NAME_TABLE_PROTOCOL, kBootNameTableFields);
static_assert(LayoutMatchesBuild(kBootNameTableLayout),
              "BOOT_NAME_TABLE_PROTOCOL: 32 bytes in DXE, 264-byte entries");

#endif  // CORVANIX_PROTOCOL_BOOT_NAME_TABLE_H_
