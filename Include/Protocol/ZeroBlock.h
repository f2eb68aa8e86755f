// ZERO_BLOCK_PROTOCOL: 16 zero bytes, installed by ZeroBlockDxe
// for readers outside the package; nothing in the package writes them.

#ifndef CORVANIX_PROTOCOL_ZERO_BLOCK_H_
#define CORVANIX_PROTOCOL_ZERO_BLOCK_H_

#include <Layout.h>
#include <Uefi/BaseTypes.h>

inline constexpr EFI_GUID gZeroBlockProtocolGuid = {
    0x6AA27D63, 0x8933, 0x4B2E, {0x98, 0x0C, 0xFE, 0xA5, 0xA4, 0xA3, 0xDD, 0xA2}};

struct ZERO_BLOCK_PROTOCOL {
  UINT8 Bytes[16];  // all zero
};

inline constexpr LAYOUT_FIELD kZeroBlockFields[] = {
    LAYOUT_FIELD_OF(ZERO_BLOCK_PROTOCOL, Bytes, LAYOUT_BYTES, 16, 1),
};
inline constexpr LAYOUT kZeroBlockLayout = LAYOUT_OF(ZERO_BLOCK_PROTOCOL, kZeroBlockFields);
static_assert(LayoutMatchesBuild(kZeroBlockLayout), "ZERO_BLOCK_PROTOCOL: 16 bytes");

#endif  // CORVANIX_PROTOCOL_ZERO_BLOCK_H_
