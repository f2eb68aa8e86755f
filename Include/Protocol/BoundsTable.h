// BOUNDS_TABLE_PROTOCOL: a pointer to five constant 24-byte rows, installed by BoundsTableDxe for readers
// outside the package. The interface carries no row count.

#ifndef CORVANIX_PROTOCOL_BOUNDS_TABLE_H_
#define CORVANIX_PROTOCOL_BOUNDS_TABLE_H_

#include <Layout.h>
#include <Uefi/BaseTypes.h>

// Describes a constant row table twice, as structs for readers and as layout records that the
// closing static_assert compares with the build, so a changed field has to be changed in both.
inline constexpr EFI_GUID gBoundsTableProtocolGuid = {
    0x1D58E9FD, 0xBA80, 0x4A47, {0x81, 0x90, 0x08, 0xAE, 0x9B, 0xB8, 0xA0, 0xED}};

// Bounds any index into Rows, 0 to 4, and must change together with the installed table.
inline constexpr UINTN BOUNDS_TABLE_ROW_COUNT = 5;

struct BOUNDS_TABLE_ROW {
  UINT32 Id;
  UINT32 Flag;
  // Id and Flag fill bytes 0 to 7, so the values sit at 8 and 16; alignas(8) keeps rows 8-byte
  // aligned even where UINT64 needs only 4.
  alignas(8) UINT64 FirstValue;
  alignas(8) UINT64 SecondValue;
};

struct BOUNDS_TABLE_PROTOCOL {
  CONST BOUNDS_TABLE_ROW* Rows;  // BOUNDS_TABLE_ROW_COUNT rows
};

inline constexpr LAYOUT_FIELD kBoundsTableRowFields[] = {
    LAYOUT_FIELD_OF(BOUNDS_TABLE_ROW, Id, LAYOUT_UINT, 4, 1),
    LAYOUT_FIELD_OF(BOUNDS_TABLE_ROW, Flag, LAYOUT_UINT, 4, 1),
    LAYOUT_FIELD_OF(BOUNDS_TABLE_ROW, FirstValue, LAYOUT_UINT, 8, 1),
    LAYOUT_FIELD_OF(BOUNDS_TABLE_ROW, SecondValue, LAYOUT_UINT, 8, 1),
};
inline constexpr LAYOUT kBoundsTableRowLayout = LAYOUT_OF(BOUNDS_TABLE_ROW, kBoundsTableRowFields);
// The count is given as a constant with a null name because no interface field holds it.
inline constexpr LAYOUT_FIELD kBoundsTableFields[] = {
    LAYOUT_ROWS_OF(BOUNDS_TABLE_PROTOCOL, Rows, kBoundsTableRowLayout, BOUNDS_TABLE_ROW_COUNT, nullptr),
};
inline constexpr LAYOUT kBoundsTableLayout = LAYOUT_OF(BOUNDS_TABLE_PROTOCOL, kBoundsTableFields);
static_assert(LayoutMatchesBuild(kBoundsTableLayout), "BOUNDS_TABLE_PROTOCOL: one pointer to 24-byte rows");

#endif  // CORVANIX_PROTOCOL_BOUNDS_TABLE_H_
