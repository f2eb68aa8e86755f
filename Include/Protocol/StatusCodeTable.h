// STATUS_CODE_TABLE_PROTOCOL: two words and a pointer to 23 constant rows of
// status codes, installed by StatusCodeTableDxe for readers
// outside the package. The last row has Code 0.

#ifndef CORVANIX_PROTOCOL_STATUS_CODE_TABLE_H_
#define CORVANIX_PROTOCOL_STATUS_CODE_TABLE_H_

#include <Uefi/UefiBaseTypes.h>

inline constexpr EFI_GUID gStatusCodeTableProtocolGuid = {
    0xFB84E66F, 0xF324, 0x4702, {0xAA, 0x9B, 0x23, 0x28, 0xBF, 0xBA, 0xE4, 0x88}};

inline constexpr UINTN STATUS_CODE_TABLE_ROW_COUNT = 23;

struct STATUS_CODE_TABLE_ROW {
  UINT32 Code;  // PI status-code value, or 0 in the last row
  UINT8 FirstValue;
  UINT8 SecondValue;
  UINT8 Reserved[2];  // zero
};

static_assert(sizeof(STATUS_CODE_TABLE_ROW) == 8 && offsetof(STATUS_CODE_TABLE_ROW, FirstValue) == 4 &&
                  offsetof(STATUS_CODE_TABLE_ROW, SecondValue) == 5,
              "STATUS_CODE_TABLE_ROW: 8 bytes");

struct STATUS_CODE_TABLE_PROTOCOL {
  UINT32 Dword0;  // 1
  UINT32 Dword4;  // 0
  CONST STATUS_CODE_TABLE_ROW* Rows;
};

static_assert(offsetof(STATUS_CODE_TABLE_PROTOCOL, Rows) == 8 &&
                  sizeof(STATUS_CODE_TABLE_PROTOCOL) == 8 + sizeof(VOID*),
              "STATUS_CODE_TABLE_PROTOCOL: 16 bytes in DXE");

#endif  // CORVANIX_PROTOCOL_STATUS_CODE_TABLE_H_
