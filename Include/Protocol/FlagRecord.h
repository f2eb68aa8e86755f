// FLAG_RECORD_PROTOCOL: 8-byte record, zero in the image; FlagRecordDxe
// stores its first two fields before installing it. Read by
// callers outside the package.

#ifndef CORVANIX_PROTOCOL_FLAG_RECORD_H_
#define CORVANIX_PROTOCOL_FLAG_RECORD_H_

#include <Uefi/UefiBaseTypes.h>

inline constexpr EFI_GUID gFlagRecordProtocolGuid = {
    0x0AE3E2CF, 0x13DD, 0x4D97, {0xBD, 0x5A, 0x98, 0xFE, 0x0F, 0x14, 0xAF, 0xE6}};

// Reads 01 00 00 00 00 00 00 00 once installed.
struct FLAG_RECORD_PROTOCOL {
  UINT32 Dword0;      // 1, stored by the entry point
  UINT8 Byte4;        // 0, stored by the entry point
  UINT8 Reserved[3];  // zero
};

static_assert(sizeof(FLAG_RECORD_PROTOCOL) == 8 && offsetof(FLAG_RECORD_PROTOCOL, Byte4) == 4,
              "FLAG_RECORD_PROTOCOL: 8 bytes");

#endif  // CORVANIX_PROTOCOL_FLAG_RECORD_H_
