// PLATFORM_BASE_ADDRESS_PPI: a data-only PPI carrying a fixed 16-byte block
// of platform constants. Installed by PlatformBasePei for readers
// outside the package. The readers give the fields their meaning; the
// package fixes only the bytes.

#ifndef CORVANIX_PPI_PLATFORM_BASE_ADDRESS_H_
#define CORVANIX_PPI_PLATFORM_BASE_ADDRESS_H_

#include <Uefi/UefiBaseTypes.h>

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

static_assert(sizeof(PLATFORM_BASE_ADDRESS_DATA) == 16 && offsetof(PLATFORM_BASE_ADDRESS_DATA, Word2) == 2 &&
                  offsetof(PLATFORM_BASE_ADDRESS_DATA, Dword4) == 4 &&
                  offsetof(PLATFORM_BASE_ADDRESS_DATA, Word8) == 8 &&
                  offsetof(PLATFORM_BASE_ADDRESS_DATA, Word10) == 10 &&
                  offsetof(PLATFORM_BASE_ADDRESS_DATA, Dword12) == 12,
              "PLATFORM_BASE_ADDRESS_DATA layout");

// The interface: in PEI (IA32) 8 bytes, the 32-bit address of the data
// block followed by a 32-bit zero.
struct PLATFORM_BASE_ADDRESS_PPI {
  CONST PLATFORM_BASE_ADDRESS_DATA* Data;
  UINT32 Reserved;  // 0
};

static_assert(offsetof(PLATFORM_BASE_ADDRESS_PPI, Reserved) == sizeof(VOID*) &&
                  sizeof(PLATFORM_BASE_ADDRESS_PPI) == (sizeof(VOID*) == 4 ? 8 : 16),
              "PLATFORM_BASE_ADDRESS_PPI: 8 bytes in PEI");

#endif  // CORVANIX_PPI_PLATFORM_BASE_ADDRESS_H_
