#include "Board/Chipset.h"

#include "Board/Settings.h"

namespace corvanix {

namespace {

std::map<const Board*, Chipset*>& Devices() {
  static std::map<const Board*, Chipset*> devices;
  return devices;
}

void Put(uint8_t* bytes, unsigned width, uint32_t value) {
  for (unsigned i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}
uint32_t Get(const uint8_t* bytes, unsigned width) {
  uint32_t v = 0;
  for (unsigned i = 0; i < width; ++i) v |= uint32_t{bytes[i]} << (8 * i);
  return v;
}

// Pins that are inputs at power-on: GPIO 20 (bank 0), 44 and 45 (bank 1), 67 (bank 2).
constexpr uint32_t kPowerOnInputs[3] = {1u << 20, (1u << 12) | (1u << 13), 1u << 3};

}  // namespace

// ---- bus adaptors: each block decodes its own range ----

class Chipset::PmPorts final : public IoDevice {
 public:
  explicit PmPorts(Chipset& c) : c_(c) {}
  uint32_t IoRead(uint16_t port, unsigned width) override {
    uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i)
      v |= uint32_t{c_.PmReadByte(static_cast<uint16_t>(port - c_.pm_base_ + i))} << (8 * i);
    return v;
  }
  void IoWrite(uint16_t port, unsigned width, uint32_t value) override {
    bool sleep = false;
    for (unsigned i = 0; i < width; ++i)
      c_.PmWriteByte(static_cast<uint16_t>(port - c_.pm_base_ + i), static_cast<uint8_t>(value >> (8 * i)),
                     &sleep);
    if (!sleep) return;
    uint32_t cnt = Get(&c_.pm_[kPm1Cnt], 4);
    if (((cnt >> kSlpTypShift) & kSlpTypMask) == kSlpTypS5)
      c_.board_.PowerOff("S5", c_.board_.accessModule());
  }

 private:
  Chipset& c_;
};

class Chipset::GpioPorts final : public IoDevice {
 public:
  explicit GpioPorts(Chipset& c) : c_(c) {}
  uint32_t IoRead(uint16_t port, unsigned width) override {
    uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i)
      v |= uint32_t{c_.GpioReadByte(static_cast<uint16_t>(port - c_.gpio_base_ + i))} << (8 * i);
    return v;
  }
  void IoWrite(uint16_t port, unsigned width, uint32_t value) override {
    for (unsigned i = 0; i < width; ++i)
      c_.GpioWriteByte(static_cast<uint16_t>(port - c_.gpio_base_ + i),
                       static_cast<uint8_t>(value >> (8 * i)));
  }

 private:
  Chipset& c_;
};

class Chipset::RtcPorts final : public IoDevice {
 public:
  explicit RtcPorts(Chipset& c) : c_(c) {}
  uint32_t IoRead(uint16_t port, unsigned width) override {
    uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i) {
      uint16_t p = static_cast<uint16_t>(port + i);
      uint8_t b = p == kRtcDataPort ? c_.cmos_[c_.cmos_index_] : c_.cmos_index_;
      v |= uint32_t{b} << (8 * i);
    }
    return v;
  }
  void IoWrite(uint16_t port, unsigned width, uint32_t value) override {
    for (unsigned i = 0; i < width; ++i) {
      uint16_t p = static_cast<uint16_t>(port + i);
      uint8_t b = static_cast<uint8_t>(value >> (8 * i));
      if (p == kRtcIndexPort) {
        c_.cmos_index_ = b & 0x7F;  // bit 7 masks NMI; it does not select a register
      } else {
        c_.cmos_[c_.cmos_index_] = b;
      }
    }
  }

 private:
  Chipset& c_;
};

class Chipset::Rcba final : public MmioDevice {
 public:
  explicit Rcba(Chipset& c) : c_(c) {}
  uint64_t MmioRead(uint64_t addr, unsigned width) override {
    uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) {
      auto it = c_.rcba_.find(static_cast<uint32_t>(addr - c_.rcba_base_ + i));
      v |= uint64_t{it == c_.rcba_.end() ? uint8_t{0} : it->second} << (8 * i);
    }
    return v;
  }
  void MmioWrite(uint64_t addr, unsigned width, uint64_t value) override {
    for (unsigned i = 0; i < width; ++i)
      c_.rcba_[static_cast<uint32_t>(addr - c_.rcba_base_ + i)] = static_cast<uint8_t>(value >> (8 * i));
  }

 private:
  Chipset& c_;
};

