// FLAG_RECORD_PROTOCOL: 8-byte record, zero in the image; FlagRecordDxe
// stores its first two fields before installing it. Read by
// callers outside the package.

#ifndef CORVANIX_PROTOCOL_FLAG_RECORD_H_
#define CORVANIX_PROTOCOL_FLAG_RECORD_H_

#include <Layout.h>
#include <Uefi/BaseTypes.h>

inline constexpr EFI_GUID gFlagRecordProtocolGuid = {
    0x0AE3E2CF, 0x13DD, 0x4D97, {0xBD, 0x5A, 0x98, 0xFE, 0x0F, 0x14, 0xAF, 0xE6}};

// Reads 01 00 00 00 00 00 00 00 once installed.
struct FLAG_RECORD_PROTOCOL {
  UINT32 Dword0;      // 1, stored by the entry point
  UINT8 Byte4;        // 0, stored by the entry point
  UINT8 Reserved[3];  // zero
};

inline constexpr LAYOUT_FIELD kFlagRecordFields[] = {
    LAYOUT_FIELD_OF(FLAG_RECORD_PROTOCOL, Dword0, LAYOUT_UINT, 4, 1),
    LAYOUT_FIELD_OF(FLAG_RECORD_PROTOCOL, Byte4, LAYOUT_UINT, 1, 1),
    LAYOUT_FIELD_OF(FLAG_RECORD_PROTOCOL, Reserved, LAYOUT_BYTES, 3, 1),
};
inline constexpr LAYOUT kFlagRecordLayout = LAYOUT_OF(FLAG_RECORD_PROTOCOL, kFlagRecordFields);
static_assert(LayoutMatchesBuild(kFlagRecordLayout), "FLAG_RECORD_PROTOCOL: 8 bytes");

#endif  // CORVANIX_PROTOCOL_FLAG_RECORD_H_
