// EC_ADDRESS_PPI: EC register access with the register number in the upper
// half of a 32-bit address word. Installed by SioEcPei for callers
// outside the package.
//
// Argument slots are 32-bit words, numbered from 1. Words 1 and 3 and bits
// 0-15 of Address are not used.

#ifndef CORVANIX_PPI_EC_ADDRESS_H_
#define CORVANIX_PPI_EC_ADDRESS_H_

#include <Layout.h>
#include <Uefi/BaseTypes.h>

inline constexpr EFI_GUID gEcAddressPpiGuid = {
    0x6FD68268, 0x1289, 0x4396, {0x86, 0xB1, 0x6C, 0x15, 0xAA, 0x05, 0xCF, 0x8A}};

// Register number of an EC_ADDRESS_PPI address word: bits 16-31.
constexpr UINT16 EcAddressRegister(UINT32 Address) { return (UINT16)(Address >> 16); }

// Reads EC register (Address >> 16) into *Value. Always EFI_SUCCESS.
typedef EFI_STATUS(EFIAPI* EC_ADDRESS_READ)(UINT32 Word1, UINT32 Address, UINT32 Word3, UINT8* Value);

// Writes the byte at *Value (passed by pointer) to EC register
// (Address >> 16). Always EFI_SUCCESS.
typedef EFI_STATUS(EFIAPI* EC_ADDRESS_WRITE)(UINT32 Word1, UINT32 Address, UINT32 Word3, UINT8* Value);

// Takes five 32-bit words, reads none of them and does nothing. Always
// EFI_SUCCESS.
typedef EFI_STATUS(EFIAPI* EC_ADDRESS_RESERVED)(UINT32 Word1, UINT32 Word2, UINT32 Word3, UINT32 Word4,
                                                UINT32 Word5);

struct EC_ADDRESS_PPI {
  EC_ADDRESS_READ Read;
  EC_ADDRESS_WRITE Write;
  EC_ADDRESS_RESERVED Reserved;
};

static_assert(sizeof(EC_ADDRESS_PPI) == 3 * sizeof(VOID*) &&
                  offsetof(EC_ADDRESS_PPI, Write) == sizeof(VOID*) &&
                  offsetof(EC_ADDRESS_PPI, Reserved) == 2 * sizeof(VOID*),
              "EC_ADDRESS_PPI: Read, Write, Reserved");

// Function pointers only, as a reader sees them.
inline constexpr LAYOUT_FIELD kEcAddressPpiFields[] = {
    LAYOUT_POINTER_OF(EC_ADDRESS_PPI, Read, LAYOUT_TO_CODE),
    LAYOUT_POINTER_OF(EC_ADDRESS_PPI, Write, LAYOUT_TO_CODE),
    LAYOUT_POINTER_OF(EC_ADDRESS_PPI, Reserved, LAYOUT_TO_CODE),
};
inline constexpr LAYOUT kEcAddressPpiLayout = LAYOUT_OF(EC_ADDRESS_PPI, kEcAddressPpiFields);
static_assert(LayoutMatchesBuild(kEcAddressPpiLayout), "EC_ADDRESS_PPI: its functions");
static_assert(EcAddressRegister(0x00030000) == 3 && EcAddressRegister(0x0003FFFF) == 3,
              "register number is bits 16-31");

#endif  // CORVANIX_PPI_EC_ADDRESS_H_
