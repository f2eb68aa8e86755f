// TokenMapDxe: publishes TOKEN_MAP_PROTOCOL, where the setting tokens of gPlatformTokenSpaceGuid
// live in the firmware variables, with the default images of those variables.
//
// The contents are the constant block and key map of TokenMapData.h. The entry only fills the
// interface record: the table pointers follow from the counts in the block's header and the row
// sizes, because readers walk the block the same way.

#include <ModuleEntry.h>
#include <Protocol/TokenMap.h>
#include <TokenMapData.h>
#include <Uefi/SystemTable.h>

#include "DxeSupportLib.h"

namespace {

// Module data, zero until the entry fills it.
TOKEN_MAP_PROTOCOL mTokenMap;

// Fills mTokenMap from the block's header: each table starts right after the previous one.
VOID FillTokenMapPointers(CONST TOKEN_MAP_HEADER* Header) {
  CONST UINT8* Next = reinterpret_cast<CONST UINT8*>(Header) + sizeof(TOKEN_MAP_HEADER);
  mTokenMap.Header = Header;
  mTokenMap.Variables = reinterpret_cast<CONST TOKEN_MAP_VARIABLE*>(Next);
  Next += Header->VariableCount * sizeof(TOKEN_MAP_VARIABLE);
  mTokenMap.Locations = reinterpret_cast<CONST TOKEN_LOCATION*>(Next);
  Next += Header->LocationCount * sizeof(TOKEN_LOCATION);
  mTokenMap.TokenSpaces = reinterpret_cast<CONST TOKEN_SPACE_ENTRY*>(Next);
  Next += Header->TokenSpaceCount * sizeof(TOKEN_SPACE_ENTRY);
  mTokenMap.Tokens = reinterpret_cast<CONST TOKEN_ENTRY*>(Next);
  Next += Header->TokenCount * sizeof(TOKEN_ENTRY);
  mTokenMap.Images = reinterpret_cast<CONST VARIABLE_IMAGE_ENTRY*>(Next);
  Next += Header->ImageCount * sizeof(VARIABLE_IMAGE_ENTRY);
  mTokenMap.Guids = reinterpret_cast<CONST EFI_GUID*>(Next);
  Next += Header->GuidCount * sizeof(EFI_GUID);
  mTokenMap.LocationIndex = reinterpret_cast<CONST UINT16*>(Next);
  Next += Header->LocationCount * sizeof(UINT16);
  mTokenMap.Names = reinterpret_cast<CONST CHAR16*>(Next);
  Next += Header->NameTableLength * sizeof(CHAR16);
  mTokenMap.ImageData = Next;
  mTokenMap.KeyMap = kTokenMapKeyPairs;
}

}  // namespace

// Returns the status of InstallProtocolInterface: EFI_SUCCESS when the map is published on a
// new handle, else the firmware's error (nothing is undone).
MODULE_ENTRY EFI_STATUS EFIAPI ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_HANDLE Handle = nullptr;
  DxeLibInit(ImageHandle, SystemTable);
  FillTokenMapPointers(reinterpret_cast<CONST TOKEN_MAP_HEADER*>(kTokenMapBlock.Bytes));
  return gBootServices->InstallProtocolInterface(&Handle, &gTokenMapProtocolGuid, EFI_NATIVE_INTERFACE,
                                                 &mTokenMap);
}
