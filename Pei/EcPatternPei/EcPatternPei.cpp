// EcPatternPei: publishes EC_PATTERN_PPI, which shows a pattern in EC register 3 in the PEI
// encoding. It carries its own mailbox transport, so it does not depend on SioEcPei.

#include <EcMailbox.h>
#include <EcPatternRegister.h>
#include <ModuleEntry.h>
#include <Ppi/EcPattern.h>
#include <Uefi/PeiServices.h>

namespace {

EFI_STATUS EFIAPI SetPattern(UINT8 Pattern) {
  (VOID) EcWriteRegister(EC_PATTERN_REGISTER, EcPatternPeiValue(Pattern));
  return EFI_SUCCESS;
}

constexpr EC_PATTERN_PPI kEcPatternPpi = {SetPattern};

constexpr EFI_PEI_PPI_DESCRIPTOR kPpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEcPatternPpiGuid, &kEcPatternPpi};

}  // namespace

MODULE_ENTRY EFI_STATUS EFIAPI ModuleEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                           CONST EFI_PEI_SERVICES** PeiServices) {
  (VOID) FileHandle;
  return (*PeiServices)->InstallPpi(PeiServices, &kPpiDescriptor);
}
