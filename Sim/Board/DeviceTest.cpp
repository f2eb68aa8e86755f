// The device kit, through a small device on a board's buses: masks, splitting and merging of
// access widths, hooks, moving, finding by type, saved state and the settings a declaration names.
#include "Board/Device.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Board/Settings.h"
#include "Trace/Trace.h"

namespace corvanix {
namespace {

// A block of five registers at 0x300 and a memory block with one register.
constexpr RegisterDecl kPorts[] = {
    {.name = "STS", .offset = 0x0, .width = 2, .readOnly = 0x00F0, .writeOneToClear = 0xFF00},
    {.name = "CTL", .offset = 0x2, .width = 2, .reset = 0x1234, .writeOnly = 0x8000, .hooks = kHookWrite},
    {.name = "CNT",
     .offset = 0x4,
     .width = 4,
     .hooks = kHookRead | kHookWrite,
     .key = "kittest.cnt",
     .help = "CNT at power-on"},
    {.name = "B0", .offset = 0x8, .width = 1, .hooks = kHookRead},
    {.name = "B1", .offset = 0x9, .width = 1, .hooks = kHookRead},
};
constexpr RegisterDecl kWindow[] = {{.name = "WIN", .offset = 0x10, .width = 4, .reset = 0xA5A5A5A5u}};
constexpr BlockDecl kBlocks[] = {
    {.name = "ports", .bus = BusKind::Io, .size = 0x10, .registers = kPorts},
    {.name = "window", .bus = BusKind::Mmio, .size = 0x100, .registers = kWindow, .floats = true},
};
const DeviceType kTestType = {.name = "KitTestDevice", .blocks = kBlocks};

// A board with only the test device: the board's own keys and the device's.
const SettingsSchema& KitSchema() {
  static const SettingsSchema schema = [] {
    SettingsSchema s;
    Board::RegisterKeys(s);
    RegisterDeviceKeys(s, kTestType);
    return s;
  }();
  return schema;
}

struct Seen {
  std::string what;
  uint32_t mask, old, value;
  bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << s.what << " mask " << Hex(s.mask) << " old " << Hex(s.old) << " value " << Hex(s.value);
}

class KitDevice final : public Device {
 public:
  explicit KitDevice(Board& board) : Device(board, kTestType) {
    block(0).AttachAt(0x300);
    block(1).AttachAt(0xE0000000u);
    JoinBoard();
  }
  uint32_t OnRead(RegisterBlock&, const RegisterAccess& a) override {
    seen.push_back({std::string("read ") + a.reg.name, a.mask, a.old, a.value});
    return a.reg.offset == 0x4 ? a.value + 1 : a.value;  // CNT reads one more than it holds
  }
  void OnWrite(RegisterBlock&, const RegisterAccess& a) override {
    seen.push_back({std::string("write ") + a.reg.name, a.mask, a.old, a.value});
    ++*writes;
  }
  std::vector<Seen> seen;
  DeviceState<uint32_t> writes{*this, "writes"};
};

class Kit {
 public:
  explicit Kit(std::vector<std::string> assignments = {})
      : settings_(Make(assignments)), board_(settings_, trace_) {
    device_ = board_.Own<KitDevice>(board_);
  }
  uint32_t In(uint16_t port, unsigned width) { return board_.Io(false, port, width, 0, "Tester"); }
  void Out(uint16_t port, unsigned width, uint32_t value) { board_.Io(true, port, width, value, "Tester"); }
  Board& board() { return board_; }
  KitDevice& dev() { return *device_; }

