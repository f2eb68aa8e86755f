// LanWakePei: records a wake from S4/S5 that the LAN controller caused (token 1113 := 1, under
// setting 1144 = 7) and publishes LAN_WAKE_PPI, whose ArmWakeAndPowerOff arms the wake sources
// (LAN, PCI Express, RTC) and turns the machine off into S5 from PEI.

#include <Guid/TokenSpace.h>
#include <ModuleEntry.h>
#include <Ppi/LanWake.h>
#include <Ppi/PlatformInfo.h>
#include <Ppi/TokenStore.h>
#include <Uefi/PeiServices.h>

#include "LanWakeHw.h"
#include "LanWakeUp.h"

namespace {

// ACPI power-management block, offsets from PmBase.
constexpr UINT16 PM1_STS = 0x00;  // with PM1_EN above it in a 32-bit access
constexpr UINT16 PM1_EN = 0x02;
constexpr UINT16 PM1_CNT = 0x04;
constexpr UINT16 GPE0_STS = 0x20;
constexpr UINT16 GPE0_EN = 0x28;
constexpr UINT16 PM1_STS_WAK = 0x8000;
constexpr UINT16 PM1_STS_PCIEXP_WAKE = 0x4000;
constexpr UINT16 PM1_EN_PCIEXP_WAKE_DIS = 0x4000;
constexpr UINT16 PM1_EN_RTC = 0x0400;
constexpr UINT32 PM1_CNT_SLP_TYP = 0x1C00;
constexpr UINT32 PM1_CNT_SLP_TYP_S4 = 0x1800;
constexpr UINT32 PM1_CNT_SLP_TYP_S5 = 0x1C00;
constexpr UINT32 PM1_CNT_SLP_EN = 0x2000;
constexpr UINT32 GPE0_STS_BIT13 = 0x2000;

// Root-complex block: LAN disabled by the chipset.
constexpr UINT32 RCBA_LAN_DISABLE_REG = 0x3414;
constexpr UINT16 RCBA_LAN_DISABLED = 0x0020;

// LPC bridge, PCI 0:31.0; and the LAN controller's PMCS.
constexpr UINT64 LPC_REG_4C = EFI_PEI_PCI_CFG_ADDRESS(0, 31, 0, 0x4C);
constexpr UINT64 LPC_REG_A4 = EFI_PEI_PCI_CFG_ADDRESS(0, 31, 0, 0xA4);
constexpr UINT8 LPC_4C_BIT0 = 0x01;
constexpr UINT16 LPC_A4_BIT8 = 0x0100;
constexpr UINT64 LAN_PCI_PMCS = EFI_PEI_PCI_CFG_ADDRESS(0, 25, 0, 0xCC);
constexpr UINT16 PMCS_PME_STATUS = 0x8000;
static_assert(LPC_REG_4C == 0x001F004C && LPC_REG_A4 == 0x001F00A4 && LAN_PCI_PMCS == 0x001900CC,
              "PCI configuration addresses");

// GPIO block, offsets from GpioBase.
constexpr UINT16 GPIO_LVL1 = 0x0C;  // GPIO 0-31
constexpr UINT16 GPIO_SEL2 = 0x30;  // GPIO 32-63
constexpr UINT16 GPIO_DIR2 = 0x34;
constexpr UINT16 GPIO_LVL2 = 0x38;
constexpr UINT16 GPIO_LVL3 = 0x48;     // GPIO 64-95
constexpr UINT32 GPIO20 = 0x00100000;  // in GPIO_LVL1
constexpr UINT32 GPIO29 = 0x20000000;  // in GPIO_LVL1
constexpr UINT32 GPIO44 = 0x1000;      // in the bank 2 registers
constexpr UINT32 GPIO45 = 0x2000;
constexpr UINT32 GPIO67 = 0x0008;  // in GPIO_LVL3
constexpr UINT32 GPIO72 = 0x0100;  // in GPIO_LVL3

// RTC CMOS; the index is written with bit 7 (NMI mask) clear.
constexpr UINT16 RTC_INDEX_PORT = 0x70;
constexpr UINT16 RTC_DATA_PORT = 0x71;
constexpr UINT8 RTC_REG_B = 0x0B;
constexpr UINT8 RTC_REG_D = 0x0D;
constexpr UINT8 RTC_B_ALARM_INT_ENABLE = 0x20;
constexpr UINT8 RTC_D_DATE_ALARM = 0x3F;

constexpr UINTN POWER_OFF_SETTLE_US = 1000000;
// Should the board not power off, the spin goes on in steps that keep time moving.
constexpr UINTN SPIN_STEP_US = 1000;

// A one-byte setting counts as on when it reads without an error and is nonzero.
BOOLEAN SettingOn(CONST EFI_PEI_SERVICES** PeiServices, CONST TOKEN_STORE_PPI* Tokens, UINTN Token) {
  if (Tokens == nullptr) {
    return FALSE;
  }
  UINT8 Value = 0;
  UINTN Size = sizeof(Value);
  EFI_STATUS Status = Tokens->GetToken(PeiServices, Token, &gPlatformTokenSpaceGuid, &Size, &Value);
  return !EFI_ERROR(Status) && Value != 0;
}

// The located interface, or nullptr.
CONST VOID* Locate(CONST EFI_PEI_SERVICES** PeiServices, CONST EFI_GUID* Guid) {
  VOID* Interface = nullptr;
  if (EFI_ERROR((*PeiServices)->LocatePpi(PeiServices, Guid, 0, nullptr, &Interface))) {
    return nullptr;
  }
  return Interface;
}

// Step 3: PM1 and GPE0 status written back as read, which clears what was pending.
VOID ClearWakeStatus(const lanwake::Hw& Hw, UINT16 PmBase) {
  Hw.IoRewrite32(PmBase + PM1_STS);
  Hw.IoRewrite32(PmBase + GPE0_STS);
}

// Steps 4.4 to 4.6: the LAN wake event enabled in the chipset once the PHY is armed.
VOID FinishLanWake(const lanwake::Hw& Hw, UINT16 PmBase, UINT16 GpioBase) {
  Hw.IoOr32(PmBase + GPE0_STS, GPE0_STS_BIT13);

  UINT8 Lpc4C = 0;
  (VOID) Hw.PciRead(EfiPeiPciCfgWidthUint8, LPC_REG_4C, &Lpc4C);
  Lpc4C = static_cast<UINT8>(Lpc4C & ~LPC_4C_BIT0);
  (VOID) Hw.PciWrite(EfiPeiPciCfgWidthUint8, LPC_REG_4C, &Lpc4C);

  UINT16 LpcA4 = 0;
  (VOID) Hw.PciRead(EfiPeiPciCfgWidthUint16, LPC_REG_A4, &LpcA4);
  UINT32 Level = Hw.IoRead32(GpioBase + GPIO_LVL1);
  Level = (LpcA4 & LPC_A4_BIT8) != 0 ? Level | GPIO29 : Level & ~GPIO29;
  Hw.IoWrite32(GpioBase + GPIO_LVL1, Level);
}

// Step 6: GPIO 44 and 45 used as GPIO, as outputs.
VOID MakeGpio44And45Outputs(const lanwake::Hw& Hw, UINT16 GpioBase) {
  Hw.IoOr32(GpioBase + GPIO_SEL2, GPIO44);
  Hw.IoAnd32(GpioBase + GPIO_DIR2, ~GPIO44);
  Hw.IoOr32(GpioBase + GPIO_SEL2, GPIO45);
  Hw.IoAnd32(GpioBase + GPIO_DIR2, ~GPIO45);
}

// Step 8: GPIO 72 low, and high again only when GPIO 20 and GPIO 67 both read low.
VOID DriveGpio72(const lanwake::Hw& Hw, UINT16 GpioBase) {
  Hw.IoAnd32(GpioBase + GPIO_LVL3, ~GPIO72);
  if ((Hw.IoRead32(GpioBase + GPIO_LVL1) & GPIO20) == 0 &&
      (Hw.IoRead32(GpioBase + GPIO_LVL3) & GPIO67) == 0) {
    Hw.IoWrite32(GpioBase + GPIO_LVL3, Hw.IoRead32(GpioBase + GPIO_LVL3) ^ GPIO72);
  }
}

UINT8 ReadRtc(const lanwake::Hw& Hw, UINT8 Reg) {
  Hw.IoWrite8(RTC_INDEX_PORT, Reg);
  return Hw.IoRead8(RTC_DATA_PORT);
}

// Step 9: the RTC becomes a wake source when an alarm is set; RTC_EN is never cleared here.
VOID ArmRtcWake(const lanwake::Hw& Hw, UINT16 PmBase) {
  UINT8 RegD = ReadRtc(Hw, RTC_REG_D);
  UINT8 RegB = ReadRtc(Hw, RTC_REG_B);
  if ((RegB & RTC_B_ALARM_INT_ENABLE) != 0 || (RegD & RTC_D_DATE_ALARM) != 0) {
    Hw.IoOr16(PmBase + PM1_EN, PM1_EN_RTC);
  }
}

// Step 10: sleep type S5 first, then sleep enable, in two writes.
VOID EnterS5(const lanwake::Hw& Hw, UINT16 PmBase) {
  UINT32 Value = (Hw.IoRead32(PmBase + PM1_CNT) & ~PM1_CNT_SLP_EN) | PM1_CNT_SLP_TYP_S5;
  Hw.IoWrite32(PmBase + PM1_CNT, Value);
  Hw.IoWrite32(PmBase + PM1_CNT, Value | PM1_CNT_SLP_EN);
}

// Never returns once it has found its three interfaces. EFI_NOT_FOUND, with no hardware
// touched: PLATFORM_INFO_PPI or the Stall PPI is missing (without the bases or the timed waits
// there is no safe way to arm and power off). A missing TOKEN_STORE_PPI counts as both settings
// off.
EFI_STATUS EFIAPI ArmWakeAndPowerOff(CONST EFI_PEI_SERVICES** PeiServices) {
  CONST PLATFORM_INFO_PPI* Info =
      static_cast<CONST PLATFORM_INFO_PPI*>(Locate(PeiServices, &gPlatformInfoPpiGuid));
  CONST TOKEN_STORE_PPI* Tokens =
      static_cast<CONST TOKEN_STORE_PPI*>(Locate(PeiServices, &gTokenStorePpiGuid));
  CONST EFI_PEI_STALL_PPI* Stall =
      static_cast<CONST EFI_PEI_STALL_PPI*>(Locate(PeiServices, &gEfiPeiStallPpiGuid));
  if (Info == nullptr || Stall == nullptr) {
    return EFI_NOT_FOUND;
  }
  const UINT32 RcbaBase = Info->RcbaBase;
  const UINT16 PmBase = Info->PmBase;
  const UINT16 GpioBase = Info->GpioBase;
  const lanwake::Hw Hw = {PeiServices, (*PeiServices)->CpuIo, (*PeiServices)->PciCfg, Stall};

  // Both settings are read, 1144 first, whatever the first one says.
  const BOOLEAN WakeMode = SettingOn(PeiServices, Tokens, PLATFORM_TOKEN_LAN_WAKE_MODE);
  const BOOLEAN WakeEnable = SettingOn(PeiServices, Tokens, PLATFORM_TOKEN_LAN_WAKE_ENABLE);
  const BOOLEAN LanWakeAllowed = WakeMode && WakeEnable;

  ClearWakeStatus(Hw, PmBase);

  if (LanWakeAllowed) {
    Hw.IoRewrite32(PmBase + GPE0_EN);
    BOOLEAN LanDisabled = (Hw.MemRead16(UINT64{RcbaBase} + RCBA_LAN_DISABLE_REG) & RCBA_LAN_DISABLED) != 0;
    if (!LanDisabled && ProgramLanWakeUp(PeiServices, Hw.CpuIo, Hw.PciCfg, Stall)) {
      FinishLanWake(Hw, PmBase, GpioBase);
    }
  }

  Hw.Delay(POWER_OFF_SETTLE_US);

  MakeGpio44And45Outputs(Hw, GpioBase);
  if (LanWakeAllowed) {
    Hw.IoOr32(GpioBase + GPIO_LVL2, GPIO44);
    Hw.IoAnd32(GpioBase + GPIO_LVL2, ~GPIO45);
    Hw.IoOr16(PmBase + PM1_STS, PM1_STS_PCIEXP_WAKE);
    Hw.IoAnd16(PmBase + PM1_EN, static_cast<UINT16>(~PM1_EN_PCIEXP_WAKE_DIS));
  } else {
    Hw.IoAnd32(GpioBase + GPIO_LVL2, ~GPIO44);
    Hw.IoOr32(GpioBase + GPIO_LVL2, GPIO45);
  }

  DriveGpio72(Hw, GpioBase);
  ArmRtcWake(Hw, PmBase);
  EnterS5(Hw, PmBase);

  // The power goes within microseconds of SLP_EN; there is no way back.
  for (;;) {
    Hw.Delay(SPIN_STEP_US);
  }
}

constexpr LAN_WAKE_PPI kLanWakePpi = {ArmWakeAndPowerOff};

constexpr EFI_PEI_PPI_DESCRIPTOR kLanWakePpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gLanWakePpiGuid, &kLanWakePpi};
static_assert((EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) == 0x80000010,
              "descriptor flags");

