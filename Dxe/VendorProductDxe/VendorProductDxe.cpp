// VendorProductDxe: publishes VENDOR_PRODUCT_PROTOCOL, pointers to a vendor record (ASCII name)
// and a product record (UTF-16 name). Every pointer is fixed at build time and adjusted by base
// relocation when the image is loaded.

#include <ModuleEntry.h>
#include <Protocol/VendorProduct.h>

#include "DataTableLib.h"

namespace {

constexpr CHAR8 kVendorName[] = "VENDOR_NAME";
constexpr CHAR16 kProductName[] = u"Corvanix 4500";
static_assert(sizeof(kProductName) / sizeof(CHAR16) == 13 + 1, "the product name has 13 characters");

constexpr VENDOR_PRODUCT_VENDOR_RECORD kVendor = {kVendorName, 0x1D4B, 0};
constexpr VENDOR_PRODUCT_PRODUCT_RECORD kProduct = {kProductName, 0x00D40736, 3};

constexpr VENDOR_PRODUCT_PROTOCOL kVendorProduct = {&kVendor, &kProduct};

}  // namespace

// EFI_SUCCESS, or the failure of InstallProtocolInterface.
MODULE_ENTRY EFI_STATUS EFIAPI ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return PublishDataInterface(ImageHandle, SystemTable, &gVendorProductProtocolGuid, &kVendorProduct);
}
