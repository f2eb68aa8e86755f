// STATUS_CODE_TABLE_PROTOCOL: two words and a pointer to 23 constant rows of
// status codes, installed by StatusCodeTableDxe for readers
// outside the package. The last row has Code 0.

#ifndef CORVANIX_PROTOCOL_STATUS_CODE_TABLE_H_
#define CORVANIX_PROTOCOL_STATUS_CODE_TABLE_H_

#include <Layout.h>
#include <Uefi/BaseTypes.h>

inline constexpr EFI_GUID gStatusCodeTableProtocolGuid = {
    0xFB84E66F, 0xF324, 0x4702, {0xAA, 0x9B, 0x23, 0x28, 0xBF, 0xBA, 0xE4, 0x88}};

inline constexpr UINTN STATUS_CODE_TABLE_ROW_COUNT = 23;

struct STATUS_CODE_TABLE_ROW {
  UINT32 Code;  // PI status-code value, or 0 in the last row
  UINT8 FirstValue;
  UINT8 SecondValue;
  UINT8 Reserved[2];  // zero
};

struct STATUS_CODE_TABLE_PROTOCOL {
  UINT32 Dword0;  // 1
  UINT32 Dword4;  // 0
  CONST STATUS_CODE_TABLE_ROW* Rows;
};

inline constexpr LAYOUT_FIELD kStatusCodeTableRowFields[] = {
    LAYOUT_FIELD_OF(STATUS_CODE_TABLE_ROW, Code, LAYOUT_UINT, 4, 1),
    LAYOUT_FIELD_OF(STATUS_CODE_TABLE_ROW, FirstValue, LAYOUT_UINT, 1, 1),
    LAYOUT_FIELD_OF(STATUS_CODE_TABLE_ROW, SecondValue, LAYOUT_UINT, 1, 1),
    LAYOUT_FIELD_OF(STATUS_CODE_TABLE_ROW, Reserved, LAYOUT_BYTES, 2, 1),
};
inline constexpr LAYOUT kStatusCodeTableRowLayout =
    LAYOUT_OF(STATUS_CODE_TABLE_ROW, kStatusCodeTableRowFields);
inline constexpr LAYOUT_FIELD kStatusCodeTableFields[] = {
    LAYOUT_FIELD_OF(STATUS_CODE_TABLE_PROTOCOL, Dword0, LAYOUT_UINT, 4, 1),
    LAYOUT_FIELD_OF(STATUS_CODE_TABLE_PROTOCOL, Dword4, LAYOUT_UINT, 4, 1),
    LAYOUT_ROWS_OF(STATUS_CODE_TABLE_PROTOCOL, Rows, kStatusCodeTableRowLayout, STATUS_CODE_TABLE_ROW_COUNT,
                   nullptr),
};
inline constexpr LAYOUT kStatusCodeTableLayout =
    LAYOUT_OF(STATUS_CODE_TABLE_PROTOCOL, kStatusCodeTableFields);
static_assert(LayoutMatchesBuild(kStatusCodeTableLayout), "STATUS_CODE_TABLE_PROTOCOL: 16 bytes in DXE");

#endif  // CORVANIX_PROTOCOL_STATUS_CODE_TABLE_H_
