// PolicyUpdatePei: fills three bytes of the record behind the outside PLATFORM_POLICY_PPI from
// setting token 1631 and two board inputs. When the policy PPI is not there yet, the update waits
// for it in a notification.

#include <Guid/TokenSpace.h>
#include <ModuleEntry.h>
#include <Ppi/PlatformPolicy.h>
#include <Ppi/TokenStore.h>
#include <Uefi/PeiServices.h>

namespace {

// Board inputs, one bit each of a byte read through the CPU I/O PPI.
constexpr UINT64 kBoardInputAPort = 0x053A;  // input A: bit 1
constexpr UINT64 kBoardInputBPort = 0x050C;  // input B: bit 1
constexpr UINT8 kBoardInputMask = 0x02;

// Values written into the policy record.
constexpr UINT8 kPolicyConstant = 2;         // offset 6, always
constexpr UINT8 kBoardInputSelected = 3;     // offset 7 when A is 1 and B is 0
constexpr UINT8 kBoardInputNotSelected = 0;  // offset 7 otherwise

// The record pointer is a 32-bit little-endian field at an odd offset of the PPI structure; read
// it byte by byte so that no unaligned wide load is needed.
UINT8* PolicyRecord(CONST VOID* PolicyPpi) {
  CONST UINT8* Field = static_cast<CONST UINT8*>(PolicyPpi) + PLATFORM_POLICY_RECORD_POINTER_OFFSET;
  UINT32 Address =
      (UINT32)Field[0] | ((UINT32)Field[1] << 8) | ((UINT32)Field[2] << 16) | ((UINT32)Field[3] << 24);
  return reinterpret_cast<UINT8*>((UINTN)Address);
}

// One byte store of the record, never merged with its neighbours: the record belongs to the
// policy provider and only these three bytes are ours to write.
VOID WriteRecordByte(UINT8* Record, UINTN Offset, UINT8 Value) {
  *(volatile UINT8*)(Record + Offset) = Value;
}

// Token 1631, nonzero or not. A missing token store or any GetToken status but EFI_SUCCESS counts
// as 0.
BOOLEAN PolicySettingIsSet(CONST EFI_PEI_SERVICES** PeiServices) {
  UINT8 Value = 0;
  UINTN Size = 1;
  VOID* Interface = nullptr;
  if ((*PeiServices)->LocatePpi(PeiServices, &gTokenStorePpiGuid, 0, nullptr, &Interface) != EFI_SUCCESS) {
    return FALSE;
  }
  CONST TOKEN_STORE_PPI* TokenStore = static_cast<CONST TOKEN_STORE_PPI*>(Interface);
  if (TokenStore->GetToken(PeiServices, PLATFORM_TOKEN_POLICY_SETTING, &gPlatformTokenSpaceGuid, &Size,
                           &Value) != EFI_SUCCESS) {
    Value = 0;
  }
  return Value != 0;
}

BOOLEAN ReadBoardInput(CONST EFI_PEI_SERVICES** PeiServices, UINT64 Port) {
  CONST EFI_PEI_CPU_IO_PPI* CpuIo = (*PeiServices)->CpuIo;
  return (CpuIo->IoRead8(PeiServices, CpuIo, Port) & kBoardInputMask) != 0;
}

// Runs from the entry point (descriptor and PPI NULL) or as the notification for the policy PPI;
// either way it locates the PPI itself.
// EFI_SUCCESS; the LocatePpi error when the policy PPI is not found (nothing written).
EFI_STATUS EFIAPI UpdatePolicy(CONST EFI_PEI_SERVICES** PeiServices,
                               EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor, VOID* Ppi) {
  (VOID) NotifyDescriptor;
  (VOID) Ppi;
  VOID* PolicyPpi = nullptr;
  EFI_STATUS Status = (*PeiServices)->LocatePpi(PeiServices, &gPlatformPolicyPpiGuid, 0, nullptr, &PolicyPpi);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT8* Record = PolicyRecord(PolicyPpi);
  BOOLEAN SettingSet = PolicySettingIsSet(PeiServices);

  // Both inputs are read on every path, the S3 resume included.
  BOOLEAN InputA = ReadBoardInput(PeiServices, kBoardInputAPort);
  BOOLEAN InputB = ReadBoardInput(PeiServices, kBoardInputBPort);

  EFI_BOOT_MODE BootMode = 0;
  if (EFI_ERROR((*PeiServices)->GetBootMode(PeiServices, &BootMode))) {
    BootMode = 0;
  }

  WriteRecordByte(Record, PLATFORM_POLICY_CONSTANT_OFFSET, kPolicyConstant);
  WriteRecordByte(Record, PLATFORM_POLICY_SETTING_OFFSET, SettingSet ? 1 : 0);
  if (BootMode == BOOT_ON_S3_RESUME) {
    // The board-input byte keeps what it had before the suspend.
    return EFI_SUCCESS;
  }
  WriteRecordByte(Record, PLATFORM_POLICY_BOARD_INPUT_OFFSET,
                  (InputA && !InputB) ? kBoardInputSelected : kBoardInputNotSelected);
  return EFI_SUCCESS;
}

constexpr EFI_PEI_NOTIFY_DESCRIPTOR kPolicyNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPlatformPolicyPpiGuid,
    UpdatePolicy};

}  // namespace

// The status of the update when it ran; after any error of the update, the status of NotifyPpi.
MODULE_ENTRY EFI_STATUS EFIAPI ModuleEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                           CONST EFI_PEI_SERVICES** PeiServices) {
  (VOID) FileHandle;
  EFI_STATUS Status = UpdatePolicy(PeiServices, nullptr, nullptr);
  if (!EFI_ERROR(Status)) {
    return Status;
  }
  return (*PeiServices)->NotifyPpi(PeiServices, &kPolicyNotify);
}
