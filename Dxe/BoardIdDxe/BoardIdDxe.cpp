// BoardIdDxe: reads the three board-identity strap tokens through the outside
// TOKEN_REGISTRY_PROTOCOL, maps the strap value to a board identity and publishes both in
// BOARD_ID_PROTOCOL, also when the straps could not be read.

#include <Guid/TokenSpace.h>
#include <ModuleEntry.h>
#include <Protocol/BoardId.h>
#include <Protocol/TokenRegistry.h>
#include <Uefi/SystemTable.h>

#include "DxeSupportLib.h"

namespace {

struct STRAP_TOKEN {
  CONST EFI_GUID* Token;
  UINT8 Bit;  // its bit in the strap value
};

// Read in this order.
CONST STRAP_TOKEN kStrapTokens[] = {
    {&gBoardIdStrap2TokenGuid, 2},
    {&gBoardIdStrap1TokenGuid, 1},
    {&gBoardIdStrap0TokenGuid, 0},
};

constexpr UINT8 kStrapTokenSize = 1;

// Strap value -> board identity, in packed 5-byte rows up to the end row. A strap value with no
// row of its own gets the identity of the last row before the end.
CONST BOARD_ID_MAP_ENTRY kBoardIdMap[] = {
    {5, 0},
    {4, 1},
    {6, 6},
    {BOARD_ID_MAP_END, BOARD_ID_MAP_END},
};
static_assert(sizeof(kBoardIdMap) == 4 * 5, "BOARD_ID_MAP: four packed 5-byte rows");

// The interface record: zero until detection writes it.
BOARD_ID_PROTOCOL mBoardId = {};
CONST TOKEN_REGISTRY_PROTOCOL* mTokenRegistry = nullptr;

bool IsEndRow(CONST BOARD_ID_MAP_ENTRY* Row) {
  return Row->BoardId == BOARD_ID_MAP_END || Row->StrapValue == BOARD_ID_MAP_END;
}

// Reads the straps into *StrapValue, unmasked ((s2 << 2) | (s1 << 1) | s0 in 8 bits). One
// buffer, starting at 1, serves all three reads. *StrapValue is written only when all three
// succeed. Returns the status of the third read; the error of LocateProtocol (EFI_NOT_FOUND as
// well for a NULL interface) or of the first read that fails.
EFI_STATUS ReadBoardStraps(UINT8* StrapValue) {
  UINT8 Buffer = 1;
  VOID* Interface = nullptr;
  EFI_STATUS Status = gBootServices->LocateProtocol(&gTokenRegistryProtocolGuid, nullptr, &Interface);
  if (EFI_ERROR(Status)) return Status;
  if (Interface == nullptr) return EFI_NOT_FOUND;
  mTokenRegistry = static_cast<CONST TOKEN_REGISTRY_PROTOCOL*>(Interface);
  UINT8 Value = 0;
  for (CONST STRAP_TOKEN& Strap : kStrapTokens) {
    Status = mTokenRegistry->GetGuidToken(Strap.Token, kStrapTokenSize, &Buffer);
    if (EFI_ERROR(Status)) return Status;
    Value = static_cast<UINT8>(Value | (Buffer << Strap.Bit));
  }
  *StrapValue = Value;
  return Status;
}

// The identity of the first row whose strap value matches, else of the last row before the end.
UINT32 BoardIdFor(UINT8 StrapValue) {
  CONST BOARD_ID_MAP_ENTRY* Row = kBoardIdMap;
  UINT32 BoardId = Row->BoardId;
  while (Row->StrapValue != StrapValue) {
    ++Row;
    if (IsEndRow(Row)) break;
    BoardId = Row->BoardId;
  }
  return BoardId;
}

// Fills mBoardId. Returns the status of the strap reading (see ReadBoardStraps).
EFI_STATUS DetectBoardId() {
  EFI_STATUS Status = ReadBoardStraps(&mBoardId.StrapValue);
  mBoardId.BoardId = BoardIdFor(mBoardId.StrapValue);
  return Status;
}

}  // namespace

// The status of InstallProtocolInterface; how the strap reading went is not reported.
MODULE_ENTRY EFI_STATUS EFIAPI ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_HANDLE Handle = nullptr;
  (VOID) DxeLibInit(ImageHandle, SystemTable);
  (VOID) DetectBoardId();
  return gBootServices->InstallProtocolInterface(&Handle, &gBoardIdProtocolGuid, EFI_NATIVE_INTERFACE,
                                                 &mBoardId);
}
