// SPARE_RECORD_PROTOCOL: 8 zero bytes, installed by SpareRecordDxe
// for readers outside the package; nothing in the package writes them.

#ifndef CORVANIX_PROTOCOL_SPARE_RECORD_H_
#define CORVANIX_PROTOCOL_SPARE_RECORD_H_

#include <Layout.h>
#include <Uefi/BaseTypes.h>

inline constexpr EFI_GUID gSpareRecordProtocolGuid = {
    0x0D9E8DB6, 0x5A5A, 0x4A5B, {0x86, 0x21, 0x85, 0xFF, 0xC9, 0xAE, 0x45, 0x83}};

struct SPARE_RECORD_PROTOCOL {
  UINT8 Bytes[8];  // all zero
};

inline constexpr LAYOUT_FIELD kSpareRecordFields[] = {
    LAYOUT_FIELD_OF(SPARE_RECORD_PROTOCOL, Bytes, LAYOUT_BYTES, 8, 1),
};
inline constexpr LAYOUT kSpareRecordLayout = LAYOUT_OF(SPARE_RECORD_PROTOCOL, kSpareRecordFields);
static_assert(LayoutMatchesBuild(kSpareRecordLayout), "SPARE_RECORD_PROTOCOL: 8 bytes");

#endif  // CORVANIX_PROTOCOL_SPARE_RECORD_H_
