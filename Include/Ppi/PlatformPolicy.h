// PLATFORM_POLICY_PPI: the outside policy PPI whose record PolicyUpdatePei
// fills. Outside component: no provider in the package. Fixed are
// only the GUID, the 32-bit record pointer at byte offset 5 of the PPI
// structure (not 4-byte aligned) and the three record bytes written.

#ifndef CORVANIX_PPI_PLATFORM_POLICY_H_
#define CORVANIX_PPI_PLATFORM_POLICY_H_

#include <Uefi/BaseTypes.h>

inline constexpr EFI_GUID gPlatformPolicyPpiGuid = {
    0x150CE416, 0xEE63, 0x46B6, {0x8B, 0xA3, 0x73, 0x22, 0xBB, 0xE0, 0x46, 0x37}};

// Byte offset, in the PPI structure, of the 32-bit little-endian address of
// the policy record.
inline constexpr UINTN PLATFORM_POLICY_RECORD_POINTER_OFFSET = 5;

// The fixed part of the PPI structure. Packed: PolicyRecord is unaligned.
#pragma pack(push, 1)
struct PLATFORM_POLICY_PPI {
  UINT8 Reserved[5];    // provider's own
  UINT32 PolicyRecord;  // 32-bit address of the policy record
};
#pragma pack(pop)

static_assert(offsetof(PLATFORM_POLICY_PPI, PolicyRecord) == PLATFORM_POLICY_RECORD_POINTER_OFFSET &&
                  sizeof(PLATFORM_POLICY_PPI) == 9,
              "record pointer at byte offset 5");

// Bytes of the policy record written by PolicyUpdatePei; nothing else of the
// record is touched.
inline constexpr UINTN PLATFORM_POLICY_SETTING_OFFSET = 5;      // 1 if token 1631 is nonzero, else 0
inline constexpr UINTN PLATFORM_POLICY_CONSTANT_OFFSET = 6;     // always 2
inline constexpr UINTN PLATFORM_POLICY_BOARD_INPUT_OFFSET = 7;  // 3 or 0; not written on S3 resume

#endif  // CORVANIX_PPI_PLATFORM_POLICY_H_
