// EFI_SMM_BASE_PROTOCOL (Framework SMM CIS): loads images into SMRAM and
// tells code whether it runs in SMM. Provided by the firmware core; used by
// Y2kSmiSmm, which calls Register, InSmm and GetSmstLocation.
// The other members are untyped slots.

#ifndef CORVANIX_PROTOCOL_SMM_BASE_H_
#define CORVANIX_PROTOCOL_SMM_BASE_H_

#include <Uefi/SystemTable.h>

inline constexpr EFI_GUID gEfiSmmBaseProtocolGuid = {
    0x1390954D, 0xDA95, 0x4227, {0x93, 0x28, 0x72, 0x82, 0xC2, 0x17, 0xDA, 0xA8}};

struct EFI_SMM_BASE_PROTOCOL;
struct EFI_SMM_SYSTEM_TABLE;  // opaque to the package

// Loads the image at FilePath (or SourceBuffer/SourceSize when given) into
// SMRAM and runs its entry point there; *ImageHandle receives its handle.
// EFI_SUCCESS; EFI_OUT_OF_RESOURCES (no SMRAM); EFI_UNSUPPORTED
// (LegacyIA32Binary, or not loadable); EFI_INVALID_PARAMETER.
typedef EFI_STATUS(EFIAPI* EFI_SMM_REGISTER_HANDLER)(EFI_SMM_BASE_PROTOCOL* This,
                                                     EFI_DEVICE_PATH_PROTOCOL* FilePath, VOID* SourceBuffer,
                                                     UINTN SourceSize, EFI_HANDLE* ImageHandle,
                                                     BOOLEAN LegacyIA32Binary);

// Sets *InSmm to TRUE when called from SMM. EFI_SUCCESS;
// EFI_INVALID_PARAMETER (InSmm NULL).
typedef EFI_STATUS(EFIAPI* EFI_SMM_INSIDE_OUT)(EFI_SMM_BASE_PROTOCOL* This, BOOLEAN* InSmm);

// Returns the SMM system table; valid in SMM only. EFI_SUCCESS;
// EFI_INVALID_PARAMETER; EFI_UNSUPPORTED (not in SMM).
typedef EFI_STATUS(EFIAPI* EFI_SMM_GET_SMST_LOCATION)(EFI_SMM_BASE_PROTOCOL* This,
                                                      EFI_SMM_SYSTEM_TABLE** Smst);

struct EFI_SMM_BASE_PROTOCOL {
  EFI_SMM_REGISTER_HANDLER Register;          // 1st
  VOID* UnRegister;                           // 2nd (unused)
  VOID* Communicate;                          // 3rd (unused)
  VOID* RegisterCallback;                     // 4th (unused)
  EFI_SMM_INSIDE_OUT InSmm;                   // 5th
  VOID* SmmAllocatePool;                      // 6th (unused)
  VOID* SmmFreePool;                          // 7th (unused)
  EFI_SMM_GET_SMST_LOCATION GetSmstLocation;  // 8th
};

static_assert(offsetof(EFI_SMM_BASE_PROTOCOL, Register) == 0 &&
                  offsetof(EFI_SMM_BASE_PROTOCOL, InSmm) == 4 * sizeof(VOID*) &&
                  offsetof(EFI_SMM_BASE_PROTOCOL, GetSmstLocation) == 7 * sizeof(VOID*) &&
                  sizeof(EFI_SMM_BASE_PROTOCOL) == 8 * sizeof(VOID*),
              "EFI_SMM_BASE_PROTOCOL: Register 1st, InSmm 5th, GetSmstLocation 8th");

#endif  // CORVANIX_PROTOCOL_SMM_BASE_H_
