// VENDOR_PRODUCT_PROTOCOL: pointers to a vendor and a product name record, installed by
// VendorProductDxe for readers outside the package.

#ifndef CORVANIX_PROTOCOL_VENDOR_PRODUCT_H_
#define CORVANIX_PROTOCOL_VENDOR_PRODUCT_H_

#include <Uefi/UefiBaseTypes.h>

inline constexpr EFI_GUID gVendorProductProtocolGuid = {
    0x669A9747, 0xA65E, 0x4F39, {0x8F, 0xD6, 0x95, 0x57, 0x57, 0x3B, 0xC9, 0xDA}};

// Vendor record, 16 bytes in DXE.
struct VENDOR_PRODUCT_VENDOR_RECORD {
  CONST CHAR8* Name;  // "VENDOR_NAME", NUL-terminated ASCII
  UINT32 VendorId;    // 0x1D4B
  UINT32 Reserved;    // 0
};

// Product record, 16 bytes in DXE.
struct VENDOR_PRODUCT_PRODUCT_RECORD {
  CONST CHAR16* Name;  // u"Corvanix 4500", NUL-terminated UTF-16
  UINT32 ProductCode;  // 0x00D40736
  UINT32 Dword12;      // 3
};

static_assert(offsetof(VENDOR_PRODUCT_VENDOR_RECORD, VendorId) == sizeof(VOID*) &&
                  offsetof(VENDOR_PRODUCT_VENDOR_RECORD, Reserved) == sizeof(VOID*) + 4 &&
                  sizeof(VENDOR_PRODUCT_VENDOR_RECORD) == sizeof(VOID*) + 8,
              "vendor record: 16 bytes in DXE");
static_assert(offsetof(VENDOR_PRODUCT_PRODUCT_RECORD, ProductCode) == sizeof(VOID*) &&
                  offsetof(VENDOR_PRODUCT_PRODUCT_RECORD, Dword12) == sizeof(VOID*) + 4 &&
                  sizeof(VENDOR_PRODUCT_PRODUCT_RECORD) == sizeof(VOID*) + 8,
              "product record: 16 bytes in DXE");

struct VENDOR_PRODUCT_PROTOCOL {
  CONST VENDOR_PRODUCT_VENDOR_RECORD* Vendor;
  CONST VENDOR_PRODUCT_PRODUCT_RECORD* Product;
};

static_assert(sizeof(VENDOR_PRODUCT_PROTOCOL) == 2 * sizeof(VOID*) &&
                  offsetof(VENDOR_PRODUCT_PROTOCOL, Product) == sizeof(VOID*),
              "VENDOR_PRODUCT_PROTOCOL: 16 bytes in DXE");

#endif  // CORVANIX_PROTOCOL_VENDOR_PRODUCT_H_
