// NAME_PREFIX_PROTOCOL: a 48-byte record of eight words and a pointer to an
// ASCII prefix string, installed by NamePrefixDxe for readers
// outside the package.

#ifndef CORVANIX_PROTOCOL_NAME_PREFIX_H_
#define CORVANIX_PROTOCOL_NAME_PREFIX_H_

#include <Layout.h>
#include <Uefi/BaseTypes.h>

inline constexpr EFI_GUID gNamePrefixProtocolGuid = {
    0x45EAE125, 0x2A1D, 0x44E0, {0x99, 0x53, 0x7A, 0xB7, 0xF1, 0x98, 0x88, 0xAF}};

struct NAME_PREFIX_PROTOCOL {
  UINT32 Values[8];     // 3, 1, 1, 4, 1, 0x000A9808, 0x0000DA09, 1
  CONST CHAR8* Prefix;  // "Zorq:", NUL-terminated ASCII
  UINT8 Reserved[8];    // zero
};

inline constexpr LAYOUT_FIELD kNamePrefixFields[] = {
    LAYOUT_FIELD_OF(NAME_PREFIX_PROTOCOL, Values, LAYOUT_UINT, 4, 8),
    LAYOUT_POINTER_OF(NAME_PREFIX_PROTOCOL, Prefix, LAYOUT_TO_ASCIIZ),
    LAYOUT_FIELD_OF(NAME_PREFIX_PROTOCOL, Reserved, LAYOUT_BYTES, 8, 1),
};
inline constexpr LAYOUT kNamePrefixLayout = LAYOUT_OF(NAME_PREFIX_PROTOCOL, kNamePrefixFields);
static_assert(LayoutMatchesBuild(kNamePrefixLayout), "NAME_PREFIX_PROTOCOL: 48 bytes in DXE");

#endif  // CORVANIX_PROTOCOL_NAME_PREFIX_H_
