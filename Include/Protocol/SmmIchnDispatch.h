// EFI_SMM_ICHN_DISPATCH_PROTOCOL (Framework): registers SMM handlers for the
// chipset's miscellaneous SMI sources. Provided by the firmware core in SMM;
// Y2kSmiSmm registers for IchnY2KRollover.

#ifndef CORVANIX_PROTOCOL_SMM_ICHN_DISPATCH_H_
#define CORVANIX_PROTOCOL_SMM_ICHN_DISPATCH_H_

#include <Uefi/BaseTypes.h>

inline constexpr EFI_GUID gEfiSmmIchnDispatchProtocolGuid = {
    0xC50B323E, 0x9075, 0x4F2A, {0xAC, 0x8E, 0xD2, 0x59, 0x6A, 0x10, 0x85, 0xCC}};

// ICHn SMI source numbers (EFI_SMM_ICHN_MISC_TYPE).
enum EFI_SMM_ICHN_MISC_TYPE : UINT32 {
  IchnMch = 0,
  IchnPme = 1,
  IchnRtcAlarm = 2,
  IchnRingIndicate = 3,
  IchnAc97Wake = 4,
  IchnSerialIrq = 5,
  IchnY2KRollover = 6,
  IchnTcoTimeout = 7,
  IchnOsTco = 8,
  IchnNmi = 9,
  IchnIntruderDetect = 10,
  IchnBiosWp = 11,
  IchnMcSmi = 12,
  IchnPmeB0 = 13,
  IchnThrmSts = 14,
  IchnSmBus = 15,
  IchnIntelUsb2 = 16,
  IchnMonSmi7 = 17,
  IchnMonSmi6 = 18,
  IchnMonSmi5 = 19,
  IchnMonSmi4 = 20,
  IchnDevTrap13 = 21,
  IchnDevTrap12 = 22,
  IchnDevTrap11 = 23,
  IchnDevTrap10 = 24,
  IchnDevMon = 25,
  NUM_ICHN_TYPES = 26
};

// Dispatch context: which source a handler is for.
struct EFI_SMM_ICHN_DISPATCH_CONTEXT {
  UINT32 Type;  // an EFI_SMM_ICHN_MISC_TYPE
};

static_assert(sizeof(EFI_SMM_ICHN_DISPATCH_CONTEXT) == 4, "ICHn context: one 32-bit Type");

struct EFI_SMM_ICHN_DISPATCH_PROTOCOL;

// Handler run in SMM when the registered source raises an SMI.
typedef VOID(EFIAPI* EFI_SMM_ICHN_DISPATCH)(EFI_HANDLE DispatchHandle,
                                            EFI_SMM_ICHN_DISPATCH_CONTEXT* DispatchContext);

// Registers DispatchFunction for the source in DispatchContext;
// *DispatchHandle receives the registration.
// EFI_SUCCESS; EFI_UNSUPPORTED (source not supported); EFI_OUT_OF_RESOURCES;
// EFI_INVALID_PARAMETER.
typedef EFI_STATUS(EFIAPI* EFI_SMM_ICHN_REGISTER)(EFI_SMM_ICHN_DISPATCH_PROTOCOL* This,
                                                  EFI_SMM_ICHN_DISPATCH DispatchFunction,
                                                  EFI_SMM_ICHN_DISPATCH_CONTEXT* DispatchContext,
                                                  EFI_HANDLE* DispatchHandle);

// Removes a registration. EFI_SUCCESS; EFI_INVALID_PARAMETER.
typedef EFI_STATUS(EFIAPI* EFI_SMM_ICHN_UNREGISTER)(EFI_SMM_ICHN_DISPATCH_PROTOCOL* This,
                                                    EFI_HANDLE DispatchHandle);

struct EFI_SMM_ICHN_DISPATCH_PROTOCOL {
  EFI_SMM_ICHN_REGISTER Register;
  EFI_SMM_ICHN_UNREGISTER UnRegister;
};

static_assert(offsetof(EFI_SMM_ICHN_DISPATCH_PROTOCOL, Register) == 0 &&
                  offsetof(EFI_SMM_ICHN_DISPATCH_PROTOCOL, UnRegister) == sizeof(VOID*),
              "EFI_SMM_ICHN_DISPATCH_PROTOCOL: Register first");

#endif  // CORVANIX_PROTOCOL_SMM_ICHN_DISPATCH_H_
