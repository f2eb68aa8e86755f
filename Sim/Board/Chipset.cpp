#include "Board/Chipset.h"

#include <cstdio>
#include <cstdlib>

#include "Board/Settings.h"

namespace corvanix {

namespace {

using C = Chipset;

// Pins that are inputs at power-on: GPIO 20 (bank 0), 44 and 45 (bank 1), 67 (bank 2).
constexpr uint32_t kPowerOnInputs[3] = {1u << 20, (1u << 12) | (1u << 13), 1u << 3};
// Pins used as GPIO at power-on: all but GPIO 44 and 45, which keep their native function until
// firmware selects them (the wake code does, before it makes them outputs).
constexpr uint32_t kPowerOnSelected[3] = {0xFFFFFFFFu, ~((1u << 12) | (1u << 13)), 0xFFFFFFFFu};

// Bits of the PM1 registers the chipset implements; the others are reserved (read 0).
//   PM1_STS: TMROF 0, BM 4, GBL 5, PWRBTN 8, RTC 10, PWRBTNOR 11, PCIEXP_WAKE 14, WAK 15.
//   PM1_EN:  TMROF_EN 0, GBL_EN 5, PWRBTN_EN 8, RTC_EN 10, PCIEXP_WAKE_DIS 14.
//   PM1_CNT: SCI_EN 0, BM_RLD 1, GBL_RLS 2, SLP_TYP 12:10, SLP_EN 13.
constexpr uint32_t kPm1StsReserved = 0xFFFFu & ~0xCD31u;
constexpr uint32_t kPm1EnReserved = 0xFFFFu & ~0x4521u;
constexpr uint32_t kPm1CntReserved = ~0x3C07u;

enum Block : size_t { kPm, kGpio, kRtcPorts, kCmos, kRcba, kLpc };

// ACPI power-management block: byte-decoded, any width; offsets no register holds are storage,
// reported as guest errors when touched.
constexpr RegisterDecl kPmRegisters[] = {
    {.name = "PM1_STS",
     .offset = C::kPm1Sts,
     .width = 2,
     .writeOneToClear = 0xFFFF,
     .reserved = kPm1StsReserved,
     .key = "chipset.pm1_sts",
     .help = "PM1_STS, PmBase+0x00"},
    {.name = "PM1_EN",
     .offset = C::kPm1En,
     .width = 2,
     .reserved = kPm1EnReserved,
     .key = "chipset.pm1_en",
     .help = "PM1_EN, PmBase+0x02"},
    // SLP_EN is a command: it reads 0, and writing it with SLP_TYP = S5 powers the board off.
    {.name = "PM1_CNT",
     .offset = C::kPm1Cnt,
     .width = 4,
     .writeOnly = C::kSlpEn,
     .reserved = kPm1CntReserved,
     .hooks = kHookWrite,
     .key = "chipset.pm1_cnt",
     .help = "PM1_CNT, PmBase+0x04"},
    {.name = "GPE0_STS",
     .offset = C::kGpe0Sts,
     .width = 4,
     .writeOneToClear = 0xFFFFFFFFu,
     .key = "chipset.gpe0_sts",
     .help = "GPE0_STS, PmBase+0x20"},
    {.name = "GPE0_EN",
     .offset = C::kGpe0En,
     .width = 4,
     .key = "chipset.gpe0_en",
     .help = "GPE0_EN, PmBase+0x28"},
};

// GPIO block: select (1 = GPIO), direction (1 = input) and level per bank. A level read shows
// the latch of GPIO outputs and the pin's level elsewhere (hook); latches start from the level
// settings.
constexpr RegisterDecl kGpioRegisters[] = {
    {.name = "GPIO_USE_SEL", .offset = C::kGpioSel[0], .width = 4, .reset = kPowerOnSelected[0]},
    {.name = "GP_IO_SEL", .offset = C::kGpioDir[0], .width = 4, .reset = kPowerOnInputs[0]},
    {.name = "GP_LVL",
     .offset = C::kGpioLvl[0],
     .width = 4,
     .hooks = kHookRead,
     .key = "chipset.gpio_lvl1",
     .help = "GPIO level 0-31, GpioBase+0x0C"},
    {.name = "GPIO_USE_SEL2", .offset = C::kGpioSel[1], .width = 4, .reset = kPowerOnSelected[1]},
    {.name = "GP_IO_SEL2", .offset = C::kGpioDir[1], .width = 4, .reset = kPowerOnInputs[1]},
    {.name = "GP_LVL2", .offset = C::kGpioLvl[1], .width = 4, .hooks = kHookRead},
    {.name = "GPIO_USE_SEL3", .offset = C::kGpioSel[2], .width = 4, .reset = kPowerOnSelected[2]},
    {.name = "GP_IO_SEL3", .offset = C::kGpioDir[2], .width = 4, .reset = kPowerOnInputs[2]},
    {.name = "GP_LVL3",
     .offset = C::kGpioLvl[2],
     .width = 4,
     .hooks = kHookRead,
     .key = "chipset.gpio_lvl3",
     .help = "GPIO level 64-95, GpioBase+0x48"},
};

// RTC: 0x70 selects a CMOS register with bits 6:0; bit 7 is the NMI mask, kept apart (hook) and
// not part of the index. 0x71 reads or writes the selected register.
constexpr RegisterDecl kRtcPortRegisters[] = {
    {.name = "RTC_INDEX", .offset = 0, .width = 1, .writeOnly = C::kNmiMask, .hooks = kHookWrite},
    {.name = "RTC_DATA", .offset = 1, .width = 1, .readOnly = 0xFF, .hooks = kHookRead | kHookWrite},
};

constexpr RegisterDecl kCmosRegisters[] = {
    {.name = "RTC_REG_B",
     .offset = C::kRtcRegB,
     .width = 1,
     .reset = 0x02,
     .key = "rtc.reg_b",
     .help = "RTC register B (0x02: 24-hour mode)"},
    {.name = "RTC_REG_D", .offset = C::kRtcRegD, .width = 1, .key = "rtc.reg_d", .help = "RTC register D"},
};

constexpr RegisterDecl kRcbaRegisters[] = {
    {.name = "RCBA_3414",
     .offset = C::kRcbaLanDisable,
     .width = 2,
     .key = "chipset.rcba_3414",
     .help = "RcbaBase+0x3414 (bit 5: LAN disabled)"},
};

constexpr RegisterDecl kLpcRegisters[] = {
    {.name = "LPC_4C", .offset = 0x4C, .width = 1, .key = "chipset.lpc_4c", .help = "PCI 0:31.0 offset 0x4C"},
    {.name = "LPC_A4", .offset = 0xA4, .width = 2, .key = "chipset.lpc_a4", .help = "PCI 0:31.0 offset 0xA4"},
};

constexpr BlockDecl kBlocks[] = {
    {.name = "pm", .bus = BusKind::Io, .size = C::kPmBlockSize, .registers = kPmRegisters, .complete = true},
    {.name = "gpio",
     .bus = BusKind::Io,
     .size = C::kGpioBlockSize,
     .registers = kGpioRegisters,
     .complete = true},
    {.name = "rtc_ports", .bus = BusKind::Io, .size = 2, .registers = kRtcPortRegisters, .complete = true},
    {.name = "cmos", .bus = BusKind::Internal, .size = 128, .registers = kCmosRegisters},
    {.name = "rcba",
     .bus = BusKind::Mmio,
     .size = C::kRcbaSize,
     .registers = kRcbaRegisters,
     .complete = true},
    {.name = "lpc", .bus = BusKind::Pci, .size = 256, .registers = kLpcRegisters, .complete = true},
};

void RegisterKeys(SettingsSchema& schema, const std::string& reader) {
  auto must = [](Result<void> r) {
    if (!r) {
      std::fprintf(stderr, "Chipset: %s\n", r.error().c_str());
      std::abort();
    }
  };
  // The chipset decodes its blocks at the bases the PLATFORM_INFO record tells the firmware.
  must(schema.AddKey("platform.pm_base",
                     SettingType::IoBase(0x400, Chipset::kPmBlockSize, "ACPI power-management I/O base"),
                     reader));
  must(schema.AddKey("platform.gpio_base",
                     SettingType::IoBase(0x500, Chipset::kGpioBlockSize, "chipset GPIO I/O base"), reader));
  must(schema.AddKey("platform.rcba_base", SettingType::U32(0xFED1C000u, "root-complex register block base"),
                     reader));
  // A port byte set inside the GPIO block is the level the board shows there.
  must(schema.AddPattern("ports.0xNNN", {{"0xNNN", 0xFFFF, true}},
                         SettingType::Byte(0, "initial byte behind I/O port 0xNNN"), reader));
}

}  // namespace

const DeviceType Chipset::kType = {.name = "Chipset",
                                   .blocks = kBlocks,
                                   .registerKeys = RegisterKeys,
                                   .attach = [](Board& board) -> Device* { return AttachChipset(board); }};

Chipset::Chipset(Board& board) : Device(board, kType) {
  const Settings& s = board.settings();
  pm_base_ = static_cast<uint16_t>(s.Uint("platform.pm_base"));
  gpio_base_ = static_cast<uint16_t>(s.Uint("platform.gpio_base"));
  rcba_base_ = static_cast<uint32_t>(s.Uint("platform.rcba_base"));

  // Input levels start where the latches do; a port byte set inside the block overrides both.
  RegisterBlock& gpio = block(kGpio);
  std::array<uint32_t, 3>& input = *gpioInput_;
  for (unsigned b = 0; b < 3; ++b) input[b] = static_cast<uint32_t>(gpio.Peek(kGpioLvl[b], 4));
  for (const SettingValue& v : s.ExplicitUnder("ports")) {
    uint64_t port = v.indices.at(0);
    if (port < gpio_base_ || port >= uint64_t{gpio_base_} + kGpioBlockSize) continue;
    uint16_t off = static_cast<uint16_t>(port - gpio_base_);
    for (unsigned b = 0; b < 3; ++b) {
      if (off >= kGpioLvl[b] && off < kGpioLvl[b] + 4) {
        unsigned shift = 8 * (off - kGpioLvl[b]);
        input[b] = (input[b] & ~(0xFFu << shift)) | (static_cast<uint32_t>(s.Uint(v.key)) << shift);
      }
    }
  }
  for (unsigned b = 0; b < 3; ++b) gpio.Poke(kGpioLvl[b], 4, input[b]);
}

void Chipset::Attach() {
  block(kPm).AttachAt(pm_base_);
  block(kGpio).AttachAt(gpio_base_);
  block(kRtcPorts).AttachAt(kRtcIndexPort);
  block(kRcba).AttachAt(rcba_base_);
  block(kLpc).AttachAt((uint32_t{kLpcBus} << 16) | (uint32_t{kLpcDev} << 8) | kLpcFn);
  JoinBoard();
}

uint32_t Chipset::OnRead(RegisterBlock& blk, const RegisterAccess& access) {
  if (&blk == &block(kRtcPorts))
    return static_cast<uint32_t>(block(kCmos).Peek(block(kRtcPorts).Peek(0, 1), 1));
  // A level register.
  for (unsigned b = 0; b < 3; ++b)
    if (access.reg.offset == kGpioLvl[b]) return ShownLevel(b);
  return access.value;
}

void Chipset::OnWrite(RegisterBlock& blk, const RegisterAccess& access) {
  if (&blk == &block(kRtcPorts)) {
    if (access.reg.offset == 0) {
      *nmiMasked_ = (access.value & kNmiMask) != 0;
    } else {
      block(kCmos).Poke(static_cast<uint32_t>(block(kRtcPorts).Peek(0, 1)), 1, access.value & 0xFF);
    }
    return;
  }
  // PM1_CNT.
  *lastPm1CntWrite_ = (*lastPm1CntWrite_ & ~access.mask) | (access.value & access.mask);
  if ((access.value & access.mask & kSlpEn) == 0) return;
  const uint32_t cnt = static_cast<uint32_t>(blk.Peek(kPm1Cnt, 4));
  if (((cnt >> kSlpTypShift) & kSlpTypMask) == kSlpTypS5) board().PowerOff("S5", board().accessModule());
  // Other sleep types are latched and nothing happens: the board has no model of S1-S4.
}

uint32_t Chipset::ShownLevel(unsigned bank) const {
  const RegisterBlock& gpio = block(kGpio);
  const uint32_t selected = static_cast<uint32_t>(gpio.Peek(kGpioSel[bank], 4));
  const uint32_t inputs = static_cast<uint32_t>(gpio.Peek(kGpioDir[bank], 4));
  const uint32_t latch = static_cast<uint32_t>(gpio.Peek(kGpioLvl[bank], 4));
  // The latch drives only a pin that is a GPIO and an output; an input, or a pin left to its
  // native function, shows the level the board puts on it.
  const uint32_t driven = selected & ~inputs;
  return (latch & driven) | ((*gpioInput_)[bank] & ~driven);
}

uint32_t Chipset::Pm(uint16_t offset, unsigned width) const {
  // SLP_EN is never stored, so the stored bytes are what a read shows.
  return static_cast<uint32_t>(block(kPm).Peek(offset, width));
}

uint32_t Chipset::GpioRegister(uint16_t offset) const {
  uint32_t v = 0;
  for (unsigned i = 0; i < 4; ++i) {
    const unsigned at = offset + i;
    uint8_t b = static_cast<uint8_t>(block(kGpio).Peek(at, 1));
    for (unsigned bank = 0; bank < 3; ++bank)
      if (at >= kGpioLvl[bank] && at < kGpioLvl[bank] + 4u)
        b = static_cast<uint8_t>(ShownLevel(bank) >> (8 * (at - kGpioLvl[bank])));
    v |= uint32_t{b} << (8 * i);
  }
  return v;
}

bool Chipset::GpioLevel(unsigned gpio) const { return (ShownLevel(gpio / 32) >> (gpio % 32)) & 1; }

void Chipset::SetGpioInput(unsigned gpio, bool high) {
  uint32_t bit = 1u << (gpio % 32);
  uint32_t& level = (*gpioInput_)[gpio / 32];
  level = high ? level | bit : level & ~bit;
}

uint8_t Chipset::Rtc(uint8_t reg) const { return static_cast<uint8_t>(block(kCmos).Peek(reg & 0x7F, 1)); }

uint8_t Chipset::Lpc(uint16_t reg) const { return static_cast<uint8_t>(block(kLpc).Peek(reg & 0xFF, 1)); }

Chipset* AttachChipset(Board& board) {
  Chipset* device = board.Own<Chipset>(board);
  device->Attach();
  return device;
}

}  // namespace corvanix
