// KEY_CODE_MAP_PROTOCOL: two words and a pointer to 18 constant key-code
// pairs, installed by KeyCodeMapDxe for readers outside the
// package.

#ifndef CORVANIX_PROTOCOL_KEY_CODE_MAP_H_
#define CORVANIX_PROTOCOL_KEY_CODE_MAP_H_

#include <Layout.h>
#include <Uefi/BaseTypes.h>

// Describes a counted list of key-code pairs as structs and as matching layout records, which the
// closing static_assert compares with the build.
inline constexpr EFI_GUID gKeyCodeMapProtocolGuid = {
    0x96D36CF8, 0x826B, 0x41F5, {0x99, 0x56, 0xC5, 0x34, 0x29, 0x63, 0xBF, 0x51}};

struct KEY_CODE_MAP_ROW {
  UINT16 KeyCode;
  UINT16 Value;
};

struct KEY_CODE_MAP_PROTOCOL {
  UINT32 Dword0;    // 1
  // Bounds any index into Rows, 0 to 17; with 4-byte rows the list spans 72 bytes.
  UINT32 RowCount;  // 18
  // The two 32-bit words before it put this pointer at offset 8, aligned for 64-bit without
  // padding.
  CONST KEY_CODE_MAP_ROW* Rows;
};

inline constexpr LAYOUT_FIELD kKeyCodeMapRowFields[] = {
    LAYOUT_FIELD_OF(KEY_CODE_MAP_ROW, KeyCode, LAYOUT_UINT, 2, 1),
    LAYOUT_FIELD_OF(KEY_CODE_MAP_ROW, Value, LAYOUT_UINT, 2, 1),
};
inline constexpr LAYOUT kKeyCodeMapRowLayout = LAYOUT_OF(KEY_CODE_MAP_ROW, kKeyCodeMapRowFields);
// Rows takes its count from the RowCount field by name, with 0 in the constant's place, so
// renaming that field means changing the string too.
inline constexpr LAYOUT_FIELD kKeyCodeMapFields[] = {
    LAYOUT_FIELD_OF(KEY_CODE_MAP_PROTOCOL, Dword0, LAYOUT_UINT, 4, 1),
    LAYOUT_FIELD_OF(KEY_CODE_MAP_PROTOCOL, RowCount, LAYOUT_UINT, 4, 1),
    LAYOUT_ROWS_OF(KEY_CODE_MAP_PROTOCOL, Rows, kKeyCodeMapRowLayout, 0, "RowCount"),
};
inline constexpr LAYOUT kKeyCodeMapLayout = LAYOUT_OF(KEY_CODE_MAP_PROTOCOL, kKeyCodeMapFields);
static_assert(LayoutMatchesBuild(kKeyCodeMapLayout), "KEY_CODE_MAP_PROTOCOL: 16 bytes in DXE");

#endif  // CORVANIX_PROTOCOL_KEY_CODE_MAP_H_
