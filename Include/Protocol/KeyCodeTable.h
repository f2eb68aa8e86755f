// KEY_CODE_TABLE_PROTOCOL: a packed record of two bytes and an unaligned
// pointer to 20 constant key-code rows, installed by
// KeyCodeTableDxe for readers outside the package.

#ifndef CORVANIX_PROTOCOL_KEY_CODE_TABLE_H_
#define CORVANIX_PROTOCOL_KEY_CODE_TABLE_H_

#include <Uefi/UefiBaseTypes.h>

inline constexpr EFI_GUID gKeyCodeTableProtocolGuid = {
    0x973A0673, 0x3AAA, 0x479C, {0x97, 0x46, 0xDB, 0xD7, 0xDE, 0xAA, 0xA0, 0xB4}};

#pragma pack(push, 1)
// One row, packed: 5-byte stride.
struct KEY_CODE_TABLE_ROW {
  UINT32 Id;      // 2 to 21, ascending
  UINT8 KeyCode;  // PC scan code, set 1
};

// 10 bytes in DXE; Rows sits at offset 2, unaligned.
struct KEY_CODE_TABLE_PROTOCOL {
  UINT8 Byte0;   // 1
  UINT8 LastId;  // 21, the Id of the last row
  CONST KEY_CODE_TABLE_ROW* Rows;
};
#pragma pack(pop)

static_assert(sizeof(KEY_CODE_TABLE_ROW) == 5 && offsetof(KEY_CODE_TABLE_ROW, KeyCode) == 4,
              "KEY_CODE_TABLE_ROW: packed 5 bytes");
static_assert(offsetof(KEY_CODE_TABLE_PROTOCOL, Rows) == 2 &&
                  sizeof(KEY_CODE_TABLE_PROTOCOL) == 2 + sizeof(VOID*),
              "KEY_CODE_TABLE_PROTOCOL: packed, 10 bytes in DXE");

inline constexpr UINTN KEY_CODE_TABLE_ROW_COUNT = 20;

#endif  // CORVANIX_PROTOCOL_KEY_CODE_TABLE_H_
