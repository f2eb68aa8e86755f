// The LAN controller and its PHY, driven through the board's PCI and memory buses.
#include "Board/LanController.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Board/Settings.h"
#include "Trace/Trace.h"

namespace corvanix {
namespace {

Settings MakeSettings(const std::vector<std::string>& assignments) {
  auto s = Settings::Layered(std::nullopt, assignments);
  if (!s.ok()) ADD_FAILURE() << s.error();
  return s.ok() ? std::move(*s) : Settings();
}

constexpr uint32_t kBase = 0xF7FE0000;

class Bench {
 public:
  explicit Bench(const std::vector<std::string>& assignments = {})
      : settings_(MakeSettings(assignments)), board_(settings_, trace_), lan_(AttachLanController(board_)) {}
  void Enable() {
    board_.Pci(true, 0, 25, 0, 0x10, 4, kBase, "Tester");
    board_.Pci(true, 0, 25, 0, 0x04, 2, 0x0002, "Tester");
  }
  uint32_t Read(uint32_t off) {
    return static_cast<uint32_t>(board_.Mmio(false, kBase + off, 4, 0, "Tester"));
  }
  void Write(uint32_t off, uint32_t v) { board_.Mmio(true, kBase + off, 4, v, "Tester"); }
  // One PHY access: the command and the polls until ready, at most `limit`. The MDIC value seen
  // last, and the number of polls.
  std::pair<uint32_t, unsigned> Mdic(uint32_t word, unsigned limit = 10) {
    Write(0x20, word);
    uint32_t v = 0;
    unsigned polls = 0;
    while (polls < limit) {
      v = Read(0x20);
      ++polls;
      if (v & 0x10000000) break;
    }
    return {v, polls};
  }
  Board& board() { return board_; }
  LanController& lan() { return *lan_; }

 private:
  Settings settings_;
  Trace trace_;
  Board board_;
  LanController* lan_;
};

TEST(LanController, MacRegistersAnswerOnlyAtTheWindowWithMemorySpaceOn) {
  Bench b({"lan.ral0=0x11223344"});
  EXPECT_EQ(b.board().Mmio(false, kBase + 0x5400, 4, 0, "Tester"), 0xFFFFFFFFu) << "no window yet";
  b.board().Pci(true, 0, 25, 0, 0x10, 4, kBase, "Tester");
  EXPECT_EQ(b.Read(0x5400), 0xFFFFFFFFu) << "memory space off";
  b.board().Pci(true, 0, 25, 0, 0x04, 2, 0x0002, "Tester");
  EXPECT_EQ(b.Read(0x5400), 0x11223344u);
  b.board().Pci(true, 0, 25, 0, 0x10, 4, 0xF0000000, "Tester");
  EXPECT_EQ(b.Read(0x5400), 0xFFFFFFFFu) << "the window moved away";
  EXPECT_EQ(b.board().Mmio(false, 0xF0005400, 4, 0, "Tester"), 0x11223344u);
}

TEST(LanController, PmcsPowerStateIsWritableAndPmeStatusClearsByOne) {
  Bench b({"lan.pmcs=0x8103"});
  EXPECT_EQ(b.board().Pci(false, 0, 25, 0, 0xCC, 2, 0, "Tester"), 0x8103u);
  b.board().Pci(true, 0, 25, 0, 0xCC, 2, 0x8000, "Tester");
  EXPECT_EQ(b.board().Pci(false, 0, 25, 0, 0xCC, 2, 0, "Tester"), 0x0000u);
}

TEST(LanController, MdicReadyAppearsAfterTheSetPollsOrNever) {
  struct Case {
    const char* mdic;
    unsigned polls;  // polls up to and including the one that saw ready; 0: never ready
  } cases[] = {{"ready", 1}, {"after:3", 4}, {"never", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mdic);
    Bench b({std::string("lan.mdic=") + c.mdic});
    b.Enable();
    auto [value, polls] = b.Mdic(0x04390400, 10);  // page 0 register 25 := 0x0400
    if (c.polls == 0) {
      EXPECT_EQ(value & 0x10000000, 0u);
      EXPECT_EQ(b.lan().Phy(0, 25), 0u) << "a command that never completes writes nothing";
    } else {
      EXPECT_EQ(polls, c.polls);
      EXPECT_EQ(b.lan().Phy(0, 25), 0x0400u);
    }
  }
}

TEST(LanController, MdicCanStopAnsweringAfterSomeCommands) {
  Bench b({"lan.mdic=never_after:2"});
  b.Enable();
  EXPECT_EQ(b.Mdic(0x04390001).second, 1u) << "first command";
  EXPECT_EQ(b.Mdic(0x04390002).second, 1u) << "second command";
  auto [value, polls] = b.Mdic(0x04390003, 50);
  EXPECT_EQ(value & 0x10000000, 0u) << "the third command is never ready";
  EXPECT_EQ(b.lan().Phy(0, 25), 0x0002u) << "and writes nothing";
  EXPECT_EQ(b.Mdic(0x04390004, 50).first & 0x10000000, 0u) << "nor does any later one";
}

TEST(LanController, AFloatingWindowReadsAllOnesAndLosesWrites) {
  Bench b({"lan.window=float", "lan.ral0=0x11223344"});
  b.Enable();
  EXPECT_EQ(b.Read(0x5400), 0xFFFFFFFFu);
  b.Write(0x5400, 0x55667788);
  EXPECT_EQ(b.Read(0x5400), 0xFFFFFFFFu);
  EXPECT_EQ(b.lan().Mac(0x5400), 0x11223344u) << "the write was lost";
}

TEST(LanController, PhyPagesAndTheIndirectWakeUpRegisters) {
  Bench b({"lan.phy.769.17=0x0013", "lan.phy.800.1=0x0100"});
  b.Enable();
  b.Mdic(0x043F6400);  // page 800
  EXPECT_EQ(b.lan().phyPage(), 800u);
  b.Mdic(0x04310010);  // wake-up register 16
  b.Mdic(0x04321234);
  EXPECT_EQ(b.lan().WakeUp(16), 0x1234u);
  b.Mdic(0x04310001);
  auto [value, polls] = b.Mdic(0x08320000);
  (void)polls;
  EXPECT_EQ(value & 0xFFFF, 0x0100u) << "wake-up register 1 read through register 18";
  b.Mdic(0x043F6020);  // page 769
  auto read = b.Mdic(0x08310000);
  EXPECT_EQ(read.first & 0xFFFF, 0x0013u);
  auto other = b.Mdic(0x08510000);  // PHY address 2: nobody there
  EXPECT_EQ(other.first & 0x4000FFFF, 0x4000FFFFu) << "error bit and data 0xFFFF";
}

TEST(LanController, SemaphoreIsGrantedOrNever) {
  for (const char* mode : {"grant", "never"}) {
    SCOPED_TRACE(mode);
    Bench b({std::string("lan.semaphore=") + mode});
    b.Enable();
    b.Write(0xF00, 0x21);
    EXPECT_EQ(b.Read(0xF00), std::string(mode) == "grant" ? 0x21u : 0x01u);
  }
  Bench b({"lan.fwsm=0x40"});
  b.Enable();
  b.Write(0x5B54, 0);
  EXPECT_EQ(b.Read(0x5B54), 0x40u) << "FWSM is read-only";
}

}  // namespace
}  // namespace corvanix
