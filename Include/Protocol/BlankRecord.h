// BLANK_RECORD_PROTOCOL: 8 zero bytes, installed by BlankRecordDxe
// for readers outside the package; nothing in the package writes them.

#ifndef CORVANIX_PROTOCOL_BLANK_RECORD_H_
#define CORVANIX_PROTOCOL_BLANK_RECORD_H_

#include <Layout.h>
#include <Uefi/BaseTypes.h>

inline constexpr EFI_GUID gBlankRecordProtocolGuid = {
    0xFAB13F43, 0xBF42, 0x450E, {0xB6, 0x95, 0xA3, 0x54, 0x79, 0xA9, 0xD6, 0x42}};

struct BLANK_RECORD_PROTOCOL {
  UINT8 Bytes[8];  // all zero
};

inline constexpr LAYOUT_FIELD kBlankRecordFields[] = {
    LAYOUT_FIELD_OF(BLANK_RECORD_PROTOCOL, Bytes, LAYOUT_BYTES, 8, 1),
};
inline constexpr LAYOUT kBlankRecordLayout = LAYOUT_OF(BLANK_RECORD_PROTOCOL, kBlankRecordFields);
static_assert(LayoutMatchesBuild(kBlankRecordLayout), "BLANK_RECORD_PROTOCOL: 8 bytes");

#endif  // CORVANIX_PROTOCOL_BLANK_RECORD_H_
