// The EC route of the OVMF run: EcRegisterRecorderDxe installs an EC_REGISTER_PROTOCOL whose
// WriteRegister reaches no EC (the QEMU machine has none) but records each write, in call order,
// in this log; its first slot, which the package never uses, points to the log so the loader
// application can print it.

#ifndef CORVANIX_OVMF_EC_WRITE_LOG_H_
#define CORVANIX_OVMF_EC_WRITE_LOG_H_

#include <Uefi/BaseTypes.h>

inline constexpr UINT32 EC_WRITE_LOG_CAPACITY = 256;

struct EC_WRITE_RECORD {
  UINT32 Register;  // as passed: up to 16 bits are meaningful
  UINT32 Value;     // the low byte of the value argument
  UINT64 Caller;    // where WriteRegister returns to: tells which driver wrote
};

struct EC_WRITE_LOG {
  UINT32 Count;  // writes recorded in Writes
  UINT32 Lost;   // writes that came after the log was full (reported, never dropped silently)
  EC_WRITE_RECORD Writes[EC_WRITE_LOG_CAPACITY];
};

static_assert(sizeof(EC_WRITE_RECORD) == 16 && sizeof(EC_WRITE_LOG) == 8 + 16 * EC_WRITE_LOG_CAPACITY,
              "EC_WRITE_LOG: two counters and 16-byte records");

#endif  // CORVANIX_OVMF_EC_WRITE_LOG_H_
