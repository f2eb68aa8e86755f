// KEY_CODE_TABLE_PROTOCOL: a packed record of two bytes and an unaligned
// pointer to 20 constant key-code rows, installed by
// KeyCodeTableDxe for readers outside the package.

#ifndef CORVANIX_PROTOCOL_KEY_CODE_TABLE_H_
#define CORVANIX_PROTOCOL_KEY_CODE_TABLE_H_

#include <Layout.h>
#include <Uefi/BaseTypes.h>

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

inline constexpr UINTN KEY_CODE_TABLE_ROW_COUNT = 20;

inline constexpr LAYOUT_FIELD kKeyCodeTableRowFields[] = {
    LAYOUT_FIELD_OF(KEY_CODE_TABLE_ROW, Id, LAYOUT_UINT, 4, 1),
    LAYOUT_FIELD_OF(KEY_CODE_TABLE_ROW, KeyCode, LAYOUT_UINT, 1, 1),
};
inline constexpr LAYOUT kKeyCodeTableRowLayout = LAYOUT_OF(KEY_CODE_TABLE_ROW, kKeyCodeTableRowFields);
inline constexpr LAYOUT_FIELD kKeyCodeTableFields[] = {
    LAYOUT_FIELD_OF(KEY_CODE_TABLE_PROTOCOL, Byte0, LAYOUT_UINT, 1, 1),
    LAYOUT_FIELD_OF(KEY_CODE_TABLE_PROTOCOL, LastId, LAYOUT_UINT, 1, 1),
    LAYOUT_ROWS_OF(KEY_CODE_TABLE_PROTOCOL, Rows, kKeyCodeTableRowLayout, KEY_CODE_TABLE_ROW_COUNT, nullptr),
};
inline constexpr LAYOUT kKeyCodeTableLayout = LAYOUT_OF(KEY_CODE_TABLE_PROTOCOL, kKeyCodeTableFields);
static_assert(LayoutMatchesBuild(kKeyCodeTableLayout), "KEY_CODE_TABLE_PROTOCOL: packed, pointer at 2");

#endif  // CORVANIX_PROTOCOL_KEY_CODE_TABLE_H_
