// TRIPLE_TABLE_PROTOCOL: three count/pointer pairs over constant 16-byte
// rows, installed by TripleTableDxe for readers outside the
// package.

#ifndef CORVANIX_PROTOCOL_TRIPLE_TABLE_H_
#define CORVANIX_PROTOCOL_TRIPLE_TABLE_H_

#include <Layout.h>
#include <Uefi/BaseTypes.h>

// Describes three separately counted tables of four-word rows, with layout constants built up from
// row to pair to protocol so that a static_assert can hold the structs to them.
inline constexpr EFI_GUID gTripleTableProtocolGuid = {
    0x0EF54910, 0x840F, 0x4A2D, {0x95, 0xAB, 0x71, 0x0E, 0x0E, 0x01, 0x53, 0x35}};

struct TRIPLE_TABLE_ROW {
  UINT32 Values[4];
};

struct TRIPLE_TABLE_PAIR {
  UINTN Count;  // rows at Rows
  CONST TRIPLE_TABLE_ROW* Rows;
};

struct TRIPLE_TABLE_PROTOCOL {
  TRIPLE_TABLE_PAIR Pairs[3];  // counts 2, 1, 3
};

inline constexpr LAYOUT_FIELD kTripleTableRowFields[] = {
    LAYOUT_FIELD_OF(TRIPLE_TABLE_ROW, Values, LAYOUT_UINT, 4, 4),
};
inline constexpr LAYOUT kTripleTableRowLayout = LAYOUT_OF(TRIPLE_TABLE_ROW, kTripleTableRowFields);
// Count is a UINTN, whose width follows the build, so its size is given as 0. Rows takes its
// length from the Count beside it: counts 2, 1 and 3 mean 32, 16 and 48 bytes of rows.
inline constexpr LAYOUT_FIELD kTripleTablePairFields[] = {
    LAYOUT_FIELD_OF(TRIPLE_TABLE_PAIR, Count, LAYOUT_UINT, 0, 1),
    LAYOUT_ROWS_OF(TRIPLE_TABLE_PAIR, Rows, kTripleTableRowLayout, 0, "Count"),
};
inline constexpr LAYOUT kTripleTablePairLayout = LAYOUT_OF(TRIPLE_TABLE_PAIR, kTripleTablePairFields);
inline constexpr LAYOUT_FIELD kTripleTableFields[] = {
    LAYOUT_STRUCT_OF(TRIPLE_TABLE_PROTOCOL, Pairs, kTripleTablePairLayout, 3),
};
inline constexpr LAYOUT kTripleTableLayout = LAYOUT_OF(TRIPLE_TABLE_PROTOCOL, kTripleTableFields);
// Each pair is an 8-byte count and an 8-byte pointer, so 3 * 16 = 48.
static_assert(LayoutMatchesBuild(kTripleTableLayout), "TRIPLE_TABLE_PROTOCOL: 48 bytes in DXE");

#endif  // CORVANIX_PROTOCOL_TRIPLE_TABLE_H_
