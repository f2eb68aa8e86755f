// BOUNDS_TABLE_PROTOCOL: a pointer to five constant 24-byte rows, installed by BoundsTableDxe for readers
// outside the package. The interface carries no row count.

#ifndef CORVANIX_PROTOCOL_BOUNDS_TABLE_H_
#define CORVANIX_PROTOCOL_BOUNDS_TABLE_H_

#include <Uefi/UefiBaseTypes.h>

inline constexpr EFI_GUID gBoundsTableProtocolGuid = {
    0x1D58E9FD, 0xBA80, 0x4A47, {0x81, 0x90, 0x08, 0xAE, 0x9B, 0xB8, 0xA0, 0xED}};

inline constexpr UINTN BOUNDS_TABLE_ROW_COUNT = 5;

struct BOUNDS_TABLE_ROW {
  UINT32 Id;
  UINT32 Flag;
  alignas(8) UINT64 FirstValue;
  alignas(8) UINT64 SecondValue;
};

static_assert(sizeof(BOUNDS_TABLE_ROW) == 24 && offsetof(BOUNDS_TABLE_ROW, Flag) == 4 &&
                  offsetof(BOUNDS_TABLE_ROW, FirstValue) == 8 &&
                  offsetof(BOUNDS_TABLE_ROW, SecondValue) == 16,
              "BOUNDS_TABLE_ROW: 24 bytes");

struct BOUNDS_TABLE_PROTOCOL {
  CONST BOUNDS_TABLE_ROW* Rows;  // BOUNDS_TABLE_ROW_COUNT rows
};

static_assert(sizeof(BOUNDS_TABLE_PROTOCOL) == sizeof(VOID*), "BOUNDS_TABLE_PROTOCOL: one pointer");

#endif  // CORVANIX_PROTOCOL_BOUNDS_TABLE_H_
