// ProgramLanWakeUp and WaitMdicReady: the LAN controller's PHY is reached only through the MAC's
// MDI control register (MDIC), one 32-bit command word per PHY access, each followed by a wait
// for its ready bit, and only while the controller's software semaphore for the PHY is held.

#include "LanWakeUp.h"

#include "LanWakeHw.h"

namespace {

// PCI 0:25.0, the LAN controller.
constexpr UINT64 LAN_PCI_BAR0 = EFI_PEI_PCI_CFG_ADDRESS(0, 25, 0, 0x10);
constexpr UINT64 LAN_PCI_COMMAND = EFI_PEI_PCI_CFG_ADDRESS(0, 25, 0, 0x04);
constexpr UINT64 LAN_PCI_PMCS = EFI_PEI_PCI_CFG_ADDRESS(0, 25, 0, 0xCC);
constexpr UINT16 PCI_COMMAND_MEMORY_SPACE = 0x0002;
constexpr UINT16 PMCS_POWER_STATE = 0x0003;  // 0 is D0

static_assert(LAN_PCI_BAR0 == 0x00190010 && LAN_PCI_COMMAND == 0x00190004 && LAN_PCI_PMCS == 0x001900CC,
              "LAN controller configuration addresses");

// The fixed window the MAC registers are given; it is used as written, never read back.
constexpr UINT32 LAN_MAC_BASE = 0xF7FE0000;

// MAC registers (offsets in the window).
constexpr UINT32 MAC_MDIC = 0x0020;
constexpr UINT32 MAC_CTRL_EXT_2C = 0x002C;  // bit 31, then bit 30, are set before the checks
constexpr UINT32 MAC_EXTCNF_CTRL = 0x0F00;
constexpr UINT32 MAC_PHY_CTRL = 0x0F10;
constexpr UINT32 MAC_RAL0 = 0x5400;
constexpr UINT32 MAC_RAH0 = 0x5404;
constexpr UINT32 MAC_WUC = 0x5800;
constexpr UINT32 MAC_FWSM = 0x5B54;

constexpr UINT32 REG_2C_FIRST_BIT = 0x80000000;
constexpr UINT32 REG_2C_SECOND_BIT = 0x40000000;
constexpr UINT32 EXTCNF_SW_FLAG = 0x20;  // software semaphore for PHY access
constexpr UINT32 PHY_CTRL_D0A_LPLU = 0x2;
constexpr UINT32 PHY_CTRL_NOND0A_LPLU = 0x4;
constexpr UINT32 PHY_CTRL_NOND0A_GBE_DISABLE = 0x8;
constexpr UINT32 PHY_CTRL_GBE_DISABLE = 0x40;
constexpr UINT32 WUC_APM_WAKE = 0x1;
constexpr UINT32 FWSM_BIT6 = 0x40;
constexpr UINT32 MDIC_READY = 0x10000000;
constexpr UINT32 MDIC_DATA = 0xFFFF;

constexpr UINT32 MDIC_POLLS = 4000;
constexpr UINTN MDIC_POLL_US = 10;
constexpr UINT32 SEMAPHORE_POLLS = 4000;
constexpr UINTN SEMAPHORE_POLL_US = 50;
constexpr UINTN PAGE_SETTLE_US = 4000;
constexpr UINTN RELEASE_US = 1000;

// MDIC command words to PHY address 1: opcode 01 write, 10 read; register in bits 20:16.
constexpr UINT32 MDIC_WRITE = 0x04000000;
constexpr UINT32 MDIC_READ = 0x08000000;
constexpr UINT32 MDIC_PHY1 = 0x00200000;
constexpr UINT32 MdicWrite(UINT32 Reg, UINT32 Data) { return MDIC_WRITE | MDIC_PHY1 | (Reg << 16) | Data; }
constexpr UINT32 MdicRead(UINT32 Reg) { return MDIC_READ | MDIC_PHY1 | (Reg << 16); }

// PHY registers and pages (register 31 takes the page number times 32).
constexpr UINT32 PHY_PAGE_SELECT = 31;
constexpr UINT32 PHY_PAGE0_REG25 = 25;
constexpr UINT32 PHY_WAKEUP_ADDRESS = 17;  // page 800: selects a wake-up register
constexpr UINT32 PHY_WAKEUP_DATA = 18;     // page 800: reads or writes it
constexpr UINT32 PHY_PORT_CTRL = 17;       // page 769
constexpr UINT32 PHY_PAGE_0 = 0 * 32;
constexpr UINT32 PHY_PAGE_PORT_CTRL = 769 * 32;
constexpr UINT32 PHY_PAGE_WAKEUP = 800 * 32;
constexpr UINT32 PHY_REG25_BASE = 0x0400;
constexpr UINT32 PHY_REG25_GBE_DISABLE = 0x0040;
constexpr UINT32 PHY_REG25_LPLU = 0x0004;
constexpr UINT32 PHY_PORT_CTRL_HOST_WAKEUP = 0x0010;
constexpr UINT32 WAKEUP_ADDRESS_VALID = 0x8000;
constexpr UINT32 WAKEUP_CTRL_APM_WAKE = 0x0001;

static_assert(MdicWrite(PHY_PAGE_SELECT, PHY_PAGE_0) == 0x043F0000, "page 0 select");
static_assert(MdicWrite(PHY_PAGE0_REG25, PHY_REG25_BASE) == 0x04390400, "register 25 base word");
static_assert(MdicWrite(PHY_PAGE_SELECT, PHY_PAGE_WAKEUP) == 0x043F6400, "page 800 select");
static_assert(MdicWrite(PHY_PAGE_SELECT, PHY_PAGE_PORT_CTRL) == 0x043F6020, "page 769 select");
static_assert(MdicRead(PHY_WAKEUP_DATA) == 0x08320000 && MdicRead(PHY_PORT_CTRL) == 0x08310000, "read words");

// The wake-up page, steps 10.1 to 10.14: each word is written to MDIC, the action runs, then the
// ready wait. The operand is ORed into the word's data bits.
enum class Operand : UINT8 { None, Ral0Low, Ral0High, Rah0Low, ReadDataWithApmWake };
enum class Before : UINT8 { Nothing, SettleAndDisableGigabit, Settle };
struct WakeUpStep {
  UINT32 Word;
  Operand With;
  Before Action;
};

constexpr WakeUpStep kWakeUpSteps[] = {
    {MdicWrite(PHY_PAGE_SELECT, PHY_PAGE_WAKEUP), Operand::None, Before::SettleAndDisableGigabit},
    {MdicWrite(PHY_WAKEUP_ADDRESS, 16), Operand::None, Before::Nothing},
    {MdicWrite(PHY_WAKEUP_DATA, 0), Operand::Ral0Low, Before::Nothing},
    {MdicWrite(PHY_WAKEUP_ADDRESS, 17), Operand::None, Before::Nothing},
    {MdicWrite(PHY_WAKEUP_DATA, 0), Operand::Ral0High, Before::Nothing},
    {MdicWrite(PHY_WAKEUP_ADDRESS, 18), Operand::None, Before::Nothing},
    {MdicWrite(PHY_WAKEUP_DATA, 0), Operand::Rah0Low, Before::Nothing},
    {MdicWrite(PHY_WAKEUP_ADDRESS, 19), Operand::None, Before::Nothing},
    {MdicWrite(PHY_WAKEUP_DATA, WAKEUP_ADDRESS_VALID), Operand::None, Before::Nothing},
    {MdicWrite(PHY_WAKEUP_ADDRESS, 1), Operand::None, Before::Nothing},
    {MdicRead(PHY_WAKEUP_DATA), Operand::None, Before::Nothing},
    {MdicWrite(PHY_WAKEUP_DATA, WAKEUP_CTRL_APM_WAKE), Operand::ReadDataWithApmWake, Before::Nothing},
    {MdicWrite(PHY_PAGE_SELECT, PHY_PAGE_PORT_CTRL), Operand::None, Before::Settle},
    {MdicRead(PHY_PORT_CTRL), Operand::None, Before::Nothing},
};
static_assert(sizeof(kWakeUpSteps) / sizeof(kWakeUpSteps[0]) == 14, "steps 10.1 to 10.14");
static_assert(kWakeUpSteps[1].Word == 0x04310010 && kWakeUpSteps[8].Word == 0x04328000 &&
                  kWakeUpSteps[9].Word == 0x04310001 && kWakeUpSteps[11].Word == 0x04320001,
              "wake-up page words");

UINT32 Mac(UINT32 Offset) { return LAN_MAC_BASE + Offset; }

// Writes one MDIC command and waits for it. EFI_SUCCESS or EFI_TIMEOUT (WaitMdicReady).
EFI_STATUS MdicCommand(const lanwake::Hw& Hw, UINT32 Word) {
  Hw.MemWrite32(Mac(MAC_MDIC), Word);
  return WaitMdicReady(Hw.PeiServices, LAN_MAC_BASE, Hw.CpuIo, Hw.Stall);
}

// The PHY data of the read command that has just completed.
UINT32 MdicData(const lanwake::Hw& Hw) { return Hw.MemRead32(Mac(MAC_MDIC)) & MDIC_DATA; }

// Requests the PHY semaphore and polls for it. TRUE when granted; *LastRead is the value of the
// last poll either way (the release writes it back).
BOOLEAN AcquirePhySemaphore(const lanwake::Hw& Hw, UINT32* LastRead) {
  Hw.MemOr32(Mac(MAC_EXTCNF_CTRL), EXTCNF_SW_FLAG);
  for (UINT32 Poll = 0; Poll < SEMAPHORE_POLLS; ++Poll) {
    *LastRead = Hw.MemRead32(Mac(MAC_EXTCNF_CTRL));
    if ((*LastRead & EXTCNF_SW_FLAG) != 0) {
      return TRUE;
    }
    Hw.Delay(SEMAPHORE_POLL_US);
  }
  return FALSE;
}

// Gives up the PHY semaphore and rewrites WUC as it is.
VOID ReleasePhySemaphore(const lanwake::Hw& Hw, UINT32 LastRead) {
  Hw.MemWrite32(Mac(MAC_EXTCNF_CTRL), LastRead & ~EXTCNF_SW_FLAG);
  Hw.MemWrite32(Mac(MAC_WUC), Hw.MemRead32(Mac(MAC_WUC)));
  Hw.Delay(RELEASE_US);
}

// With the controller's firmware present (FWSM bit 6), page 0 register 25 is given the link
// power settings that PHY_CTRL holds for outside D0a. EFI_SUCCESS or EFI_TIMEOUT.
EFI_STATUS ProgramPhyLinkPower(const lanwake::Hw& Hw) {
  UINT32 PhyCtrl = Hw.MemRead32(Mac(MAC_PHY_CTRL));
  PhyCtrl =
      (PhyCtrl & PHY_CTRL_NOND0A_LPLU) != 0 ? PhyCtrl | PHY_CTRL_D0A_LPLU : PhyCtrl & ~PHY_CTRL_D0A_LPLU;
  Hw.MemWrite32(Mac(MAC_PHY_CTRL), PhyCtrl);

  if (EFI_ERROR(MdicCommand(Hw, MdicWrite(PHY_PAGE_SELECT, PHY_PAGE_0)))) {
    return EFI_TIMEOUT;
  }
  Hw.Delay(PAGE_SETTLE_US);

  UINT32 Word = MdicWrite(PHY_PAGE0_REG25, PHY_REG25_BASE);
  if ((Hw.MemRead32(Mac(MAC_PHY_CTRL)) & PHY_CTRL_NOND0A_GBE_DISABLE) != 0) {
    Word = MdicWrite(PHY_PAGE0_REG25, PHY_REG25_BASE | PHY_REG25_GBE_DISABLE);
  }
  if ((Hw.MemRead32(Mac(MAC_PHY_CTRL)) & PHY_CTRL_NOND0A_LPLU) != 0) {
    Word |= PHY_REG25_LPLU;
  }
  return MdicCommand(Hw, Word);
}

// Steps 10.1 to 10.16: the station address, its valid mark and the wake-up enables. Stops at the
// first PHY access that does not complete. EFI_SUCCESS or EFI_TIMEOUT.
EFI_STATUS ProgramWakeUpPage(const lanwake::Hw& Hw, UINT32 Ral0, UINT32 Rah0) {
  for (const WakeUpStep& Step : kWakeUpSteps) {
    UINT32 Word = Step.Word;
    switch (Step.With) {
      case Operand::None:
        break;
      case Operand::Ral0Low:
        Word |= Ral0 & 0xFFFF;
        break;
      case Operand::Ral0High:
        Word |= Ral0 >> 16;
        break;
      case Operand::Rah0Low:
        Word |= Rah0 & 0xFFFF;
        break;
      case Operand::ReadDataWithApmWake:
        Word |= MdicData(Hw);
        break;
    }
    Hw.MemWrite32(Mac(MAC_MDIC), Word);
    if (Step.Action != Before::Nothing) {
      Hw.Delay(PAGE_SETTLE_US);
    }
    if (Step.Action == Before::SettleAndDisableGigabit) {
      Hw.MemOr32(Mac(MAC_PHY_CTRL), PHY_CTRL_GBE_DISABLE);
    }
    if (EFI_ERROR(WaitMdicReady(Hw.PeiServices, LAN_MAC_BASE, Hw.CpuIo, Hw.Stall))) {
      return EFI_TIMEOUT;
    }
  }

  // Page 769 register 17: the host wake-up bit is cleared (when set) and then set, so that the
  // PHY sees it rise.
  UINT32 PortCtrl = MdicData(Hw);
  if ((PortCtrl & PHY_PORT_CTRL_HOST_WAKEUP) != 0) {
    PortCtrl &= ~PHY_PORT_CTRL_HOST_WAKEUP;
    Hw.MemWrite32(Mac(MAC_MDIC), MdicWrite(PHY_PORT_CTRL, PortCtrl));
  }
  if (EFI_ERROR(WaitMdicReady(Hw.PeiServices, LAN_MAC_BASE, Hw.CpuIo, Hw.Stall))) {
    return EFI_TIMEOUT;
  }
  return MdicCommand(Hw, MdicWrite(PHY_PORT_CTRL, PortCtrl | PHY_PORT_CTRL_HOST_WAKEUP));
}

}  // namespace

