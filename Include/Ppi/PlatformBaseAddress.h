// PLATFORM_BASE_ADDRESS_PPI: a data-only PPI carrying a fixed 16-byte block
// of platform constants. Installed by PlatformBasePei for readers
// outside the package. The readers give the fields their meaning; the
// package fixes only the bytes.

#ifndef CORVANIX_PPI_PLATFORM_BASE_ADDRESS_H_
#define CORVANIX_PPI_PLATFORM_BASE_ADDRESS_H_

#include <Layout.h>
#include <Uefi/BaseTypes.h>

inline constexpr EFI_GUID gPlatformBaseAddressPpiGuid = {
    0xADBDD6EB, 0x27B2, 0x4A42, {0xB3, 0x92, 0xF2, 0x9C, 0x00, 0xC8, 0xD8, 0x61}};

// 16 bytes, little-endian: 00 00 2E 00 00 00 00 00 00 05 00 04 00 C0 D1 FE.
struct PLATFORM_BASE_ADDRESS_DATA {
  UINT16 Word0;    // 0x0000
  UINT16 Word2;    // 0x002E (the Super I/O configuration index port)
  UINT32 Dword4;   // 0x00000000
  UINT16 Word8;    // 0x0500
  UINT16 Word10;   // 0x0400
  UINT32 Dword12;  // 0xFED1C000
};

// The interface: in PEI (IA32) 8 bytes, the 32-bit address of the data
// block followed by a 32-bit zero.
struct PLATFORM_BASE_ADDRESS_PPI {
  CONST PLATFORM_BASE_ADDRESS_DATA* Data;
  UINT32 Reserved;  // 0
};

inline constexpr LAYOUT_FIELD kPlatformBaseAddressDataFields[] = {
    LAYOUT_FIELD_OF(PLATFORM_BASE_ADDRESS_DATA, Word0, LAYOUT_UINT, 2, 1),
    LAYOUT_FIELD_OF(PLATFORM_BASE_ADDRESS_DATA, Word2, LAYOUT_UINT, 2, 1),
    LAYOUT_FIELD_OF(PLATFORM_BASE_ADDRESS_DATA, Dword4, LAYOUT_UINT, 4, 1),
    LAYOUT_FIELD_OF(PLATFORM_BASE_ADDRESS_DATA, Word8, LAYOUT_UINT, 2, 1),
    LAYOUT_FIELD_OF(PLATFORM_BASE_ADDRESS_DATA, Word10, LAYOUT_UINT, 2, 1),
    LAYOUT_FIELD_OF(PLATFORM_BASE_ADDRESS_DATA, Dword12, LAYOUT_UINT, 4, 1),
};
inline constexpr LAYOUT kPlatformBaseAddressDataLayout =
    LAYOUT_OF(PLATFORM_BASE_ADDRESS_DATA, kPlatformBaseAddressDataFields);
// In PEI 8 bytes: the 32-bit address of the data block, then a 32-bit zero.
inline constexpr LAYOUT_FIELD kPlatformBaseAddressFields[] = {
    LAYOUT_ROWS_OF(PLATFORM_BASE_ADDRESS_PPI, Data, kPlatformBaseAddressDataLayout, 1, nullptr),
    LAYOUT_FIELD_OF(PLATFORM_BASE_ADDRESS_PPI, Reserved, LAYOUT_UINT, 4, 1),
};
// The record readers see ends with Reserved; in a 64-bit build the compiler pads it to 16 bytes.
inline constexpr LAYOUT kPlatformBaseAddressLayout = {"PLATFORM_BASE_ADDRESS_PPI", kPlatformBaseAddressFields,
                                                      2, offsetof(PLATFORM_BASE_ADDRESS_PPI, Reserved) + 4};
static_assert(LayoutMatchesBuild(kPlatformBaseAddressDataLayout) &&
                  LayoutMatchesBuild(kPlatformBaseAddressLayout) &&
                  (sizeof(VOID*) != 4 || sizeof(PLATFORM_BASE_ADDRESS_PPI) == 8),
              "PLATFORM_BASE_ADDRESS_PPI: 8 bytes in PEI, pointing to the 16-byte data block");

#endif  // CORVANIX_PPI_PLATFORM_BASE_ADDRESS_H_
