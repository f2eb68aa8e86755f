// Byte, word and dword port access with the processor's own IN and OUT instructions.
//
// In the images these are the instructions themselves. In the host builds each access goes to
// the board model through a hook that the simulator's module loader installs.
#pragma once

#include <Uefi/BaseTypes.h>

UINT8 IoRead8(UINT16 Port);
UINT16 IoRead16(UINT16 Port);
UINT32 IoRead32(UINT16 Port);
VOID IoWrite8(UINT16 Port, UINT8 Value);
VOID IoWrite16(UINT16 Port, UINT16 Value);
VOID IoWrite32(UINT16 Port, UINT32 Value);
