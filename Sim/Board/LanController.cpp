#include "Board/LanController.h"

#include <cstdio>
#include <cstdlib>

#include "Board/Settings.h"

namespace corvanix {

namespace {

using L = LanController;

constexpr uint32_t kOpcodeShift = 26;
constexpr uint32_t kOpWrite = 1;
constexpr uint32_t kOpRead = 2;
constexpr uint32_t kPhyAddrShift = 21;
constexpr uint32_t kRegShift = 16;
constexpr uint32_t kPmcsPowerState = 0x0003;
constexpr uint32_t kPmcsPmeEnable = 0x0100;

// Configuration space: the registers the board's firmware programs. Other registers are plain
// storage, and firmware that touches one is reported (a guest error).
constexpr RegisterDecl kConfigRegisters[] = {
    {.name = "COMMAND", .offset = L::kCommand, .width = 2},
    // The window is 128 KiB: the low 17 bits hold no address, and bits 3:0 (32-bit memory, not
    // prefetchable) read 0. The window follows the BAR (hook).
    {.name = "BAR0", .offset = L::kBar0, .width = 4, .readOnly = L::kWindowSize - 1, .hooks = kHookWrite},
    {.name = "PMCS",
     .offset = L::kPmcs,
     .width = 2,
     .readOnly = 0xFFFFu & ~(kPmcsPowerState | kPmcsPmeEnable | L::kPmeStatus),
     .writeOneToClear = L::kPmeStatus,
     .key = "lan.pmcs",
     .help = "PMCS, PCI 0:25.0 offset 0xCC (bits 1:0 power state, 0 = D0)"},
};

// MAC registers in the memory window; other offsets are plain storage, reported when touched.
constexpr RegisterDecl kMacRegisters[] = {
    {.name = "MDIC", .offset = L::kMdic, .width = 4, .hooks = kHookRead | kHookWrite},
    // Bits 31 and 30 are set by firmware before it looks at the power state.
    {.name = "MAC_002C", .offset = L::kMac2c, .width = 4},
    {.name = "EXTCNF_CTRL", .offset = L::kExtcnfCtrl, .width = 4, .hooks = kHookWrite},
    {.name = "PHY_CTRL", .offset = L::kPhyCtrl, .width = 4, .key = "lan.phy_ctrl", .help = "PHY_CTRL"},
    {.name = "RAL0",
     .offset = L::kRal0,
     .width = 4,
     .reset = 0x56341200u,
     .key = "lan.ral0",
     .help = "RAL0, receive address 0 bits 31:0"},
    {.name = "RAH0",
     .offset = L::kRah0,
     .width = 4,
     .reset = 0x8000BC9Au,
     .key = "lan.rah0",
     .help = "RAH0, receive address 0 bits 47:32 and valid"},
    {.name = "WUC",
     .offset = L::kWuc,
     .width = 4,
     .reset = 0x1,
     .key = "lan.wuc",
     .help = "WUC (bit 0: APM wake enabled)"},
    // Owned by the controller's firmware.
    {.name = "FWSM",
     .offset = L::kFwsm,
     .width = 4,
     .readOnly = 0xFFFFFFFFu,
     .key = "lan.fwsm",
     .help = "FWSM"},
};

constexpr BlockDecl kBlocks[] = {
    {.name = "config", .bus = BusKind::Pci, .size = 256, .registers = kConfigRegisters, .complete = true},
    {.name = "mac",
     .bus = BusKind::Mmio,
     .size = L::kWindowSize,
     .registers = kMacRegisters,
     .complete = true},
};

void RegisterKeys(SettingsSchema& schema, const std::string& reader) {
  auto must = [](Result<void> r) {
    if (!r) {
      std::fprintf(stderr, "LanController: %s\n", r.error().c_str());
      std::abort();
    }
  };
  must(schema.AddKey(
      "lan.semaphore",
      SettingType::Enum({"grant", "never"}, "grant", "PHY software semaphore: granted or never"), reader));
  must(schema.AddKey("lan.mdic",
                     SettingType::LanMdic("ready",
                                          "MDIC ready bit: at once, never, after K polls, or for the first N "
                                          "commands only"),
                     reader));
  must(schema.AddKey(
      "lan.window",
      SettingType::Enum({"answer", "float"}, "answer",
                        "MAC register window: answers, or floats (reads all ones, writes lost)"),
      reader));
  must(schema.AddPattern("lan.phy.PAGE.REG", {{"PAGE", 0xFFFF}, {"REG", 31}},
                         SettingType::U16(0, "initial value of PHY register REG of page PAGE"), reader));
}

uint32_t PhyKey(unsigned page, unsigned reg) { return (uint32_t{page} << 5) | reg; }

}  // namespace

const DeviceType LanController::kType = {
    .name = "LanController",
    .blocks = kBlocks,
    .registerKeys = RegisterKeys,
    .attach = [](Board& board) -> Device* { return AttachLanController(board); }};

LanController::LanController(Board& board) : Device(board, kType) {
  const Settings& s = board.settings();
  semaphore_granted_ = s.Text("lan.semaphore") == "grant";
  TaggedValue mdic = s.Tagged("lan.mdic");
  if (mdic.word == "ready") mdic_after_ = 0;
  if (mdic.word == "after") mdic_after_ = mdic.arg.value_or(0);
  if (mdic.word == "never_after") {
    mdic_after_ = 0;
    mdic_answered_ = mdic.arg.value_or(0);
  }
  window_floats_ = s.Text("lan.window") == "float";
  for (const SettingValue& v : s.ExplicitUnder("lan.phy")) {
    unsigned page = static_cast<unsigned>(v.indices.at(0));
    unsigned reg = static_cast<unsigned>(v.indices.at(1));
    uint16_t value = static_cast<uint16_t>(s.Uint(v.key));
    if (page == kWakeUpPage) {
      (*wakeup_)[reg] = value;
    } else if (reg != kPageSelect) {
      (*phy_)[PhyKey(page, reg)] = value;
    }
  }
}

void LanController::Attach() {
  config().AttachAt((uint32_t{kBus} << 16) | (uint32_t{kDev} << 8) | kFn);
  JoinBoard();
}

// ---- configuration space ----

uint32_t LanController::Config(uint16_t reg, unsigned width) const {
  return static_cast<uint32_t>(config().Peek(reg, width));
}

// The MAC registers answer only while memory space is enabled and BAR 0 points at the window;
// otherwise the window floats (reads all ones, writes are lost).
bool LanController::Decodes(const RegisterBlock& block) const {
  if (&block != &mac()) return true;
  const uint32_t bar = Config(kBar0, 4);
  return !window_floats_ && (Config(kCommand, 2) & kMemorySpace) != 0 && bar != 0 && block.base() == bar;
}

// ---- hooks ----

uint32_t LanController::OnRead(RegisterBlock&, const RegisterAccess& access) {
  // MDIC: a busy access completes on the poll the setting says.
  if (*mdicBusy_ && mdic_after_ && (!mdic_answered_ || *mdicCommands_ <= *mdic_answered_)) {
    ++*mdicPolls_;
    if (*mdicPolls_ > *mdic_after_) CompleteMdic();
  }
  (void)access;
  return Mac(kMdic);
}

void LanController::OnWrite(RegisterBlock& block, const RegisterAccess& access) {
  if (&block == &config()) {
    // BAR 0: the window moves with it.
    const uint32_t bar = Config(kBar0, 4);
    if (bar != 0 && (!mac().attached() || mac().base() != bar)) mac().AttachAt(bar);
    return;
  }
  if (access.reg.offset == kMdic) {
    StartMdic(access.value);
  } else if (!semaphore_granted_) {  // EXTCNF_CTRL: firmware holds the PHY for good
    mac().Poke(kExtcnfCtrl, 4, access.value & ~kSwFlag);
  }
}

// ---- MAC registers ----

uint32_t LanController::Mac(uint32_t offset) const { return static_cast<uint32_t>(mac().Peek(offset, 4)); }

void LanController::StartMdic(uint32_t command) {
  mac().Poke(kMdic, 4, command & ~(kMdicReady | kMdicError));
  *mdicBusy_ = true;
  *mdicPolls_ = 0;
  ++*mdicCommands_;
}

void LanController::CompleteMdic() {
  uint32_t command = Mac(kMdic);
  *mdicBusy_ = false;
  unsigned op = (command >> kOpcodeShift) & 3;
  unsigned address = (command >> kPhyAddrShift) & 0x1F;
  unsigned reg = (command >> kRegShift) & 0x1F;
  if (address != kPhyAddress || (op != kOpWrite && op != kOpRead)) {
    mac().Poke(kMdic, 4, (command & ~0xFFFFu) | 0xFFFFu | kMdicReady | kMdicError);
    return;
  }
  if (op == kOpWrite) {
    PhyWrite(reg, static_cast<uint16_t>(command));
    mac().Poke(kMdic, 4, command | kMdicReady);
  } else {
    mac().Poke(kMdic, 4, (command & ~0xFFFFu) | PhyRead(reg) | kMdicReady);
  }
}

// ---- PHY ----

uint16_t LanController::Phy(unsigned page, unsigned reg) const {
  if (reg == kPageSelect) return static_cast<uint16_t>(*page_ << 5);
  auto it = phy_->find(PhyKey(page, reg));
  return it == phy_->end() ? 0 : it->second;
}

uint16_t LanController::WakeUp(unsigned reg) const {
  auto it = wakeup_->find(reg);
  return it == wakeup_->end() ? 0 : it->second;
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
  if (*page_ == kWakeUpPage && reg == kWakeUpData) return WakeUp(Phy(kWakeUpPage, kWakeUpAddress));
  return Phy(*page_, reg);
}

void LanController::PhyWrite(unsigned reg, uint16_t value) {
  if (reg == kPageSelect) {
    *page_ = value >> 5;
  } else if (*page_ == kWakeUpPage && reg == kWakeUpData) {
    (*wakeup_)[Phy(kWakeUpPage, kWakeUpAddress)] = value;
  } else {
    (*phy_)[PhyKey(*page_, reg)] = value;
  }
}

LanController* AttachLanController(Board& board) {
  LanController* device = board.Own<LanController>(board);
  device->Attach();
  return device;
}

}  // namespace corvanix
