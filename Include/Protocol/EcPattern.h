// EC_PATTERN_PROTOCOL: writes an EC pattern, DXE-encoded, to EC register 3.
// Installed by EcPatternDxe for callers outside the package.

#ifndef CORVANIX_PROTOCOL_EC_PATTERN_H_
#define CORVANIX_PROTOCOL_EC_PATTERN_H_

#include <Layout.h>
#include <EcPatternRegister.h>
#include <Uefi/BaseTypes.h>

inline constexpr EFI_GUID gEcPatternProtocolGuid = {
    0xD20E10B9, 0xB763, 0x46C5, {0x93, 0x7B, 0xE5, 0x01, 0x50, 0x72, 0xF5, 0x89}};

struct EC_PATTERN_PROTOCOL;

// Writes EcPatternDxeValue(Pattern) to EC register 3 through
// EC_REGISTER_PROTOCOL. This is not used. Returns the status of
// WriteRegister; what it returns when EC_REGISTER_PROTOCOL was not found is
// the driver's choice (documented there).
typedef EFI_STATUS(EFIAPI* EC_PATTERN_PROTOCOL_SET_PATTERN)(EC_PATTERN_PROTOCOL* This, UINT8 Pattern);

struct EC_PATTERN_PROTOCOL {
  EC_PATTERN_PROTOCOL_SET_PATTERN SetPattern;
};

static_assert(sizeof(EC_PATTERN_PROTOCOL) == sizeof(VOID*), "EC_PATTERN_PROTOCOL: one member");

// Function pointers only, as a reader sees them.
inline constexpr LAYOUT_FIELD kEcPatternFields[] = {
    LAYOUT_POINTER_OF(EC_PATTERN_PROTOCOL, SetPattern, LAYOUT_TO_CODE),
};
inline constexpr LAYOUT kEcPatternLayout = LAYOUT_OF(EC_PATTERN_PROTOCOL, kEcPatternFields);
static_assert(LayoutMatchesBuild(kEcPatternLayout), "EC_PATTERN_PROTOCOL: its functions");

#endif  // CORVANIX_PROTOCOL_EC_PATTERN_H_
