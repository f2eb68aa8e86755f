// VENDOR_PRODUCT_PROTOCOL: pointers to a vendor and a product name record, installed by
// VendorProductDxe for readers outside the package.

#ifndef CORVANIX_PROTOCOL_VENDOR_PRODUCT_H_
#define CORVANIX_PROTOCOL_VENDOR_PRODUCT_H_

#include <Layout.h>
#include <Uefi/BaseTypes.h>

// Defines a two-step path from the interface to a vendor record and a product record, and from
// each record to its name string. The layout constants follow the same path from the records up,
// since the protocol's fields refer to both record layouts. A static_assert then holds the structs
// to that description.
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

struct VENDOR_PRODUCT_PROTOCOL {
  CONST VENDOR_PRODUCT_VENDOR_RECORD* Vendor;
  CONST VENDOR_PRODUCT_PRODUCT_RECORD* Product;
};

// The 8-byte pointer comes first and the two 4-byte words fill the other 8 bytes, so the record
// has no padding in DXE.
inline constexpr LAYOUT_FIELD kVendorRecordFields[] = {
    LAYOUT_POINTER_OF(VENDOR_PRODUCT_VENDOR_RECORD, Name, LAYOUT_TO_ASCIIZ),
    LAYOUT_FIELD_OF(VENDOR_PRODUCT_VENDOR_RECORD, VendorId, LAYOUT_UINT, 4, 1),
    LAYOUT_FIELD_OF(VENDOR_PRODUCT_VENDOR_RECORD, Reserved, LAYOUT_UINT, 4, 1),
};
inline constexpr LAYOUT kVendorRecordLayout = LAYOUT_OF(VENDOR_PRODUCT_VENDOR_RECORD, kVendorRecordFields);
// This name has 16-bit units, unlike the vendor's, so its target kind differs. Read as ASCII, the
// little-endian text would end after "C", whose high byte is zero.
inline constexpr LAYOUT_FIELD kProductRecordFields[] = {
    LAYOUT_POINTER_OF(VENDOR_PRODUCT_PRODUCT_RECORD, Name, LAYOUT_TO_TEXT16Z),
    LAYOUT_FIELD_OF(VENDOR_PRODUCT_PRODUCT_RECORD, ProductCode, LAYOUT_UINT, 4, 1),
    LAYOUT_FIELD_OF(VENDOR_PRODUCT_PRODUCT_RECORD, Dword12, LAYOUT_UINT, 4, 1),
};
inline constexpr LAYOUT kProductRecordLayout = LAYOUT_OF(VENDOR_PRODUCT_PRODUCT_RECORD, kProductRecordFields);
// Each pointer leads to exactly one record, so the row count is a fixed 1 and no count field is
// named.
inline constexpr LAYOUT_FIELD kVendorProductFields[] = {
    LAYOUT_ROWS_OF(VENDOR_PRODUCT_PROTOCOL, Vendor, kVendorRecordLayout, 1, nullptr),
    LAYOUT_ROWS_OF(VENDOR_PRODUCT_PROTOCOL, Product, kProductRecordLayout, 1, nullptr),
};
inline constexpr LAYOUT kVendorProductLayout = LAYOUT_OF(VENDOR_PRODUCT_PROTOCOL, kVendorProductFields);
static_assert(LayoutMatchesBuild(kVendorProductLayout),
              "VENDOR_PRODUCT_PROTOCOL: 16 bytes in DXE, records too");

#endif  // CORVANIX_PROTOCOL_VENDOR_PRODUCT_H_