// The machine has just woken from S4 or S5 because the LAN controller signalled a PME, and the
// wake mode setting asks for that to be recorded. Only status bits are read; nothing is cleared.
BOOLEAN WokeByLanFromS4OrS5(CONST EFI_PEI_SERVICES** PeiServices, CONST PLATFORM_INFO_PPI* Info,
                            CONST TOKEN_STORE_PPI* Tokens) {
  UINT8 Mode = 0;
  UINTN Size = sizeof(Mode);
  if (EFI_ERROR(Tokens->GetToken(PeiServices, PLATFORM_TOKEN_LAN_WAKE_MODE, &gPlatformTokenSpaceGuid, &Size,
                                 &Mode)) ||
      Mode != PLATFORM_TOKEN_LAN_WAKE_MODE_RECORD) {
    return FALSE;
  }
  const lanwake::Hw Hw = {PeiServices, (*PeiServices)->CpuIo, (*PeiServices)->PciCfg, nullptr};
  if ((Hw.IoRead16(Info->PmBase + PM1_STS) & PM1_STS_WAK) == 0) {
    return FALSE;
  }
  UINT16 SleepType = static_cast<UINT16>(Hw.IoRead16(Info->PmBase + PM1_CNT) & PM1_CNT_SLP_TYP);
  if (SleepType != PM1_CNT_SLP_TYP_S4 && SleepType != PM1_CNT_SLP_TYP_S5) {
    return FALSE;
  }
  UINT16 Pmcs = 0;
  return !EFI_ERROR(Hw.PciRead(EfiPeiPciCfgWidthUint16, LAN_PCI_PMCS, &Pmcs)) &&
         (Pmcs & PMCS_PME_STATUS) != 0;
}

}  // namespace

// Always EFI_SUCCESS: LAN_WAKE_PPI is installed on every path, whatever InstallPpi returns.
MODULE_ENTRY EFI_STATUS EFIAPI ModuleEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                           CONST EFI_PEI_SERVICES** PeiServices) {
  (VOID) FileHandle;
  CONST PLATFORM_INFO_PPI* Info =
      static_cast<CONST PLATFORM_INFO_PPI*>(Locate(PeiServices, &gPlatformInfoPpiGuid));
  CONST TOKEN_STORE_PPI* Tokens =
      static_cast<CONST TOKEN_STORE_PPI*>(Locate(PeiServices, &gTokenStorePpiGuid));
  if (Info != nullptr && Tokens != nullptr && WokeByLanFromS4OrS5(PeiServices, Info, Tokens)) {
    UINT8 Seen = 1;
    (VOID) Tokens->SetToken(PeiServices, PLATFORM_TOKEN_LAN_WAKE_EVENT, &gPlatformTokenSpaceGuid,
                            sizeof(Seen), &Seen);
  }
  (VOID)(*PeiServices)->InstallPpi(PeiServices, &kLanWakePpiDescriptor);
  return EFI_SUCCESS;
}