class Chipset::LpcConfig final : public PciDevice {
 public:
  explicit LpcConfig(Chipset& c) : c_(c) {}
  uint32_t ConfigRead(uint16_t reg, unsigned width) override {
    if (reg + width > c_.lpc_.size()) return 0xFFFFFFFFu;
    return Get(&c_.lpc_[reg], width);
  }
  void ConfigWrite(uint16_t reg, unsigned width, uint32_t value) override {
    if (reg + width <= c_.lpc_.size()) Put(&c_.lpc_[reg], width, value);
  }

 private:
  Chipset& c_;
};

// ---- the chipset ----

Chipset::Chipset(Board& board) : board_(board) {
  const Settings& s = board.settings();
  pm_base_ = static_cast<uint16_t>(s.Uint("platform.pm_base"));
  gpio_base_ = static_cast<uint16_t>(s.Uint("platform.gpio_base"));
  rcba_base_ = static_cast<uint32_t>(s.Uint("platform.rcba_base"));

  Put(&pm_[kPm1Sts], 2, static_cast<uint32_t>(s.Uint("chipset.pm1_sts")));
  Put(&pm_[kPm1En], 2, static_cast<uint32_t>(s.Uint("chipset.pm1_en")));
  Put(&pm_[kPm1Cnt], 4, static_cast<uint32_t>(s.Uint("chipset.pm1_cnt")) & ~kSlpEn);
  Put(&pm_[kGpe0Sts], 4, static_cast<uint32_t>(s.Uint("chipset.gpe0_sts")));
  Put(&pm_[kGpe0En], 4, static_cast<uint32_t>(s.Uint("chipset.gpe0_en")));

  gpio_input_ = {static_cast<uint32_t>(s.Uint("chipset.gpio_lvl1")), 0,
                 static_cast<uint32_t>(s.Uint("chipset.gpio_lvl3"))};
  // A port byte set inside the block is the level the board shows there.
  for (const SettingValue& v : s.ExplicitUnder("ports")) {
    uint64_t port = v.indices.at(0);
    if (port < gpio_base_ || port >= uint64_t{gpio_base_} + kGpioBlockSize) continue;
    uint16_t off = static_cast<uint16_t>(port - gpio_base_);
    for (unsigned b = 0; b < 3; ++b) {
      if (off >= kGpioLvl[b] && off < kGpioLvl[b] + 4) {
        unsigned shift = 8 * (off - kGpioLvl[b]);
        gpio_input_[b] =
            (gpio_input_[b] & ~(0xFFu << shift)) | (static_cast<uint32_t>(s.Uint(v.key)) << shift);
      }
    }
  }
  for (unsigned b = 0; b < 3; ++b) {
    Put(&gpio_[kGpioSel[b]], 4, 0xFFFFFFFFu);
    Put(&gpio_[kGpioDir[b]], 4, kPowerOnInputs[b]);
    Put(&gpio_[kGpioLvl[b]], 4, gpio_input_[b]);
  }

  rcba_[kRcbaLanDisable] = static_cast<uint8_t>(s.Uint("chipset.rcba_3414"));
  rcba_[kRcbaLanDisable + 1] = static_cast<uint8_t>(s.Uint("chipset.rcba_3414") >> 8);
  lpc_[0x4C] = static_cast<uint8_t>(s.Uint("chipset.lpc_4c"));
  Put(&lpc_[0xA4], 2, static_cast<uint32_t>(s.Uint("chipset.lpc_a4")));
  cmos_[kRtcRegB] = static_cast<uint8_t>(s.Uint("rtc.reg_b"));
  cmos_[kRtcRegD] = static_cast<uint8_t>(s.Uint("rtc.reg_d"));
}

Chipset::~Chipset() {
  auto it = Devices().find(&board_);
  if (it != Devices().end() && it->second == this) Devices().erase(it);
}

Chipset* Chipset::On(const Board& board) {
  auto it = Devices().find(&board);
  return it == Devices().end() ? nullptr : it->second;
}

void Chipset::Attach() {
  Devices()[&board_] = this;
  board_.AttachIo(pm_base_, static_cast<uint16_t>(pm_base_ + kPmBlockSize - 1), board_.Own<PmPorts>(*this));
  board_.AttachIo(gpio_base_, static_cast<uint16_t>(gpio_base_ + kGpioBlockSize - 1),
                  board_.Own<GpioPorts>(*this));
  board_.AttachIo(kRtcIndexPort, kRtcDataPort, board_.Own<RtcPorts>(*this));
  board_.AttachMmio(rcba_base_, uint64_t{rcba_base_} + kRcbaSize - 1, board_.Own<Rcba>(*this));
  board_.AttachPci(kLpcBus, kLpcDev, kLpcFn, board_.Own<LpcConfig>(*this));
  board_.AddState(this);
}