 private:
  static Settings Make(const std::vector<std::string>& assignments) {
    auto s = Settings::Layered(KitSchema(), std::nullopt, assignments);
    if (!s.ok()) ADD_FAILURE() << s.error();
    return s.ok() ? std::move(*s) : Settings(KitSchema());
  }
  Settings settings_;
  Trace trace_;
  Board board_;
  KitDevice* device_;
};

TEST(DeviceKit, MasksDecideWhatAWriteKeepsAndWhatAReadShows) {
  // STS: bits 15:8 write-one-to-clear, 7:4 read-only, 3:0 plain. CTL: bit 15 write-only.
  struct Case {
    const char* what;
    uint32_t offset, before, write, after;
  };
  const Case cases[] = {
      {"plain bits take the value; zeros keep status bits", 0, 0xFF00, 0x00FF, 0xFF0F},
      {"a one clears just that status bit", 0, 0xFF0F, 0x0100, 0xFE00},
      {"read-only bits stay", 0, 0x00F0, 0x0000, 0x00F0},
      {"a write-only bit is never kept", 2, 0x1234, 0x8001, 0x0001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Kit k;
    k.dev().block(0).Poke(c.offset, 2, c.before);
    k.Out(static_cast<uint16_t>(0x300 + c.offset), 2, c.write);
    EXPECT_EQ(Hex(k.dev().block(0).Peek(c.offset, 2)), Hex(c.after)) << "stored";
    EXPECT_EQ(Hex(k.In(static_cast<uint16_t>(0x300 + c.offset), 2)), Hex(c.after)) << "read back";
  }
  Kit k;
  EXPECT_EQ(k.In(0x302, 2), 0x1234u) << "CTL's reset value";
}

TEST(DeviceKit, AWideAccessIsSplitAtRegistersAndANarrowOneMergedIntoItsRegister) {
  Kit k;
  // A dword write over CTL and the low half of CNT: two register accesses, lowest first.
  k.Out(0x302, 4, 0xBEEF0077);
  ASSERT_EQ(k.dev().seen.size(), 2u);
  EXPECT_EQ(k.dev().seen[0], (Seen{"write CTL", 0xFFFF, 0x1234, 0x0077}));
  EXPECT_EQ(k.dev().seen[1], (Seen{"write CNT", 0x0000FFFF, 0, 0x0000BEEF}));
  k.dev().seen.clear();
  // A byte write into CNT's third byte is a merge: the hook sees the whole new register value.
  k.Out(0x306, 1, 0x5A);
  ASSERT_EQ(k.dev().seen.size(), 1u);
  EXPECT_EQ(k.dev().seen[0], (Seen{"write CNT", 0x00FF0000, 0x0000BEEF, 0x005ABEEF}));
  EXPECT_EQ(k.dev().block(0).Peek(4, 4), 0x005ABEEFu);
  k.dev().seen.clear();
  // A word read of two byte registers calls both read hooks, the lower port first; a byte read
  // of CNT's second byte gets that lane of what the hook returned.
  k.dev().block(0).Poke(8, 2, 0x2211);
  EXPECT_EQ(k.In(0x308, 2), 0x2211u);
  ASSERT_EQ(k.dev().seen.size(), 2u);
  EXPECT_EQ(k.dev().seen[0].what, "read B0");
  EXPECT_EQ(k.dev().seen[1].what, "read B1");
  EXPECT_EQ(k.In(0x304, 1), 0xF0u) << "low byte of CNT + 1";
  EXPECT_EQ(k.dev().seen.back(), (Seen{"read CNT", 0x000000FF, 0x005ABEEF, 0x005ABEEF}));
  // Undeclared bytes of the port block are storage; of the window they float.
  k.Out(0x30C, 2, 0x6655);
  EXPECT_EQ(k.In(0x30C, 2), 0x6655u);
  k.board().Mmio(true, 0xE0000000u, 4, 0x11223344, "Tester");
  EXPECT_EQ(k.board().Mmio(false, 0xE0000000u, 4, 0, "Tester"), 0xFFFFFFFFu);
  EXPECT_EQ(k.board().Mmio(false, 0xE0000012u, 2, 0, "Tester"), 0xA5A5u) << "upper half of WIN";
}

TEST(DeviceKit, AMovedBlockDecodesOnlyAtItsNewBase) {
  Kit k({"ports.0x302=0x77"});
  k.dev().block(0).AttachAt(0x400);
  EXPECT_EQ(k.In(0x402, 2), 0x1234u) << "CTL at the new base";
  EXPECT_EQ(k.In(0x302, 1), 0x77u) << "the old base shows the board's port byte again";
  k.Out(0x302, 2, 0xFFFF);
  EXPECT_TRUE(k.dev().seen.empty()) << "a write at the old base reached the device";
  EXPECT_EQ(k.In(0x402, 2), 0x1234u);
}

TEST(DeviceKit, APortAccessPastABlocksEndReachesWhatDecodesTheNextPorts) {
  Kit k({"ports.0x310=0x99"});
  k.dev().block(0).Poke(0xE, 2, 0x2211);
  EXPECT_EQ(Hex(k.In(0x30E, 4)), Hex(0x00992211)) << "two bytes of the block, then the board's ports";
  k.Out(0x30F, 2, 0x4433);
  EXPECT_EQ(k.dev().block(0).Peek(0xF, 1), 0x33u) << "the block's last byte";
  EXPECT_EQ(k.In(0x310, 1), 0x44u) << "the port after the block";
}

TEST(DeviceKit, StateSavedFromTheDeclarationsLoadsIntoAFreshBoard) {
  Kit first({"kittest.cnt=0x10"});
  EXPECT_EQ(first.dev().block(0).Peek(4, 4), 0x10u) << "CNT from its setting";
  first.Out(0x302, 2, 0x0042);
  first.dev().block(0).AttachAt(0x500);
  first.board().Mmio(true, 0xE0000010u, 4, 0, "Tester");  // a register back to zero
  const nlohmann::json saved = first.board().SaveState();

  Kit second;
  second.board().LoadState(saved);
  EXPECT_EQ(second.board().Find<KitDevice>(), &second.dev());
  EXPECT_EQ(second.In(0x502, 2), 0x0042u) << "CTL at the saved base";
  EXPECT_EQ(second.dev().block(0).Peek(4, 4), 0x10u) << "CNT";
  EXPECT_EQ(second.board().Mmio(false, 0xE0000010u, 4, 0, "Tester"), 0u) << "WIN cleared before saving";
  EXPECT_EQ(*second.dev().writes, 1u) << "a declared field";
}

TEST(DeviceKit, ARegistersSettingIsReadByItsDevice) {
  for (const SettingInfo& info : KitSchema().List()) {
    if (info.key != "kittest.cnt") continue;
    EXPECT_EQ(info.readers, std::vector<std::string>{"KitTestDevice"});
    EXPECT_EQ(info.help, "CNT at power-on");
    EXPECT_EQ(info.kind, "u32");
    return;
  }
  ADD_FAILURE() << "kittest.cnt is not a live key";
}

}  // namespace
}  // namespace corvanix
