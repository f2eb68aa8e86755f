// BootDeviceTableDxe: publishes the boot-device and boot-menu names (BOOT_NAME_TABLE_PROTOCOL) and
// the drive names (DRIVE_NAME_TABLE_PROTOCOL), each on a handle of its own. All of it is constant
// module data; the pointers are fixed at build time and adjusted by base relocation when the image
// is loaded.

#include <ModuleEntry.h>
#include <Protocol/BootNameTable.h>
#include <Protocol/DriveNameTable.h>

#include "DataTableLib.h"
#include "DxeSupportLib.h"

namespace {

constexpr UINTN kBootDeviceCount = 6;
constexpr UINTN kMenuEntryCount = 6;

// One array, boot devices first, then the boot menu. Each name is zero after its NUL up to the end
// of its 264-byte entry (the array initialiser fills the rest of Name with zeros).
constexpr BOOT_NAME_ENTRY kBootNames[kBootDeviceCount + kMenuEntryCount] = {
    // Id, Flag, Name
    {1, 1, u"Diskette Drive"},
    {5, 1, u"USB Storage Device"},
    {3, 1, u"CD/DVD/CD-RW Drive"},
    {6, 0, u"Onboard NIC"},
    {4, 0, u"Cardbus NIC"},
    {2, 1, u"Internal HDD"},
    {0x100, 1, u"Bios Setup"},
    {0x101, 1, u"Text Mode BIOS Setup (for test purposes only)"},
    {0x102, 1, u"Diagnostics"},
    {0x103, 1, u"Launch UEFI Shell"},
    {0x104, 1, u"Intel(R) Management Engine BIOS Extension (MEBx)"},
    {0x105, 1, u"Intel(R) Fast Call for Help"},
};

constexpr BOOT_NAME_TABLE_PROTOCOL kBootNameTable = {
    kBootDeviceCount,
    &kBootNames[0],
    kMenuEntryCount,
    &kBootNames[kBootDeviceCount],
};

// The numbering of this list is its own: "Internal HDD" is 1 here, 2 among the boot devices.
constexpr DRIVE_NAME_ENTRY kDrives[] = {
    // Id, (zero), Name, Number, Mask
    {3, 0, "System Modular Bay HDD", 1, 0x1F8}, {4, 0, "System eSATA HDD", 4, 0x1F8},
    {5, 0, "Dock eSATA HDD", 5, 0x1F8},         {6, 0, "MiniCard SSD", 3, 0x100},
    {1, 0, "Internal HDD", 0, 0x100},
};

constexpr DRIVE_NAME_TABLE_PROTOCOL kDriveNameTable = {sizeof(kDrives) / sizeof(kDrives[0]), kDrives};
static_assert(kDriveNameTable.DriveCount == 5, "five drive positions");

}  // namespace

// The status of the second installation: EFI_SUCCESS, or its failure. A failure of the first does
// not stop the second and is not reported; nothing is undone.
MODULE_ENTRY EFI_STATUS EFIAPI ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  DxeLibInit(ImageHandle, SystemTable);
  InstallOnNewHandle(&gBootNameTableProtocolGuid, &kBootNameTable);
  return InstallOnNewHandle(&gDriveNameTableProtocolGuid, &kDriveNameTable);
}