uint8_t Chipset::PmReadByte(uint16_t offset) const {
  if (offset >= kPmBlockSize) return 0xFF;
  uint8_t v = pm_[offset];
  if (offset == kPm1Cnt + 1) v &= static_cast<uint8_t>(~(kSlpEn >> 8));
  return v;
}

void Chipset::PmWriteByte(uint16_t offset, uint8_t value, bool* sleep) {
  if (offset >= kPmBlockSize) return;
  if (offset >= kPm1Cnt && offset < kPm1Cnt + 4) {
    unsigned shift = 8 * (offset - kPm1Cnt);
    last_pm1_cnt_write_ = (last_pm1_cnt_write_ & ~(0xFFu << shift)) | (uint32_t{value} << shift);
  }
  bool statusByte = offset < kPm1Sts + 2 || (offset >= kGpe0Sts && offset < kGpe0Sts + 4);
  if (statusByte) {
    pm_[offset] &= static_cast<uint8_t>(~value);  // write one to clear
  } else if (offset == kPm1Cnt + 1) {
    if (value & (kSlpEn >> 8)) *sleep = true;
    pm_[offset] = value & static_cast<uint8_t>(~(kSlpEn >> 8));
  } else {
    pm_[offset] = value;
  }
}

uint32_t Chipset::Pm(uint16_t offset, unsigned width) const {
  uint32_t v = 0;
  for (unsigned i = 0; i < width; ++i)
    v |= uint32_t{PmReadByte(static_cast<uint16_t>(offset + i))} << (8 * i);
  return v;
}

uint8_t Chipset::GpioReadByte(uint16_t offset) const {
  if (offset >= kGpioBlockSize) return 0xFF;
  for (unsigned b = 0; b < 3; ++b) {
    if (offset >= kGpioLvl[b] && offset < kGpioLvl[b] + 4) {
      unsigned i = offset - kGpioLvl[b];
      uint8_t inputs = gpio_[kGpioDir[b] + i];
      uint8_t level = static_cast<uint8_t>(gpio_input_[b] >> (8 * i));
      return static_cast<uint8_t>((gpio_[offset] & ~inputs) | (level & inputs));
    }
  }
  return gpio_[offset];
}

void Chipset::GpioWriteByte(uint16_t offset, uint8_t value) {
  if (offset < kGpioBlockSize) gpio_[offset] = value;
}

uint32_t Chipset::GpioRegister(uint16_t offset) const {
  uint32_t v = 0;
  for (unsigned i = 0; i < 4; ++i) v |= uint32_t{GpioReadByte(static_cast<uint16_t>(offset + i))} << (8 * i);
  return v;
}

bool Chipset::GpioLevel(unsigned gpio) const {
  return (GpioRegister(kGpioLvl[gpio / 32]) >> (gpio % 32)) & 1;
}

void Chipset::SetGpioInput(unsigned gpio, bool high) {
  uint32_t bit = 1u << (gpio % 32);
  gpio_input_[gpio / 32] = high ? gpio_input_[gpio / 32] | bit : gpio_input_[gpio / 32] & ~bit;
}

nlohmann::json Chipset::SaveState() const {
  nlohmann::json rcba = nlohmann::json::object();
  for (const auto& [off, v] : rcba_) rcba[Hex(off, 4)] = v;
  return nlohmann::json{{"pm", pm_},     {"last_pm1_cnt_write", last_pm1_cnt_write_},
                        {"gpio", gpio_}, {"gpio_input", gpio_input_},
                        {"rcba", rcba},  {"lpc", lpc_},
                        {"cmos", cmos_}, {"cmos_index", cmos_index_}};
}

void Chipset::LoadState(const nlohmann::json& state) {
  pm_ = state.at("pm").get<decltype(pm_)>();
  last_pm1_cnt_write_ = state.at("last_pm1_cnt_write").get<uint32_t>();
  gpio_ = state.at("gpio").get<decltype(gpio_)>();
  gpio_input_ = state.at("gpio_input").get<decltype(gpio_input_)>();
  rcba_.clear();
  for (const auto& [key, value] : state.at("rcba").items())
    rcba_[static_cast<uint32_t>(std::stoul(key, nullptr, 16))] = value.get<uint8_t>();
  lpc_ = state.at("lpc").get<decltype(lpc_)>();
  cmos_ = state.at("cmos").get<decltype(cmos_)>();
  cmos_index_ = state.at("cmos_index").get<uint8_t>();
}

Chipset* AttachChipset(Board& board) {
  Chipset* device = board.Own<Chipset>(board);
  device->Attach();
  return device;
}

}  // namespace corvanix
