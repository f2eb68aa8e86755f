#include "Board/LanController.h"

#include "Board/Settings.h"

namespace corvanix {

namespace {

std::map<const Board*, LanController*>& Devices() {
  static std::map<const Board*, LanController*> devices;
  return devices;
}

constexpr uint32_t kOpcodeShift = 26;
constexpr uint32_t kOpWrite = 1;
constexpr uint32_t kOpRead = 2;
constexpr uint32_t kPhyAddrShift = 21;
constexpr uint32_t kRegShift = 16;
constexpr uint32_t kPmcsPowerState = 0x0003;
constexpr uint32_t kPmcsPmeEnable = 0x0100;

uint32_t PhyKey(unsigned page, unsigned reg) { return (uint32_t{page} << 5) | reg; }

}  // namespace

LanController::LanController(Board& board) : board_(board) {
  const Settings& s = board.settings();
  uint16_t pmcs = static_cast<uint16_t>(s.Uint("lan.pmcs"));
  config_[kPmcs] = static_cast<uint8_t>(pmcs);
  config_[kPmcs + 1] = static_cast<uint8_t>(pmcs >> 8);
  mac_[kWuc] = static_cast<uint32_t>(s.Uint("lan.wuc"));
  mac_[kRal0] = static_cast<uint32_t>(s.Uint("lan.ral0"));
  mac_[kRah0] = static_cast<uint32_t>(s.Uint("lan.rah0"));
  mac_[kPhyCtrl] = static_cast<uint32_t>(s.Uint("lan.phy_ctrl"));
  fwsm_ = static_cast<uint32_t>(s.Uint("lan.fwsm"));
  semaphore_granted_ = s.Text("lan.semaphore") == "grant";
  TaggedValue mdic = s.Tagged("lan.mdic");
  if (mdic.word == "ready") mdic_after_ = 0;
  if (mdic.word == "after") mdic_after_ = mdic.arg.value_or(0);
  for (const SettingValue& v : s.ExplicitUnder("lan.phy")) {
    unsigned page = static_cast<unsigned>(v.indices.at(0));
    unsigned reg = static_cast<unsigned>(v.indices.at(1));
    uint16_t value = static_cast<uint16_t>(s.Uint(v.key));
    if (page == kWakeUpPage) {
      wakeup_[reg] = value;
    } else if (reg != kPageSelect) {
      phy_[PhyKey(page, reg)] = value;
    }
  }
}

LanController::~LanController() {
  auto it = Devices().find(&board_);
  if (it != Devices().end() && it->second == this) Devices().erase(it);
}

LanController* LanController::On(const Board& board) {
  auto it = Devices().find(&board);
  return it == Devices().end() ? nullptr : it->second;
}

void LanController::Attach() {
  Devices()[&board_] = this;
  board_.AttachPci(kBus, kDev, kFn, this);
  board_.AddState(this);
}

// ---- configuration space ----

uint32_t LanController::Config(uint16_t reg, unsigned width) const {
  uint32_t v = 0;
  for (unsigned i = 0; i < width && reg + i < config_.size(); ++i) v |= uint32_t{config_[reg + i]} << (8 * i);
  return v;
}

uint32_t LanController::ConfigRead(uint16_t reg, unsigned width) {
  if (reg + width > config_.size()) return 0xFFFFFFFFu;
  return Config(reg, width);
}

void LanController::ConfigWrite(uint16_t reg, unsigned width, uint32_t value) {
  if (reg + width > config_.size()) return;
  for (unsigned i = 0; i < width; ++i) {
    uint16_t r = static_cast<uint16_t>(reg + i);
    uint8_t b = static_cast<uint8_t>(value >> (8 * i));
    if (r >= kBar0 && r < kBar0 + 4) {
      // The window is 128 KiB: its low 17 bits do not hold an address; bit 3:0 are the BAR's
      // type (32-bit memory, not prefetchable) and read 0.
      uint32_t mask = static_cast<uint32_t>(~(kWindowSize - 1)) >> (8 * (r - kBar0));
      config_[r] = b & static_cast<uint8_t>(mask);
    } else if (r == kPmcs) {
      config_[r] = static_cast<uint8_t>((config_[r] & ~kPmcsPowerState) | (b & kPmcsPowerState));
    } else if (r == kPmcs + 1) {
      uint8_t enable = kPmcsPmeEnable >> 8, status = kPmeStatus >> 8;
      uint8_t kept = static_cast<uint8_t>(config_[r] & ~enable & ~(b & status));  // PME status: one clears
      config_[r] = static_cast<uint8_t>(kept | (b & enable));
    } else {
      config_[r] = b;
    }
  }
  // The window follows BAR 0; a range once claimed stays ours but no longer decodes.
  uint32_t bar = Config(kBar0, 4);
  if (bar != 0 && bar != attached_at_) {
    board_.AttachMmio(bar, uint64_t{bar} + kWindowSize - 1, this);
    attached_at_ = bar;
  }
}

bool LanController::Decodes(uint64_t addr) const {
  uint32_t bar = Config(kBar0, 4);
  return (Config(kCommand, 2) & kMemorySpace) != 0 && bar != 0 && addr >= bar &&
         addr < uint64_t{bar} + kWindowSize;
}

// ---- MAC registers ----

uint64_t LanController::MmioRead(uint64_t addr, unsigned width) {
  if (!Decodes(addr)) return ~0ull;
  uint32_t offset = static_cast<uint32_t>(addr - Config(kBar0, 4));
  uint32_t dword = ReadMac(offset & ~3u);
  return (dword >> (8 * (offset & 3))) & (width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1);
}

void LanController::MmioWrite(uint64_t addr, unsigned width, uint64_t value) {
  if (!Decodes(addr)) return;
  uint32_t offset = static_cast<uint32_t>(addr - Config(kBar0, 4));
  if (width >= 4 && (offset & 3) == 0) {
    WriteMac(offset, static_cast<uint32_t>(value));
    return;
  }
  // A narrow write merges into the dword register.
  uint32_t shift = 8 * (offset & 3);
  uint32_t mask = ((width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1)) << shift;
  uint32_t old = Mac(offset & ~3u);
  WriteMac(offset & ~3u, (old & ~mask) | ((static_cast<uint32_t>(value) << shift) & mask));
}

uint32_t LanController::Mac(uint32_t offset) const {
  if (offset == kFwsm) return fwsm_;
  auto it = mac_.find(offset);
  return it == mac_.end() ? 0 : it->second;
}

uint32_t LanController::ReadMac(uint32_t offset) {
  if (offset == kMdic && mdic_busy_ && mdic_after_) {
    ++mdic_polls_;
    if (mdic_polls_ > *mdic_after_) CompleteMdic();
  }
  return Mac(offset);
}

void LanController::WriteMac(uint32_t offset, uint32_t value) {
  switch (offset) {
    case kMdic:
      StartMdic(value);
      return;
    case kExtcnfCtrl:
      mac_[offset] = semaphore_granted_ ? value : value & ~kSwFlag;
      return;
    case kFwsm:
      return;  // owned by the controller's firmware
    default:
      mac_[offset] = value;
  }
}

void LanController::StartMdic(uint32_t command) {
  mac_[kMdic] = command & ~(kMdicReady | kMdicError);
  mdic_busy_ = true;
  mdic_polls_ = 0;
}

void LanController::CompleteMdic() {
  uint32_t command = mac_[kMdic];
  mdic_busy_ = false;
  unsigned op = (command >> kOpcodeShift) & 3;
  unsigned address = (command >> kPhyAddrShift) & 0x1F;
  unsigned reg = (command >> kRegShift) & 0x1F;
  if (address != kPhyAddress || (op != kOpWrite && op != kOpRead)) {
    mac_[kMdic] = (command & ~0xFFFFu) | 0xFFFFu | kMdicReady | kMdicError;
    return;
  }
  if (op == kOpWrite) {
    PhyWrite(reg, static_cast<uint16_t>(command));
    mac_[kMdic] = command | kMdicReady;
  } else {
    mac_[kMdic] = (command & ~0xFFFFu) | PhyRead(reg) | kMdicReady;
  }
}

// ---- PHY ----

uint16_t LanController::Phy(unsigned page, unsigned reg) const {
  if (reg == kPageSelect) return static_cast<uint16_t>(page_ << 5);
  auto it = phy_.find(PhyKey(page, reg));
  return it == phy_.end() ? 0 : it->second;
}

uint16_t LanController::WakeUp(unsigned reg) const {
  auto it = wakeup_.find(reg);
  return it == wakeup_.end() ? 0 : it->second;
}

std::string LanController::WakeUpSummary() const {
  const bool valid = (WakeUp(kWakeUpAddressControl) & kAddressValid) != 0;
  const bool apm = (WakeUp(kWakeUpControl) & kApmWakeEnable) != 0;
  if (!valid && !apm) return "PHY wake-up not armed";
  std::string address;
  for (unsigned word = 0; word < 3; ++word) {
    uint16_t w = WakeUp(kWakeUpAddressWord0 + word);
    for (unsigned byte = 0; byte < 2; ++byte) {
      address += (address.empty() ? "" : ":") + Hex(static_cast<uint8_t>(w >> (8 * byte)), 2).substr(2);
    }
  }
  const bool host = (Phy(kPortControlPage, kPortControl) & kHostWakeUp) != 0;
  return std::string("PHY wake-up armed: station address ") + address + (valid ? " valid" : " not valid") +
         ", APM wake " + (apm ? "on" : "off") + ", host wake-up " + (host ? "on" : "off");
}

uint16_t LanController::PhyRead(unsigned reg) {
  if (page_ == kWakeUpPage && reg == kWakeUpData) return WakeUp(Phy(kWakeUpPage, kWakeUpAddress));
  return Phy(page_, reg);
}

void LanController::PhyWrite(unsigned reg, uint16_t value) {
  if (reg == kPageSelect) {
    page_ = value >> 5;
  } else if (page_ == kWakeUpPage && reg == kWakeUpData) {
    wakeup_[Phy(kWakeUpPage, kWakeUpAddress)] = value;
  } else {
    phy_[PhyKey(page_, reg)] = value;
  }
}

// ---- state ----

nlohmann::json LanController::SaveState() const {
  auto dump = [](const auto& m) {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [k, v] : m) j[Hex(k, 4)] = v;
    return j;
  };
  return nlohmann::json{{"config", config_},         {"mac", dump(mac_)},           {"mdic_busy", mdic_busy_},
                        {"mdic_polls", mdic_polls_}, {"attached_at", attached_at_}, {"page", page_},
                        {"phy", dump(phy_)},         {"wakeup", dump(wakeup_)}};
}

void LanController::LoadState(const nlohmann::json& state) {
  auto load = [](const nlohmann::json& j, auto& m) {
    m.clear();
    for (const auto& [k, v] : j.items()) m[static_cast<uint32_t>(std::stoul(k, nullptr, 16))] = v;
  };
  config_ = state.at("config").get<decltype(config_)>();
  load(state.at("mac"), mac_);
  mdic_busy_ = state.at("mdic_busy").get<bool>();
  mdic_polls_ = state.at("mdic_polls").get<uint64_t>();
  page_ = state.at("page").get<unsigned>();
  load(state.at("phy"), phy_);
  load(state.at("wakeup"), wakeup_);
  uint32_t at = state.at("attached_at").get<uint32_t>();
  if (at != 0 && at != attached_at_) {
    board_.AttachMmio(at, uint64_t{at} + kWindowSize - 1, this);
    attached_at_ = at;
  }
}

LanController* AttachLanController(Board& board) {
  LanController* device = board.Own<LanController>(board);
  device->Attach();
  return device;
}

}  // namespace corvanix
