// HALT_LOOP_PROTOCOL: one function that parks the processor writing 0xEE to
// port 0x80. Installed by HaltLoopDxe for callers outside the
// package.

#ifndef CORVANIX_PROTOCOL_HALT_LOOP_H_
#define CORVANIX_PROTOCOL_HALT_LOOP_H_

#include <Layout.h>
#include <Uefi/BaseTypes.h>

inline constexpr EFI_GUID gHaltLoopProtocolGuid = {
    0xD5377094, 0xE000, 0x4F41, {0x94, 0x9C, 0x63, 0xDD, 0x58, 0xC0, 0x95, 0x89}};

// Reads no arguments and never returns: writes the byte 0xEE to I/O port
// 0x80 in an endless loop, with interrupts left as they are.
typedef VOID(EFIAPI* HALT_LOOP_HALT)(VOID);

struct HALT_LOOP_PROTOCOL {
  HALT_LOOP_HALT Halt;
};

inline constexpr LAYOUT_FIELD kHaltLoopFields[] = {
    LAYOUT_POINTER_OF(HALT_LOOP_PROTOCOL, Halt, LAYOUT_TO_CODE),
};
inline constexpr LAYOUT kHaltLoopLayout = LAYOUT_OF(HALT_LOOP_PROTOCOL, kHaltLoopFields);
static_assert(LayoutMatchesBuild(kHaltLoopLayout), "HALT_LOOP_PROTOCOL: one member");

#endif  // CORVANIX_PROTOCOL_HALT_LOOP_H_
