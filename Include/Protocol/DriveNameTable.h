// DRIVE_NAME_TABLE_PROTOCOL: the drive-position name list.
// Installed by BootDeviceTableDxe for readers outside the package; no
// functions. Offsets are the x64 layout; pointers are 64-bit in DXE.

#ifndef CORVANIX_PROTOCOL_DRIVE_NAME_TABLE_H_
#define CORVANIX_PROTOCOL_DRIVE_NAME_TABLE_H_

#include <Layout.h>
#include <Uefi/BaseTypes.h>

inline constexpr EFI_GUID gDriveNameTableProtocolGuid = {
    0xEE7B49E9, 0x5E62, 0x4CCA, {0x8F, 0x3E, 0x60, 0xF5, 0x8E, 0x6D, 0xCC, 0xD4}};

// One drive position (24 bytes in DXE).
struct DRIVE_NAME_ENTRY {
  UINT32 Id;
  UINT32 Reserved;    // zero, aligns Name
  CONST CHAR8* Name;  // NUL-terminated ASCII, module data
  UINT32 Number;      // distinct, 0 to 5
  UINT32 Mask;        // 0x1F8 or 0x100
};

struct DRIVE_NAME_TABLE_PROTOCOL {
  UINTN DriveCount;  // 5
  CONST DRIVE_NAME_ENTRY* Drives;
};

inline constexpr LAYOUT_FIELD kDriveNameEntryFields[] = {
    LAYOUT_FIELD_OF(DRIVE_NAME_ENTRY, Id, LAYOUT_UINT, 4, 1),
    LAYOUT_FIELD_OF(DRIVE_NAME_ENTRY, Reserved, LAYOUT_UINT, 4, 1),
    LAYOUT_POINTER_OF(DRIVE_NAME_ENTRY, Name, LAYOUT_TO_ASCIIZ),
    LAYOUT_FIELD_OF(DRIVE_NAME_ENTRY, Number, LAYOUT_UINT, 4, 1),
    LAYOUT_FIELD_OF(DRIVE_NAME_ENTRY, Mask, LAYOUT_UINT, 4, 1),
};
inline constexpr LAYOUT kDriveNameEntryLayout = LAYOUT_OF(DRIVE_NAME_ENTRY, kDriveNameEntryFields);
inline constexpr LAYOUT_FIELD kDriveNameTableFields[] = {
    LAYOUT_FIELD_OF(DRIVE_NAME_TABLE_PROTOCOL, DriveCount, LAYOUT_UINT, 0, 1),
    LAYOUT_ROWS_OF(DRIVE_NAME_TABLE_PROTOCOL, Drives, kDriveNameEntryLayout, 0, "DriveCount"),
};
inline constexpr LAYOUT kDriveNameTableLayout = LAYOUT_OF(DRIVE_NAME_TABLE_PROTOCOL, kDriveNameTableFields);
static_assert(LayoutMatchesBuild(kDriveNameTableLayout),
              "DRIVE_NAME_TABLE_PROTOCOL: 16 bytes in DXE, 24-byte entries");

#endif  // CORVANIX_PROTOCOL_DRIVE_NAME_TABLE_H_
