// The chipset blocks the PEI wake code reaches: the ACPI power-management block at PmBase, the
// GPIO block at GpioBase, the root-complex register block (RCBA) in memory, the LPC bridge
// (PCI 0:31.0) and the RTC's CMOS index/data ports. Bases are those of the PLATFORM_INFO record
// (`platform.pm_base`, `platform.gpio_base`, `platform.rcba_base`); initial values come from the
// `chipset.*` and `rtc.*` settings.
//
// ACPI PM block (byte-decoded, any width):
//   +0x00 PM1_STS  16-bit, write one to clear
//   +0x02 PM1_EN   16-bit, read/write
//   (in PM1_STS, PM1_EN and PM1_CNT, bits the chipset does not implement read 0, and writing a
//   one to one of them is reported as a guest error)
//   +0x04 PM1_CNT  32-bit; SLP_EN (bit 13) is write-only and reads 0. Writing SLP_EN with
//                  SLP_TYP (bits 12:10) = 7 enters S5: the board powers off and the run ends
//                  with a `power` event. Other sleep types are latched and nothing happens: the
//                  board has no model of S1-S4 entry.
//   +0x20 GPE0_STS 32-bit, write one to clear
//   +0x28 GPE0_EN  32-bit, read/write
//   other offsets up to +0x3F: not modelled; an access is reported as a guest error.
//
// GPIO block: three banks (GPIO 0-31, 32-63, 64-95) with select (1 = GPIO, 0 = the pin's native
// function), direction (1 = input) and level registers at +0x00/+0x04/+0x0C, +0x30/+0x34/+0x38
// and +0x40/+0x44/+0x48. The level latch drives a pin only when the pin is selected as GPIO and
// is an output; a level read returns the latch for those pins and the pin's level (the board's
// input level) for every other. At power-on every pin but GPIO 44 and 45 is selected as GPIO;
// GPIO 20, 44, 45 and 67 are inputs and every other pin is an output; latch and input level both
// start from `chipset.gpio_lvl1` / `chipset.gpio_lvl3` (bank 2 from 0), with any `ports.0xNNN`
// byte set inside the block taking precedence. Other offsets of the block are reported as guest
// errors when touched.
//
// RCBA: 16 KiB; +0x3414 starts at `chipset.rcba_3414` (bit 5: LAN disabled). LPC bridge:
// configuration space with 0x4C and 0xA4 from `chipset.lpc_4c`/`chipset.lpc_a4`. Any other
// register of the two is plain storage, reported as a guest error when touched.
// RTC: 0x70 selects a CMOS register with bits 6:0 and keeps bit 7 as the NMI mask (set: NMI
// masked); 0x71 reads or writes the selected register; registers B (0x0B) and D (0x0D) start at
// `rtc.reg_b` and `rtc.reg_d`.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "Board/Board.h"
#include "Board/Device.h"

namespace corvanix {

class Chipset final : public Device {
 public:
  // PM block offsets.
  static constexpr uint16_t kPm1Sts = 0x00;
  static constexpr uint16_t kPm1En = 0x02;
  static constexpr uint16_t kPm1Cnt = 0x04;
  static constexpr uint16_t kGpe0Sts = 0x20;
  static constexpr uint16_t kGpe0En = 0x28;
  static constexpr uint16_t kPmBlockSize = 0x40;
  static constexpr uint32_t kSlpEn = 0x2000;
  static constexpr uint32_t kSlpTypShift = 10;
  static constexpr uint32_t kSlpTypMask = 0x7;
  static constexpr uint32_t kSlpTypS5 = 7;

  // GPIO block: bank b (0-2) has select, direction and level at these offsets.
  static constexpr uint16_t kGpioSel[3] = {0x00, 0x30, 0x40};
  static constexpr uint16_t kGpioDir[3] = {0x04, 0x34, 0x44};
  static constexpr uint16_t kGpioLvl[3] = {0x0C, 0x38, 0x48};
  static constexpr uint16_t kGpioBlockSize = 0x50;

  static constexpr uint32_t kRcbaSize = 0x4000;
  static constexpr uint32_t kRcbaLanDisable = 0x3414;

  static constexpr uint8_t kLpcBus = 0, kLpcDev = 31, kLpcFn = 0;

  static constexpr uint16_t kRtcIndexPort = 0x70;
  static constexpr uint16_t kRtcDataPort = 0x71;
  static constexpr uint8_t kRtcRegB = 0x0B;
  static constexpr uint8_t kRtcRegD = 0x0D;
  static constexpr uint8_t kNmiMask = 0x80;

  static const DeviceType kType;

  explicit Chipset(Board& board);

  // The chipset of `board`, or nullptr.
  static Chipset* On(const Board& board) { return board.Find<Chipset>(); }

  void Attach();

  uint32_t OnRead(RegisterBlock& block, const RegisterAccess& access) override;
  void OnWrite(RegisterBlock& block, const RegisterAccess& access) override;

  // ---- for tests ----
  // A PM register as firmware would read it (SLP_EN reads 0).
  uint32_t Pm(uint16_t offset, unsigned width) const;
  // The last value written to PM1_CNT, SLP_EN included.
  uint32_t lastPm1CntWrite() const { return *lastPm1CntWrite_; }
  uint32_t GpioRegister(uint16_t offset) const;
  // The level a pin shows on the board: the latch of an output, the input level of an input.
  bool GpioLevel(unsigned gpio) const;
  void SetGpioInput(unsigned gpio, bool high);
  uint8_t Rtc(uint8_t reg) const;
  // Whether the last index written to port 0x70 had the NMI mask bit set.
  bool nmiMasked() const { return *nmiMasked_; }
  uint8_t Lpc(uint16_t reg) const;

 private:
  // The level register of bank `bank` as read: latches of outputs, input levels of inputs.
  uint32_t ShownLevel(unsigned bank) const;

  uint16_t pm_base_;
  uint16_t gpio_base_;
  uint32_t rcba_base_;

  DeviceState<uint32_t> lastPm1CntWrite_{*this, "last_pm1_cnt_write"};
  DeviceState<std::array<uint32_t, 3>> gpioInput_{*this, "gpio_input"};  // input levels per bank
  DeviceState<bool> nmiMasked_{*this, "nmi_masked"};
};

// Builds the chipset from the board's settings and attaches it; it lives as long as the board.
Chipset* AttachChipset(Board& board);

}  // namespace corvanix
