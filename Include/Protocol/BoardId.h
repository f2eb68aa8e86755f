// BOARD_ID_PROTOCOL: the board identity derived from three strap tokens.
// Installed by BoardIdDxe for readers outside the package; the
// interface is the record itself. The strap token GUIDs are in
// Guid/TokenSpace.h.

#ifndef CORVANIX_PROTOCOL_BOARD_ID_H_
#define CORVANIX_PROTOCOL_BOARD_ID_H_

#include <Layout.h>
#include <Uefi/BaseTypes.h>

inline constexpr EFI_GUID gBoardIdProtocolGuid = {
    0x13CBDFDA, 0xAE9E, 0x46C2, {0xB3, 0x6F, 0x3D, 0xB3, 0xDC, 0xC9, 0x66, 0x17}};

struct BOARD_ID_PROTOCOL {
  UINT32 BoardId;    // board identity from BOARD_ID_MAP
  UINT8 StrapValue;  // (s2 << 2) | (s1 << 1) | s0, unmasked; 0 when the straps could not be read
};

// One row of BOARD_ID_MAP: packed, 5-byte stride. A row whose BoardId or
// StrapValue is BOARD_ID_MAP_END ends the table.
#pragma pack(push, 1)
struct BOARD_ID_MAP_ENTRY {
  UINT32 BoardId;
  UINT8 StrapValue;
};
#pragma pack(pop)

inline constexpr UINT8 BOARD_ID_MAP_END = 0xFF;

inline constexpr LAYOUT_FIELD kBoardIdFields[] = {
    LAYOUT_FIELD_OF(BOARD_ID_PROTOCOL, BoardId, LAYOUT_UINT, 4, 1),
    LAYOUT_FIELD_OF(BOARD_ID_PROTOCOL, StrapValue, LAYOUT_UINT, 1, 1),
};
// The record as readers see it: BoardId at 0, StrapValue at 4; what the compiler adds after the
// last field is not part of it.
inline constexpr LAYOUT kBoardIdLayout = {"BOARD_ID_PROTOCOL", kBoardIdFields, 2,
                                          offsetof(BOARD_ID_PROTOCOL, StrapValue) + 1};
static_assert(LayoutMatchesBuild(kBoardIdLayout), "BOARD_ID_PROTOCOL: BoardId at 0, StrapValue at 4");

inline constexpr LAYOUT_FIELD kBoardIdMapEntryFields[] = {
    LAYOUT_FIELD_OF(BOARD_ID_MAP_ENTRY, BoardId, LAYOUT_UINT, 4, 1),
    LAYOUT_FIELD_OF(BOARD_ID_MAP_ENTRY, StrapValue, LAYOUT_UINT, 1, 1),
};
inline constexpr LAYOUT kBoardIdMapEntryLayout = LAYOUT_OF(BOARD_ID_MAP_ENTRY, kBoardIdMapEntryFields);
static_assert(LayoutMatchesBuild(kBoardIdMapEntryLayout), "BOARD_ID_MAP_ENTRY is a packed 5-byte row");

#endif  // CORVANIX_PROTOCOL_BOARD_ID_H_
