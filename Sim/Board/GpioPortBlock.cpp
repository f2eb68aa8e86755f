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

// The pin data registers: a strap pin's bit shows the strap and keeps it through writes. The
// registers 0x16-0x1A are held at zero around the ready-to-boot EC writes. The other registers
// of the block are not modelled: they keep what is written, and an access is reported.
constexpr uint8_t kDataHooks = kHookRead | kHookWrite;
constexpr RegisterDecl kRegisters[] = {
    {.name = "GPIO_HOLD0", .offset = 0x16},
    {.name = "GPIO_HOLD1", .offset = 0x17},
    {.name = "GPIO_HOLD2", .offset = 0x18},
    {.name = "GPIO_HOLD3", .offset = 0x19},
    {.name = "GPIO_HOLD4", .offset = 0x1A},
    {.name = "GPIO_DATA1", .offset = 0x4B, .hooks = kDataHooks},
    {.name = "GPIO_DATA2", .offset = 0x4C, .hooks = kDataHooks},
    {.name = "GPIO_DATA3", .offset = 0x4D, .hooks = kDataHooks},
    {.name = "GPIO_DATA4", .offset = 0x4E, .hooks = kDataHooks},
    {.name = "GPIO_DATA5", .offset = 0x4F, .hooks = kDataHooks},
    {.name = "GPIO_DATA6", .offset = 0x50, .hooks = kDataHooks},
    {.name = "GPIO_DATA7", .offset = 0x62, .hooks = kDataHooks},
    {.name = "GPIO_DATA8", .offset = 0x63, .hooks = kDataHooks},
};

constexpr BlockDecl kBlocks[] = {
    {.name = "ports",
     .bus = BusKind::Io,
     .size = GpioPortBlock::kSize,
     .registers = kRegisters,
     .complete = true},
};

std::string StrapKey(unsigned strap) { return "gpio.strap" + std::to_string(strap); }

void RegisterKeys(SettingsSchema& schema, const std::string& reader) {
  auto must = [](Result<void> r) {
    if (!r) {
      std::fprintf(stderr, "GpioPortBlock: %s\n", r.error().c_str());
      std::abort();
    }
  };
  must(schema.AddKey("straps", SettingType::Count(0, "the three board-identity strap bits", 7), reader));
  for (unsigned s = 0; s < GpioPortBlock::kStraps; ++s) {
    must(schema.AddKey(
        StrapKey(s),
        SettingType::Count(
            kDefaultStrapTokens[s],
            "GPIO token number of the pin that board-identity strap " + std::to_string(s) + " drives", 255),
        reader));
  }
  // The block starts from the port bytes the board is given.
  must(schema.AddPattern("ports.0xNNN", {{"0xNNN", 0xFFFF, true}},
                         SettingType::Byte(0, "initial byte behind I/O port 0xNNN"), reader));
}

}  // namespace

const DeviceType GpioPortBlock::kType = {
    .name = "GpioPortBlock",
    .blocks = kBlocks,
    .registerKeys = RegisterKeys,
    .attach = [](Board& board) -> Device* { return AttachGpioPortBlock(board); }};

std::optional<GpioPortBlock::Pin> GpioPortBlock::PinOf(uint8_t token) {
  unsigned group = token / 10, bit = token % 10;
  if (group < 1 || group > 8 || bit > 7) return std::nullopt;
  return Pin{static_cast<uint16_t>(kBase + kGroupRegister[group]), static_cast<uint8_t>(bit)};
}

GpioPortBlock::GpioPortBlock(Board& board) : Device(board, kType) {
  const Settings& settings = board.settings();
  for (const SettingValue& v : settings.ExplicitUnder("ports")) {
    uint64_t port = v.indices.at(0);
    if (port >= kBase && port < kBase + kSize)
      block(0).Poke(static_cast<uint32_t>(port - kBase), 1, settings.Uint(v.key));
  }
  straps_ = static_cast<uint8_t>(settings.Uint("straps"));
  for (unsigned s = 0; s < kStraps; ++s) strap_tokens_[s] = static_cast<uint8_t>(settings.Uint(StrapKey(s)));
}

void GpioPortBlock::Attach() {
  block(0).AttachAt(kBase);
  JoinBoard();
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

uint32_t GpioPortBlock::OnRead(RegisterBlock&, const RegisterAccess& access) {
  const uint16_t port = static_cast<uint16_t>(kBase + access.reg.offset);
  return static_cast<uint8_t>((access.value & ~StrapMask(port)) | StrapLevels(port));
}

void GpioPortBlock::OnWrite(RegisterBlock& block, const RegisterAccess& access) {
  // Strap pins are inputs: their bits keep what the pins drive.
  const uint8_t mask = StrapMask(static_cast<uint16_t>(kBase + access.reg.offset));
  block.Poke(access.reg.offset, 1, (access.old & mask) | (access.value & ~mask));
}

uint8_t GpioPortBlock::Peek(uint16_t port) const {
  if (port < kBase || port >= kBase + kSize) return 0;
  const uint8_t stored = static_cast<uint8_t>(block(0).Peek(port - kBase, 1));
  return static_cast<uint8_t>((stored & ~StrapMask(port)) | StrapLevels(port));
}

GpioPortBlock* AttachGpioPortBlock(Board& board) {
  GpioPortBlock* device = board.Own<GpioPortBlock>(board);
  device->Attach();
  return device;
}

}  // namespace corvanix
