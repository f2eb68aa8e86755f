// TAG_RECORD_PROTOCOL: a constant 28-byte record with a tag and a GUID, installed by TagRecordDxe for readers
// outside the package.

#ifndef CORVANIX_PROTOCOL_TAG_RECORD_H_
#define CORVANIX_PROTOCOL_TAG_RECORD_H_

#include <Layout.h>
#include <Uefi/BaseTypes.h>

inline constexpr EFI_GUID gTagRecordProtocolGuid = {
    0xCBF4775B, 0xE93C, 0x42B0, {0x9D, 0x7D, 0x1B, 0x5B, 0x26, 0xF5, 0xF2, 0xF9}};

// The GUID stored at offset 12 of the record.
inline constexpr EFI_GUID gTagRecordValueGuid = {
    0xAA3C16E2, 0x83D1, 0x4FCE, {0xA9, 0x42, 0x8B, 0x8C, 0xB2, 0xA5, 0xB4, 0xED}};

struct TAG_RECORD_PROTOCOL {
  UINT8 Bytes0[4];  // 09 20 07 01
  CHAR8 Tag[4];     // "MSFT", no terminator
  UINT8 Bytes8[4];  // 13 00 01 00
  EFI_GUID Guid;    // gTagRecordValueGuid, directly after Bytes8
};

inline constexpr LAYOUT_FIELD kTagRecordFields[] = {
    LAYOUT_FIELD_OF(TAG_RECORD_PROTOCOL, Bytes0, LAYOUT_BYTES, 4, 1),
    LAYOUT_FIELD_OF(TAG_RECORD_PROTOCOL, Tag, LAYOUT_CHARS, 4, 1),
    LAYOUT_FIELD_OF(TAG_RECORD_PROTOCOL, Bytes8, LAYOUT_BYTES, 4, 1),
    LAYOUT_FIELD_OF(TAG_RECORD_PROTOCOL, Guid, LAYOUT_GUID, 16, 1),
};
inline constexpr LAYOUT kTagRecordLayout = LAYOUT_OF(TAG_RECORD_PROTOCOL, kTagRecordFields);
static_assert(LayoutMatchesBuild(kTagRecordLayout), "TAG_RECORD_PROTOCOL: 28 bytes, GUID at 12");

#endif  // CORVANIX_PROTOCOL_TAG_RECORD_H_
