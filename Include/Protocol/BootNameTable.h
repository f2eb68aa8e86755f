// BOOT_NAME_TABLE_PROTOCOL: the boot-device and boot-menu name lists. Installed by BootDeviceTableDxe for
// readers outside the package; no functions. Offsets are the x64 layout; pointers are 64-bit in DXE.

#ifndef CORVANIX_PROTOCOL_BOOT_NAME_TABLE_H_
#define CORVANIX_PROTOCOL_BOOT_NAME_TABLE_H_

#include <Uefi/UefiBaseTypes.h>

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

static_assert(sizeof(BOOT_NAME_ENTRY) == 264 && offsetof(BOOT_NAME_ENTRY, Flag) == 4 &&
                  offsetof(BOOT_NAME_ENTRY, Name) == 6,
              "BOOT_NAME_ENTRY is 264 bytes");

struct BOOT_NAME_TABLE_PROTOCOL {
  UINTN BootDeviceCount;  // 6
  CONST BOOT_NAME_ENTRY* BootDevices;
  UINTN MenuEntryCount;                // 6
  CONST BOOT_NAME_ENTRY* MenuEntries;  // BootDevices + 6 entries (1584 bytes)
};

static_assert(sizeof(BOOT_NAME_TABLE_PROTOCOL) == 4 * sizeof(VOID*) &&
                  offsetof(BOOT_NAME_TABLE_PROTOCOL, BootDevices) == sizeof(VOID*) &&
                  offsetof(BOOT_NAME_TABLE_PROTOCOL, MenuEntryCount) == 2 * sizeof(VOID*) &&
                  offsetof(BOOT_NAME_TABLE_PROTOCOL, MenuEntries) == 3 * sizeof(VOID*),
              "BOOT_NAME_TABLE_PROTOCOL: 32 bytes in DXE");

#endif  // CORVANIX_PROTOCOL_BOOT_NAME_TABLE_H_
