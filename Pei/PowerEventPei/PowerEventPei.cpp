// PowerEventPei: when the EC raises its power-event flag (bit 2 of EC register 13), acknowledges
// it (bit 7) and hands over to LAN_WAKE_PPI, which arms the wake sources and enters S5.

#include <ModuleEntry.h>
#include <Ppi/EcRegister.h>
#include <Ppi/LanWake.h>
#include <Uefi/PeiServices.h>

namespace {

constexpr UINT16 EC_POWER_EVENT_REGISTER = 0x0D;
constexpr UINT8 EC_POWER_EVENT_FLAG = 0x04;
constexpr UINT8 EC_POWER_EVENT_ACK = 0x80;

}  // namespace

// The flag clear: the status of the LocatePpi for EC_REGISTER_PPI (EFI_SUCCESS, or its error when
// the PPI is missing). The flag set: does not return while LAN_WAKE_PPI powers the machine off;
// should LAN_WAKE_PPI be missing, or its ArmWakeAndPowerOff come back, returns that error status
// so the dispatcher and the boot log show why the machine did not turn off.
MODULE_ENTRY EFI_STATUS EFIAPI ModuleEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                           CONST EFI_PEI_SERVICES** PeiServices) {
  (VOID) FileHandle;
  VOID* Interface = nullptr;
  EFI_STATUS Status = (*PeiServices)->LocatePpi(PeiServices, &gEcRegisterPpiGuid, 0, nullptr, &Interface);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CONST EC_REGISTER_PPI* EcRegister = static_cast<CONST EC_REGISTER_PPI*>(Interface);

  // Read and Write always succeed (EC_REGISTER_PPI); their statuses are not examined.
  UINT8 Value = 0;
  (VOID) EcRegister->Read(PeiServices, EC_POWER_EVENT_REGISTER, &Value);
  if ((Value & EC_POWER_EVENT_FLAG) == 0) {
    return Status;
  }
  (VOID)
      EcRegister->Write(PeiServices, EC_POWER_EVENT_REGISTER, static_cast<UINT8>(Value | EC_POWER_EVENT_ACK));

  VOID* LanWake = nullptr;
  EFI_STATUS LanWakeStatus = (*PeiServices)->LocatePpi(PeiServices, &gLanWakePpiGuid, 0, nullptr, &LanWake);
  if (EFI_ERROR(LanWakeStatus)) {
    return LanWakeStatus;
  }
  EFI_STATUS ArmStatus = static_cast<CONST LAN_WAKE_PPI*>(LanWake)->ArmWakeAndPowerOff(PeiServices);
  return EFI_ERROR(ArmStatus) ? ArmStatus : EFI_ABORTED;
}
