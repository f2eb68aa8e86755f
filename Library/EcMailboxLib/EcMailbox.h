// EC mailbox transport: reads and writes single registers of the embedded controller that
// answers behind Super I/O logical device 0x0A.
//
// Every access is one byte wide and goes through the processor's own port instructions
// (PortIoLib). The transport keeps no state and no writable data: it runs in place from flash.
// Each access to a mailbox port is preceded by its own lookup of the mailbox base through the
// Super I/O configuration ports, so nothing is ever cached. No poll has a time-out: a mailbox
// that never answers keeps the caller waiting.
#pragma once

#include <Uefi/BaseTypes.h>

// Super I/O configuration ports and registers.
inline constexpr UINT16 SIO_CONFIG_INDEX_PORT = 0x2E;
inline constexpr UINT16 SIO_CONFIG_DATA_PORT = 0x2F;
inline constexpr UINT8 SIO_CONFIG_ENTER = 0x55;    // to the index port: enter configuration mode
inline constexpr UINT8 SIO_CONFIG_EXIT = 0xAA;     // to the index port: leave configuration mode
inline constexpr UINT8 SIO_LDN_SELECT_REG = 0x07;  // selects the logical device
inline constexpr UINT8 SIO_BASE_HIGH_REG = 0x60;   // I/O base, bits 15-8
inline constexpr UINT8 SIO_BASE_LOW_REG = 0x61;    // I/O base, bits 7-0

// The logical device behind which the EC mailbox lies.
inline constexpr UINT8 EC_LOGICAL_DEVICE = 0x0A;

// Mailbox ports, as offsets from the logical device's I/O base.
inline constexpr UINT16 EC_ADDR_HIGH_OFFSET = 0x66;  // write: register address bits 15-8
inline constexpr UINT16 EC_ADDR_LOW_OFFSET = 0x67;   // write: bits 7-0, the last byte of a request
inline constexpr UINT16 EC_DATA_OFFSET = 0x69;       // read/write: the data byte
inline constexpr UINT16 EC_STATUS_OFFSET = 0x6A;     // read: zero (idle) or nonzero (answer pending)

// Read and written back by the delay step only.
inline constexpr UINT16 POST_CODE_PORT = 0x80;

// The I/O base programmed into logical device Ldn: enters configuration mode, selects the device,
// reads registers 0x60 and 0x61 and leaves configuration mode (eight accesses). The value is
// used as it reads, 0x0000 and 0xFFFF included.
// In the 32-bit images the functions that take arguments take them in registers (EAX, EDX,
// ECX), not stack slots, as the port writes do (PortIoLib.h): a mailbox request makes a few
// hundred calls while it polls, and every slot pushed, read back and popped is a stack access.
// Only the module's own code calls them.
#if defined(__i386__) && defined(_WIN32)
#define EC_MAILBOX_CALL __attribute__((regparm(3)))
#else
#define EC_MAILBOX_CALL
#endif

UINT16 EC_MAILBOX_CALL SioReadLdnBase(UINT8 Ldn);

// The I/O base of the EC mailbox (logical device 0x0A).
UINT16 EcMailboxBase(VOID);

// TRUE when the status byte is nonzero (any bit).
BOOLEAN EcStatusActive(VOID);

// One short I/O delay: reads port 0x80 and writes the byte back.
VOID EcIoDelay(VOID);

// Reads and discards data bytes, with a delay after each, until the status byte reads zero.
VOID EcDrain(VOID);

// Reads EC register Register into *Value. Always EFI_SUCCESS.
EFI_STATUS EC_MAILBOX_CALL EcReadRegister(UINT16 Register, UINT8* Value);

// Writes Value to EC register Register. Always EFI_SUCCESS.
EFI_STATUS EC_MAILBOX_CALL EcWriteRegister(UINT16 Register, UINT8 Value);
