// BYTE_ARRAY_PROTOCOL: a constant 40-byte record, installed by
// ByteArrayDxe for readers outside the package.

#ifndef CORVANIX_PROTOCOL_BYTE_ARRAY_H_
#define CORVANIX_PROTOCOL_BYTE_ARRAY_H_

#include <Layout.h>
#include <Uefi/BaseTypes.h>

inline constexpr EFI_GUID gByteArrayProtocolGuid = {
    0xE9109A4E, 0x6FAE, 0x43A1, {0x8E, 0xFF, 0xA2, 0xC4, 0x57, 0x67, 0xC1, 0x35}};

// Bytes 0-19: 01 01 01 00 00 00 01 00, then twelve 00; bytes 20-39: FF.
struct BYTE_ARRAY_PROTOCOL {
  UINT8 Bytes[40];
};

inline constexpr LAYOUT_FIELD kByteArrayFields[] = {
    LAYOUT_FIELD_OF(BYTE_ARRAY_PROTOCOL, Bytes, LAYOUT_BYTES, 40, 1),
};
inline constexpr LAYOUT kByteArrayLayout = LAYOUT_OF(BYTE_ARRAY_PROTOCOL, kByteArrayFields);
static_assert(LayoutMatchesBuild(kByteArrayLayout), "BYTE_ARRAY_PROTOCOL: 40 bytes");

#endif  // CORVANIX_PROTOCOL_BYTE_ARRAY_H_
