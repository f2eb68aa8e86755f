#include "Board/GpioPortBlock.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "Board/Settings.h"

namespace corvanix {

namespace {

// Register offset of each pin group's data register; group 0 has none.
constexpr std::array<uint8_t, 9> kGroupRegister = {0, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x62, 0x63};

// Where the straps are wired on a Corvanix 4500: the low three pins of group 4 (port 0x0C4E).
constexpr std::array<uint8_t, GpioPortBlock::kStraps> kDefaultStrapTokens = {40, 41, 42};

std::string StrapKey(unsigned strap) { return "gpio.strap" + std::to_string(strap); }

const bool kStrapKeysRegistered = [] {
  for (unsigned s = 0; s < GpioPortBlock::kStraps; ++s) {
    Result<void> r = Settings::Schema().AddKey(
        StrapKey(s),
        SettingType::Count(
            kDefaultStrapTokens[s],
            "GPIO token number of the pin that board-identity strap " + std::to_string(s) + " drives", 255),
        "GpioPortBlock");
    if (!r) {
      std::fprintf(stderr, "GpioPortBlock: %s\n", r.error().c_str());
      std::abort();
    }
  }
  return true;
}();

std::map<const Board*, GpioPortBlock*>& Devices() {
  static std::map<const Board*, GpioPortBlock*> devices;
  return devices;
}

}  // namespace

std::optional<GpioPortBlock::Pin> GpioPortBlock::PinOf(uint8_t token) {
  unsigned group = token / 10, bit = token % 10;
  if (group < 1 || group > 8 || bit > 7) return std::nullopt;
  return Pin{static_cast<uint16_t>(kBase + kGroupRegister[group]), static_cast<uint8_t>(bit)};
}

GpioPortBlock::GpioPortBlock(Board& board) : board_(board) {
  (void)kStrapKeysRegistered;
  const Settings& settings = board.settings();
  for (const SettingValue& v : settings.ExplicitUnder("ports")) {
    uint64_t port = v.indices.at(0);
    if (port >= kBase && port < kBase + kSize)
      regs_[port - kBase] = static_cast<uint8_t>(settings.Uint(v.key));
  }
  straps_ = static_cast<uint8_t>(settings.Uint("straps"));
  for (unsigned s = 0; s < kStraps; ++s) strap_tokens_[s] = static_cast<uint8_t>(settings.Uint(StrapKey(s)));
}

GpioPortBlock::~GpioPortBlock() {
  auto it = Devices().find(&board_);
  if (it != Devices().end() && it->second == this) Devices().erase(it);
}

GpioPortBlock* GpioPortBlock::On(const Board& board) {
  auto it = Devices().find(&board);
  return it == Devices().end() ? nullptr : it->second;
}

void GpioPortBlock::Attach() {
  Devices()[&board_] = this;
  board_.AttachIo(kBase, kBase + kSize - 1, this);
  board_.AddState(this);
}

uint8_t GpioPortBlock::StrapMask(uint16_t port) const {
  uint8_t mask = 0;
  for (uint8_t token : strap_tokens_) {
    std::optional<Pin> pin = PinOf(token);
    if (pin && pin->port == port) mask |= static_cast<uint8_t>(1u << pin->bit);
  }
  return mask;
}

uint8_t GpioPortBlock::StrapLevels(uint16_t port) const {
  uint8_t levels = 0;
  for (unsigned s = 0; s < kStraps; ++s) {
    std::optional<Pin> pin = PinOf(strap_tokens_[s]);
    if (pin && pin->port == port && ((straps_ >> s) & 1) != 0) levels |= static_cast<uint8_t>(1u << pin->bit);
  }
  return levels;
}

uint8_t GpioPortBlock::ReadByte(uint16_t port) const {
  uint8_t mask = StrapMask(port);
  return static_cast<uint8_t>((regs_[port - kBase] & ~mask) | StrapLevels(port));
}

void GpioPortBlock::WriteByte(uint16_t port, uint8_t value) {
  // Strap pins are inputs: their bits keep what the pins drive.
  uint8_t mask = StrapMask(port);
  regs_[port - kBase] = static_cast<uint8_t>((regs_[port - kBase] & mask) | (value & ~mask));
}

uint8_t GpioPortBlock::Peek(uint16_t port) const {
  if (port < kBase || port >= kBase + kSize) return 0;
  return ReadByte(port);
}

uint32_t GpioPortBlock::IoRead(uint16_t port, unsigned width) {
  uint32_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    uint16_t p = static_cast<uint16_t>(port + i);
    if (p >= kBase && p < kBase + kSize) value |= uint32_t{ReadByte(p)} << (8 * i);
  }
  return value;
}

void GpioPortBlock::IoWrite(uint16_t port, unsigned width, uint32_t value) {
  for (unsigned i = 0; i < width; ++i) {
    uint16_t p = static_cast<uint16_t>(port + i);
    if (p >= kBase && p < kBase + kSize) WriteByte(p, static_cast<uint8_t>(value >> (8 * i)));
  }
}

nlohmann::json GpioPortBlock::SaveState() const { return nlohmann::json{{"regs", regs_}}; }

void GpioPortBlock::LoadState(const nlohmann::json& state) {
  regs_ = state.at("regs").get<std::array<uint8_t, kSize>>();
}

GpioPortBlock* AttachGpioPortBlock(Board& board) {
  GpioPortBlock* device = board.Own<GpioPortBlock>(board);
  device->Attach();
  return device;
}

}  // namespace corvanix
