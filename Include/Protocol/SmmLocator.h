// SMM_LOCATOR_PROTOCOL: outside protocol located by Y2kSmiSmm in SMM. Its first member looks up SMM
// interfaces; only that member and the GUID are fixed.

#ifndef CORVANIX_PROTOCOL_SMM_LOCATOR_H_
#define CORVANIX_PROTOCOL_SMM_LOCATOR_H_

#include <Uefi/BaseTypes.h>

inline constexpr EFI_GUID gSmmLocatorProtocolGuid = {
    0xA56897A1, 0xA77F, 0x4600, {0x84, 0xDB, 0x22, 0xB0, 0xA8, 0x01, 0xFA, 0x9A}};

// Finds the first SMM interface of Protocol, as the boot service
// LocateProtocol does (Registration may be NULL).
// EFI_SUCCESS; EFI_NOT_FOUND; EFI_INVALID_PARAMETER.
typedef EFI_STATUS(EFIAPI* SMM_LOCATOR_LOCATE_PROTOCOL)(CONST EFI_GUID* Protocol, VOID* Registration,
                                                        VOID** Interface);

struct SMM_LOCATOR_PROTOCOL {
  SMM_LOCATOR_LOCATE_PROTOCOL LocateProtocol;  // first member; the rest is the provider's
};

static_assert(offsetof(SMM_LOCATOR_PROTOCOL, LocateProtocol) == 0, "LocateProtocol is the first member");

#endif  // CORVANIX_PROTOCOL_SMM_LOCATOR_H_
