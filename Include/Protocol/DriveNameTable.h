// DRIVE_NAME_TABLE_PROTOCOL: the drive-position name list.
// Installed by BootDeviceTableDxe for readers outside the package; no
// functions. Offsets are the x64 layout; pointers are 64-bit in DXE.

#ifndef CORVANIX_PROTOCOL_DRIVE_NAME_TABLE_H_
#define CORVANIX_PROTOCOL_DRIVE_NAME_TABLE_H_

#include <Uefi/UefiBaseTypes.h>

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

static_assert(offsetof(DRIVE_NAME_ENTRY, Name) == 8 &&
                  offsetof(DRIVE_NAME_ENTRY, Number) == 8 + sizeof(VOID*) &&
                  offsetof(DRIVE_NAME_ENTRY, Mask) == 12 + sizeof(VOID*) &&
                  sizeof(DRIVE_NAME_ENTRY) == (sizeof(VOID*) == 8 ? 24 : 20),
              "DRIVE_NAME_ENTRY: 24 bytes in DXE");

struct DRIVE_NAME_TABLE_PROTOCOL {
  UINTN DriveCount;  // 5
  CONST DRIVE_NAME_ENTRY* Drives;
};

static_assert(sizeof(DRIVE_NAME_TABLE_PROTOCOL) == 2 * sizeof(VOID*) &&
                  offsetof(DRIVE_NAME_TABLE_PROTOCOL, Drives) == sizeof(VOID*),
              "DRIVE_NAME_TABLE_PROTOCOL: 16 bytes in DXE");

#endif  // CORVANIX_PROTOCOL_DRIVE_NAME_TABLE_H_
