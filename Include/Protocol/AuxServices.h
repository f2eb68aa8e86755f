// AUX_SERVICES_PROTOCOL: outside protocol located through the boot services
// by Y2kSmiSmm in both modes. Only its GUID is fixed; the
// package keeps the pointer and reads nothing through it.

#ifndef CORVANIX_PROTOCOL_AUX_SERVICES_H_
#define CORVANIX_PROTOCOL_AUX_SERVICES_H_

#include <Uefi/BaseTypes.h>

inline constexpr EFI_GUID gAuxServicesProtocolGuid = {
    0x6AFD2B77, 0x98C1, 0x4ACD, {0xA6, 0xF9, 0x8A, 0x94, 0x39, 0xDE, 0x0F, 0xB1}};

#endif  // CORVANIX_PROTOCOL_AUX_SERVICES_H_
