// EC_REGISTER_PROTOCOL: the DXE route to the EC. Outside
// component: no provider in the package. Used by EcPatternDxe and
// EcReadyToBootDxe, which locate it once at entry.
//
// Fixed is only WriteRegister, the second pointer-sized member. A write is
// complete when the call returns, and writes reach the EC in call order.

#ifndef CORVANIX_PROTOCOL_EC_REGISTER_H_
#define CORVANIX_PROTOCOL_EC_REGISTER_H_

#include <Uefi/BaseTypes.h>

inline constexpr EFI_GUID gEcRegisterProtocolGuid = {
    0x378012DD, 0xAD6E, 0x4618, {0x80, 0x36, 0xAF, 0x72, 0xF4, 0x4B, 0xD3, 0xDC}};

// Writes Value (low 8 bits used) to EC register Register (up to 16 bits:
// 3, 13, 15 and 0x39C are used). No interface pointer is passed.
// EFI_SUCCESS, or an error of the EC route.
typedef EFI_STATUS(EFIAPI* EC_REGISTER_PROTOCOL_WRITE_REGISTER)(UINTN Register, UINT8 Value);

struct EC_REGISTER_PROTOCOL {
  VOID* Reserved;  // provider's own; not used by the package
  EC_REGISTER_PROTOCOL_WRITE_REGISTER WriteRegister;
};

static_assert(offsetof(EC_REGISTER_PROTOCOL, WriteRegister) == sizeof(VOID*),
              "WriteRegister is the second pointer-sized member");

#endif  // CORVANIX_PROTOCOL_EC_REGISTER_H_
