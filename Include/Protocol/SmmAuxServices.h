// SMM_AUX_SERVICES_PROTOCOL: outside SMM protocol found by Y2kSmiSmm through
// SMM_LOCATOR_PROTOCOL. Only its GUID is fixed; the package
// keeps the pointer and reads nothing through it.

#ifndef CORVANIX_PROTOCOL_SMM_AUX_SERVICES_H_
#define CORVANIX_PROTOCOL_SMM_AUX_SERVICES_H_

#include <Uefi/BaseTypes.h>

inline constexpr EFI_GUID gSmmAuxServicesProtocolGuid = {
    0x0C1F6580, 0x9C57, 0x4A32, {0x84, 0x99, 0x22, 0x7C, 0x2E, 0xA2, 0x7E, 0x7D}};

#endif  // CORVANIX_PROTOCOL_SMM_AUX_SERVICES_H_
