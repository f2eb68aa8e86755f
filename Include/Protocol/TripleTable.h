// TRIPLE_TABLE_PROTOCOL: three count/pointer pairs over constant 16-byte
// rows, installed by TripleTableDxe for readers outside the
// package.

#ifndef CORVANIX_PROTOCOL_TRIPLE_TABLE_H_
#define CORVANIX_PROTOCOL_TRIPLE_TABLE_H_

#include <Uefi/UefiBaseTypes.h>

inline constexpr EFI_GUID gTripleTableProtocolGuid = {
    0x0EF54910, 0x840F, 0x4A2D, {0x95, 0xAB, 0x71, 0x0E, 0x0E, 0x01, 0x53, 0x35}};

struct TRIPLE_TABLE_ROW {
  UINT32 Values[4];
};

static_assert(sizeof(TRIPLE_TABLE_ROW) == 16, "TRIPLE_TABLE_ROW: 16 bytes");

struct TRIPLE_TABLE_PAIR {
  UINTN Count;  // rows at Rows
  CONST TRIPLE_TABLE_ROW* Rows;
};

struct TRIPLE_TABLE_PROTOCOL {
  TRIPLE_TABLE_PAIR Pairs[3];  // counts 2, 1, 3
};

static_assert(sizeof(TRIPLE_TABLE_PAIR) == 2 * sizeof(VOID*) &&
                  offsetof(TRIPLE_TABLE_PAIR, Rows) == sizeof(VOID*) &&
                  sizeof(TRIPLE_TABLE_PROTOCOL) == 6 * sizeof(VOID*),
              "TRIPLE_TABLE_PROTOCOL: 48 bytes in DXE");

#endif  // CORVANIX_PROTOCOL_TRIPLE_TABLE_H_