EFI_STATUS WaitMdicReady(CONST EFI_PEI_SERVICES** PeiServices, UINT32 MacBase,
                         CONST EFI_PEI_CPU_IO_PPI* CpuIo, CONST EFI_PEI_STALL_PPI* Stall) {
  const lanwake::Hw Hw = {PeiServices, CpuIo, nullptr, Stall};
  for (UINT32 Poll = 0; Poll < MDIC_POLLS; ++Poll) {
    if ((Hw.MemRead32(MacBase + MAC_MDIC) & MDIC_READY) != 0) {
      return EFI_SUCCESS;
    }
    Hw.Delay(MDIC_POLL_US);
  }
  return EFI_TIMEOUT;
}

BOOLEAN ProgramLanWakeUp(CONST EFI_PEI_SERVICES** PeiServices, CONST EFI_PEI_CPU_IO_PPI* CpuIo,
                         CONST EFI_PEI_PCI_CFG2_PPI* PciCfg, CONST EFI_PEI_STALL_PPI* Stall) {
  const lanwake::Hw Hw = {PeiServices, CpuIo, PciCfg, Stall};

  // The window and memory decoding; the write statuses are not examined.
  UINT32 Bar = LAN_MAC_BASE;
  (VOID) Hw.PciWrite(EfiPeiPciCfgWidthUint32, LAN_PCI_BAR0, &Bar);
  UINT16 Command = PCI_COMMAND_MEMORY_SPACE;
  (VOID) Hw.PciWrite(EfiPeiPciCfgWidthUint16, LAN_PCI_COMMAND, &Command);

  Hw.MemOr32(Mac(MAC_CTRL_EXT_2C), REG_2C_FIRST_BIT);
  Hw.MemOr32(Mac(MAC_CTRL_EXT_2C), REG_2C_SECOND_BIT);

  UINT16 Pmcs = 0;
  if (EFI_ERROR(Hw.PciRead(EfiPeiPciCfgWidthUint16, LAN_PCI_PMCS, &Pmcs)) || (Pmcs & PMCS_POWER_STATE) != 0) {
    return FALSE;
  }
  if ((Hw.MemRead32(Mac(MAC_WUC)) & WUC_APM_WAKE) == 0) {
    return FALSE;
  }
  UINT32 Ral0 = Hw.MemRead32(Mac(MAC_RAL0));
  UINT32 Rah0 = Hw.MemRead32(Mac(MAC_RAH0));

  UINT32 LastRead = 0;
  if (AcquirePhySemaphore(Hw, &LastRead)) {
    BOOLEAN PhyAnswers = TRUE;
    if ((Hw.MemRead32(Mac(MAC_FWSM)) & FWSM_BIT6) != 0) {
      PhyAnswers = !EFI_ERROR(ProgramPhyLinkPower(Hw));
    }
    if (PhyAnswers) {
      // A time-out here is absorbed: the release follows either way.
      (VOID) ProgramWakeUpPage(Hw, Ral0, Rah0);
    }
  }
  ReleasePhySemaphore(Hw, LastRead);
  return TRUE;
}
