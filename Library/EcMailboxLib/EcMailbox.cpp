#include "EcMailbox.h"

#include <PortIoLib.h>

UINT16 SioReadLdnBase(UINT8 Ldn) {
  IoWrite8(SIO_CONFIG_INDEX_PORT, SIO_CONFIG_ENTER);
  IoWrite8(SIO_CONFIG_INDEX_PORT, SIO_LDN_SELECT_REG);
  IoWrite8(SIO_CONFIG_DATA_PORT, Ldn);
  IoWrite8(SIO_CONFIG_INDEX_PORT, SIO_BASE_HIGH_REG);
  UINT8 High = IoRead8(SIO_CONFIG_DATA_PORT);
  IoWrite8(SIO_CONFIG_INDEX_PORT, SIO_BASE_LOW_REG);
  UINT8 Low = IoRead8(SIO_CONFIG_DATA_PORT);
  IoWrite8(SIO_CONFIG_INDEX_PORT, SIO_CONFIG_EXIT);
  return (UINT16)(((UINT16)High << 8) | Low);
}

UINT16 EcMailboxBase(VOID) { return SioReadLdnBase(EC_LOGICAL_DEVICE); }

namespace {

// One access to a mailbox port, each after its own base lookup. The offsets wrap in 16 bits
// like the port address on the bus.
UINT8 MailboxRead(UINT16 Offset) { return IoRead8((UINT16)(EcMailboxBase() + Offset)); }

VOID MailboxWrite(UINT16 Offset, UINT8 Value) { IoWrite8((UINT16)(EcMailboxBase() + Offset), Value); }

// The two address bytes of a request, high first; the low byte completes the request.
VOID SendAddress(UINT16 Register) {
  MailboxWrite(EC_ADDR_HIGH_OFFSET, (UINT8)(Register >> 8));
  MailboxWrite(EC_ADDR_LOW_OFFSET, (UINT8)(Register & 0xFF));
}

}  // namespace

BOOLEAN EcStatusActive(VOID) { return MailboxRead(EC_STATUS_OFFSET) != 0 ? TRUE : FALSE; }

VOID EcIoDelay(VOID) {
  UINT8 Value = IoRead8(POST_CODE_PORT);
  IoWrite8(POST_CODE_PORT, Value);
}

VOID EcDrain(VOID) {
  while (EcStatusActive()) {
    (VOID) MailboxRead(EC_DATA_OFFSET);
    EcIoDelay();
  }
}

EFI_STATUS EcWriteRegister(UINT16 Register, UINT8 Value) {
  EcDrain();
  // The status is tested before the first send; every zero reading sends the whole request again.
  while (!EcStatusActive()) {
    MailboxWrite(EC_DATA_OFFSET, Value);
    SendAddress(Register);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EcReadRegister(UINT16 Register, UINT8* Value) {
  EcDrain();
  // The address goes out at least once, and again after every zero status reading.
  do {
    SendAddress(Register);
  } while (!EcStatusActive());
  // At least one data byte is read; the last one read before the status drops to zero is kept.
  do {
    *Value = MailboxRead(EC_DATA_OFFSET);
  } while (EcStatusActive());
  return EFI_SUCCESS;
}
