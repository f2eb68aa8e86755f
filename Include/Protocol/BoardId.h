// BOARD_ID_PROTOCOL: the board identity derived from three strap tokens.
// Installed by BoardIdDxe for readers outside the package; the
// interface is the record itself. The strap token GUIDs are in
// Guid/TokenSpace.h.

#ifndef CORVANIX_PROTOCOL_BOARD_ID_H_
#define CORVANIX_PROTOCOL_BOARD_ID_H_

#include <Uefi/UefiBaseTypes.h>

inline constexpr EFI_GUID gBoardIdProtocolGuid = {
    0x13CBDFDA, 0xAE9E, 0x46C2, {0xB3, 0x6F, 0x3D, 0xB3, 0xDC, 0xC9, 0x66, 0x17}};

struct BOARD_ID_PROTOCOL {
  UINT32 BoardId;    // board identity from BOARD_ID_MAP
  UINT8 StrapValue;  // (s2 << 2) | (s1 << 1) | s0, unmasked; 0 when the straps could not be read
};

static_assert(offsetof(BOARD_ID_PROTOCOL, BoardId) == 0 && offsetof(BOARD_ID_PROTOCOL, StrapValue) == 4,
              "BOARD_ID_PROTOCOL: BoardId at 0, StrapValue at 4");

// One row of BOARD_ID_MAP: packed, 5-byte stride. A row whose BoardId or
// StrapValue is BOARD_ID_MAP_END ends the table.
#pragma pack(push, 1)
struct BOARD_ID_MAP_ENTRY {
  UINT32 BoardId;
  UINT8 StrapValue;
};
#pragma pack(pop)

static_assert(sizeof(BOARD_ID_MAP_ENTRY) == 5 && offsetof(BOARD_ID_MAP_ENTRY, StrapValue) == 4,
              "BOARD_ID_MAP_ENTRY is a packed 5-byte row");

inline constexpr UINT8 BOARD_ID_MAP_END = 0xFF;

#endif  // CORVANIX_PROTOCOL_BOARD_ID_H_
