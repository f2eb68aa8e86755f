// Byte, word and dword port access with the processor's own IN and OUT instructions.
//
// In the images these are the instructions themselves. In the host builds each access goes to
// the board model through a hook that the simulator's module loader installs.
#pragma once

#include <Uefi/BaseTypes.h>

// In the 32-bit images a port write takes the port and the value in registers (EAX, EDX), not
// in stack slots: it costs the module a call and a return, and no argument pushed, read back and
// popped. The functions are the module's own, linked into it; no other code calls them. A read
// keeps its stack slot: the load of the port from it gives the emulator the exact instruction
// address before the IN, which the diagnosis of a polled port names.
#if defined(__i386__) && defined(_WIN32)
#define PORT_IO_CALL __attribute__((regparm(2)))
#else
#define PORT_IO_CALL
#endif

UINT8 IoRead8(UINT16 Port);
UINT16 IoRead16(UINT16 Port);
UINT32 IoRead32(UINT16 Port);
VOID PORT_IO_CALL IoWrite8(UINT16 Port, UINT8 Value);
VOID PORT_IO_CALL IoWrite16(UINT16 Port, UINT16 Value);
VOID PORT_IO_CALL IoWrite32(UINT16 Port, UINT32 Value);
