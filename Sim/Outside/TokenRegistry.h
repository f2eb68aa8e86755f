// TOKEN_REGISTRY_PROTOCOL, the outside registry of setting tokens in DXE, as far as the package
// uses it: slot 0 GetGuidToken (TokenGuid, Size, Buffer), slot 2 RegisterTokenHandlers (Record);
// slot 1 answers EFI_UNSUPPORTED. Slot 3 is the registry's own: the registered record, or 0.
//
// RegisterTokenHandlers keeps the record's address (the record stays valid; a later
// registration replaces it). GetGuidToken serves the three board-identity strap tokens: it calls
// the registered read handler with a parameter byte holding that strap's GPIO token number (the
// board's wiring, `gpio.strapN`), the caller's Size and Buffer, and returns the handler's status.
// Before any registration it answers EFI_NOT_READY; for another GUID EFI_NOT_FOUND; for a NULL
// GUID, record or buffer EFI_INVALID_PARAMETER. With `outside.token_registry=fail:0xS` every
// function answers S.
#pragma once

#include "Core/Machine.h"
#include "Outside/OutsideContext.h"

namespace corvanix {

class DxeCore;

void InstallTokenRegistry(OutsideContext context, DxeCore& core);

// The TOKEN_HANDLER_RECORD registered with the installed registry, or 0.
Addr RegisteredTokenHandlerRecord(DxeCore& core);

}  // namespace corvanix
