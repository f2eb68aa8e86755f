// S3PatternPei: on S3 resume, resets the EC pattern register once the resume trigger PPI is
// installed. The reset value is pattern 0 in the DXE encoding (0x1E), the same value the
// ready-to-boot reset writes, not the PEI encoding of EC_PATTERN_PPI.

#include <EcPatternRegister.h>
#include <ModuleEntry.h>
#include <Ppi/EcRegister.h>
#include <Ppi/ResumeTrigger.h>
#include <Uefi/PeiServices.h>

namespace {

// Runs each time the core notifies the installation of the resume trigger PPI; neither the
// descriptor nor the trigger's interface is used.
EFI_STATUS EFIAPI OnResumeTrigger(CONST EFI_PEI_SERVICES** PeiServices,
                                  EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor, VOID* Ppi) {
  (VOID) NotifyDescriptor;
  (VOID) Ppi;
  VOID* Interface = nullptr;
  EFI_STATUS Status = (*PeiServices)->LocatePpi(PeiServices, &gEcRegisterPpiGuid, 0, nullptr, &Interface);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CONST EC_REGISTER_PPI* EcRegister = static_cast<CONST EC_REGISTER_PPI*>(Interface);
  return EcRegister->Write(PeiServices, EC_PATTERN_REGISTER, EC_PATTERN_RESET_VALUE);
}

constexpr EFI_PEI_NOTIFY_DESCRIPTOR kResumeTriggerNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gResumeTriggerPpiGuid,
    OnResumeTrigger};

static_assert(EC_PATTERN_RESET_VALUE == 0x1E, "pattern 0, DXE encoding");

}  // namespace

MODULE_ENTRY EFI_STATUS EFIAPI ModuleEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                           CONST EFI_PEI_SERVICES** PeiServices) {
  (VOID) FileHandle;
  EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION;
  (VOID)(*PeiServices)->GetBootMode(PeiServices, &BootMode);
  if (BootMode == BOOT_ON_S3_RESUME) {
    (VOID)(*PeiServices)->NotifyPpi(PeiServices, &kResumeTriggerNotify);
  }
  return EFI_SUCCESS;
}
