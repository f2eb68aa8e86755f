// LAN_WAKE_PPI: arms the wake sources (LAN, PCI Express, RTC) and enters S5
// from PEI. Installed by LanWakePei; used by PowerEventPei.

#ifndef CORVANIX_PPI_LAN_WAKE_H_
#define CORVANIX_PPI_LAN_WAKE_H_

#include <Layout.h>
#include <Uefi/PeiServices.h>

inline constexpr EFI_GUID gLanWakePpiGuid = {
    0xED883366, 0xCC95, 0x4AE7, {0xAB, 0x0D, 0x7A, 0xFB, 0xCC, 0x28, 0x98, 0x56}};

// Clears pending wake status, programs LAN and PHY wake-up when settings 1144
// and 1042 are both on, drives the board GPIOs, enables the RTC wake when an
// alarm is set, writes SLP_TYP = S5 and SLP_EN and spins until the power
// goes. Declared to return EFI_STATUS; it never returns.
typedef EFI_STATUS(EFIAPI* LAN_WAKE_ARM_WAKE_AND_POWER_OFF)(CONST EFI_PEI_SERVICES** PeiServices);

struct LAN_WAKE_PPI {
  LAN_WAKE_ARM_WAKE_AND_POWER_OFF ArmWakeAndPowerOff;
};

static_assert(sizeof(LAN_WAKE_PPI) == sizeof(VOID*), "LAN_WAKE_PPI: one member");

// Function pointers only, as a reader sees them.
inline constexpr LAYOUT_FIELD kLanWakePpiFields[] = {
    LAYOUT_POINTER_OF(LAN_WAKE_PPI, ArmWakeAndPowerOff, LAYOUT_TO_CODE),
};
inline constexpr LAYOUT kLanWakePpiLayout = LAYOUT_OF(LAN_WAKE_PPI, kLanWakePpiFields);
static_assert(LayoutMatchesBuild(kLanWakePpiLayout), "LAN_WAKE_PPI: its functions");

#endif  // CORVANIX_PPI_LAN_WAKE_H_
