// NAME_PREFIX_PROTOCOL: a 48-byte record of eight words and a pointer to an
// ASCII prefix string, installed by NamePrefixDxe for readers
// outside the package.

#ifndef CORVANIX_PROTOCOL_NAME_PREFIX_H_
#define CORVANIX_PROTOCOL_NAME_PREFIX_H_

#include <Uefi/UefiBaseTypes.h>

inline constexpr EFI_GUID gNamePrefixProtocolGuid = {
    0x45EAE125, 0x2A1D, 0x44E0, {0x99, 0x53, 0x7A, 0xB7, 0xF1, 0x98, 0x88, 0xAF}};

struct NAME_PREFIX_PROTOCOL {
  UINT32 Values[8];     // 3, 1, 1, 4, 1, 0x000A9808, 0x0000DA09, 1
  CONST CHAR8* Prefix;  // "Zorq:", NUL-terminated ASCII
  UINT8 Reserved[8];    // zero
};

static_assert(offsetof(NAME_PREFIX_PROTOCOL, Prefix) == 32 &&
                  offsetof(NAME_PREFIX_PROTOCOL, Reserved) == 32 + sizeof(VOID*) &&
                  sizeof(NAME_PREFIX_PROTOCOL) == (sizeof(VOID*) == 8 ? 48 : 44),
              "NAME_PREFIX_PROTOCOL: 48 bytes in DXE");

#endif  // CORVANIX_PROTOCOL_NAME_PREFIX_H_
