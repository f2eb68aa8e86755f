// PlatformBasePei: publishes PLATFORM_BASE_ADDRESS_PPI, a data-only PPI whose first word points to
// a fixed 16-byte block of platform constants. Both are constant data of the image: the pointer
// is an address the loader relocates, never computed while the module runs.

#include <ModuleEntry.h>
#include <Ppi/PlatformBaseAddress.h>
#include <Uefi/PeiServices.h>

namespace {

// 00 00 2E 00 00 00 00 00 00 05 00 04 00 C0 D1 FE.
constexpr PLATFORM_BASE_ADDRESS_DATA kPlatformBaseData = {0x0000, 0x002E, 0x00000000,
                                                          0x0500, 0x0400, 0xFED1C000};

constexpr PLATFORM_BASE_ADDRESS_PPI kPlatformBaseAddressPpi = {&kPlatformBaseData, 0};

constexpr EFI_PEI_PPI_DESCRIPTOR kPpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPlatformBaseAddressPpiGuid,
    &kPlatformBaseAddressPpi};

}  // namespace

// EFI_SUCCESS, or the InstallPpi error.
MODULE_ENTRY EFI_STATUS EFIAPI ModuleEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                           CONST EFI_PEI_SERVICES** PeiServices) {
  (VOID) FileHandle;
  return (*PeiServices)->InstallPpi(PeiServices, &kPpiDescriptor);
}
