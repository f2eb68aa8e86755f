// GPIO_TOKENS_READY_PROTOCOL: marker installed by GpioTokenDxe, with a NULL
// interface, once its GPIO token handlers are registered. It has
// no members; only its presence matters.

#ifndef CORVANIX_PROTOCOL_GPIO_TOKENS_READY_H_
#define CORVANIX_PROTOCOL_GPIO_TOKENS_READY_H_

#include <Layout.h>
#include <Uefi/BaseTypes.h>

inline constexpr EFI_GUID gGpioTokensReadyProtocolGuid = {
    0xD35DE5B7, 0x188D, 0x4D3D, {0x91, 0x3F, 0x55, 0x3B, 0xC2, 0xA6, 0x4E, 0x4A}};

// Installed with a NULL interface: only whether it is there says anything. The layout of no
// bytes says so to readers.
inline constexpr LAYOUT kGpioTokensReadyLayout = {"GPIO_TOKENS_READY_PROTOCOL", nullptr, 0, 0};

#endif  // CORVANIX_PROTOCOL_GPIO_TOKENS_READY_H_
