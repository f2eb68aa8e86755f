// KEY_CODE_MAP_PROTOCOL: two words and a pointer to 18 constant key-code
// pairs, installed by KeyCodeMapDxe for readers outside the
// package.

#ifndef CORVANIX_PROTOCOL_KEY_CODE_MAP_H_
#define CORVANIX_PROTOCOL_KEY_CODE_MAP_H_

#include <Uefi/UefiBaseTypes.h>

inline constexpr EFI_GUID gKeyCodeMapProtocolGuid = {
    0x96D36CF8, 0x826B, 0x41F5, {0x99, 0x56, 0xC5, 0x34, 0x29, 0x63, 0xBF, 0x51}};

struct KEY_CODE_MAP_ROW {
  UINT16 KeyCode;
  UINT16 Value;
};

static_assert(sizeof(KEY_CODE_MAP_ROW) == 4 && offsetof(KEY_CODE_MAP_ROW, Value) == 2,
              "KEY_CODE_MAP_ROW: 4 bytes");

struct KEY_CODE_MAP_PROTOCOL {
  UINT32 Dword0;    // 1
  UINT32 RowCount;  // 18
  CONST KEY_CODE_MAP_ROW* Rows;
};

static_assert(offsetof(KEY_CODE_MAP_PROTOCOL, RowCount) == 4 && offsetof(KEY_CODE_MAP_PROTOCOL, Rows) == 8 &&
                  sizeof(KEY_CODE_MAP_PROTOCOL) == 8 + sizeof(VOID*),
              "KEY_CODE_MAP_PROTOCOL: 16 bytes in DXE");

#endif  // CORVANIX_PROTOCOL_KEY_CODE_MAP_H_
