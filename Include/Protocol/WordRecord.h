// WORD_RECORD_PROTOCOL: a constant 8-byte record, installed by
// WordRecordDxe for readers outside the package.

#ifndef CORVANIX_PROTOCOL_WORD_RECORD_H_
#define CORVANIX_PROTOCOL_WORD_RECORD_H_

#include <Layout.h>
#include <Uefi/BaseTypes.h>

inline constexpr EFI_GUID gWordRecordProtocolGuid = {
    0x5EC34FEA, 0xDDF3, 0x47CE, {0x8C, 0xE4, 0x0F, 0x1B, 0xD6, 0x26, 0x46, 0xEE}};

// Bytes 00 00 01 00 00 00 00 00: words 0, 1, 0, 0.
struct WORD_RECORD_PROTOCOL {
  UINT16 Words[4];
};

inline constexpr LAYOUT_FIELD kWordRecordFields[] = {
    LAYOUT_FIELD_OF(WORD_RECORD_PROTOCOL, Words, LAYOUT_UINT, 2, 4),
};
inline constexpr LAYOUT kWordRecordLayout = LAYOUT_OF(WORD_RECORD_PROTOCOL, kWordRecordFields);
static_assert(LayoutMatchesBuild(kWordRecordLayout), "WORD_RECORD_PROTOCOL: 8 bytes");

#endif  // CORVANIX_PROTOCOL_WORD_RECORD_H_
