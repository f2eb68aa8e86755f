// The Super I/O and EC model, driven through the board's I/O bus as module code drives it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Board/Board.h"
#include "Board/Settings.h"
#include "Board/SuperIoEc.h"
#include "Trace/Trace.h"

namespace corvanix {
namespace {

constexpr uint16_t kIndex = 0x2E;
constexpr uint16_t kData = 0x2F;

Settings MakeSettings(const std::vector<std::string>& assignments) {
  auto s = Settings::Layered(std::nullopt, assignments);
  if (!s.ok()) ADD_FAILURE() << s.error();
  return s.ok() ? std::move(*s) : Settings();
}

// A board with only the Super I/O and EC on it.
class Bench {
 public:
  explicit Bench(const std::vector<std::string>& assignments = {})
      : settings_(MakeSettings(assignments)), board_(settings_, trace_), ec_(AttachSuperIoEc(board_)) {}

  uint8_t In(uint16_t port) { return static_cast<uint8_t>(board_.Io(false, port, 1, 0, "Tester")); }
  void Out(uint16_t port, uint8_t value) { board_.Io(true, port, 1, value, "Tester"); }

  // The eight-access lookup of a logical device's base, as the firmware makes it.
  uint16_t LdnBase(uint8_t ldn) {
    Out(kIndex, 0x55);
    Out(kIndex, 0x07);
    Out(kData, ldn);
    Out(kIndex, 0x60);
    uint8_t high = In(kData);
    Out(kIndex, 0x61);
    uint8_t low = In(kData);
    Out(kIndex, 0xAA);
    return static_cast<uint16_t>((high << 8) | low);
  }
  void SetLdnBase(uint8_t ldn, uint16_t base) {
    Out(kIndex, 0x55);
    Out(kIndex, 0x07);
    Out(kData, ldn);
    Out(kIndex, 0x60);
    Out(kData, static_cast<uint8_t>(base >> 8));
    Out(kIndex, 0x61);
    Out(kData, static_cast<uint8_t>(base));
    Out(kIndex, 0xAA);
  }

  // One mailbox request as three (write) or two (read) port writes at `base`.
  void RequestWrite(uint16_t reg, uint8_t value, uint16_t base = 0x900) {
    Out(base + 0x69, value);
    Out(base + 0x66, static_cast<uint8_t>(reg >> 8));
    Out(base + 0x67, static_cast<uint8_t>(reg));
  }
  void RequestRead(uint16_t reg, uint16_t base = 0x900) {
    Out(base + 0x66, static_cast<uint8_t>(reg >> 8));
    Out(base + 0x67, static_cast<uint8_t>(reg));
  }

  std::vector<nlohmann::ordered_json> EcEvents() const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : trace_.Events())
      if (e["kind"] == "ec") out.push_back(e);
    return out;
  }

  Board& board() { return board_; }
  SuperIoEc& ec() { return *ec_; }

 private:
  Settings settings_;
  Trace trace_;
  Board board_;
  SuperIoEc* ec_;
};

// ---- Super I/O configuration ----

TEST(SuperIoConfig, EcBaseReadsThroughTheConfigurationSequence) {
  Bench b;
  EXPECT_EQ(b.LdnBase(0x0A), 0x0900) << "logical device 0x0A base";
  EXPECT_FALSE(b.ec().InConfigMode()) << "0xAA leaves configuration mode";
}

TEST(SuperIoConfig, EcBaseComesFromTheSetting) {
  Bench b({"sio.ec_base=0x0A00"});
  EXPECT_EQ(b.LdnBase(0x0A), 0x0A00);
  b.ec().SetRegister(0x12, 0x77);
  b.RequestRead(0x12, 0x0A00);
  EXPECT_EQ(b.In(0x0A6A), 1) << "status at the configured base";
  EXPECT_EQ(b.In(0x0A69), 0x77) << "data at the configured base";
}

TEST(SuperIoConfig, DataPortOutsideConfigurationModeDoesNothing) {
  Bench b;
  EXPECT_EQ(b.In(kData), 0xFF) << "0x2F read before 0x55";
  // Without 0x55 first, these writes select nothing and change nothing.
  b.Out(kIndex, 0x07);
  b.Out(kData, 0x0A);
  b.Out(kIndex, 0x60);
  b.Out(kData, 0x12);
  EXPECT_EQ(b.In(kData), 0xFF) << "0x2F read outside configuration mode";
  EXPECT_EQ(b.LdnBase(0x0A), 0x0900) << "base after writes outside configuration mode";
  // After 0xAA the data port is dead again.
  EXPECT_EQ(b.In(kData), 0xFF) << "0x2F read after 0xAA";
}

TEST(SuperIoConfig, EachLogicalDeviceHasItsOwnRegisters) {
  Bench b;
  b.SetLdnBase(0x05, 0x0300);
  EXPECT_EQ(b.LdnBase(0x05), 0x0300) << "logical device 5";
  EXPECT_EQ(b.LdnBase(0x0A), 0x0900) << "logical device 0x0A untouched by device 5";
  b.Out(kIndex, 0x55);
  b.Out(kIndex, 0x07);
  b.Out(kData, 0x05);
  b.Out(kIndex, 0x07);
  EXPECT_EQ(b.In(kData), 0x05) << "register 0x07 reads the selected device";
  b.Out(kIndex, 0xAA);
}

TEST(SuperIoConfig, MailboxFollowsANewBaseAfterConfigurationModeIsLeft) {
  Bench b;
  b.ec().SetRegister(0x0203, 0x5A);
  b.SetLdnBase(0x0A, 0x0A40);
  EXPECT_EQ(b.ec().MailboxBase(), 0x0A40);
  b.RequestRead(0x0203, 0x0A40);
  EXPECT_EQ(b.In(0x0AAA), 1) << "status at the new base";
  EXPECT_EQ(b.In(0x0AA9), 0x5A) << "data at the new base";
  // The old ports no longer reach the EC.
  b.RequestWrite(0x0203, 0x11, 0x0900);
  EXPECT_EQ(b.ec().Register(0x0203), 0x5A) << "register 0x203 after a request at the old base";
  EXPECT_TRUE(b.EcEvents().size() == 1) << "only the request at the new base completes";
}

// ---- EC mailbox model ----

TEST(EcMailboxModel, WriteRequestStoresTheDataByteAndIsTraced) {
  Bench b;
  EXPECT_EQ(b.In(0x96A), 0) << "status of an idle mailbox";
  b.RequestWrite(0x1234, 0x56);
  EXPECT_EQ(b.ec().Register(0x1234), 0x56) << "register 0x1234";
  EXPECT_EQ(b.In(0x96A), 1) << "status after a completed request";
  EXPECT_EQ(b.In(0x969), 0x56) << "data after a write request";
  EXPECT_EQ(b.In(0x96A), 0) << "status after the data read";
  auto ec = b.EcEvents();
  ASSERT_EQ(ec.size(), 1u);
  EXPECT_EQ(ec[0]["dir"], "write");
  EXPECT_EQ(ec[0]["reg"], 0x1234);
  EXPECT_EQ(ec[0]["value"], 0x56);
  EXPECT_EQ(ec[0]["module"], "Tester") << "ec event credited to the requesting module";
}

TEST(EcMailboxModel, ReadRequestLatchesTheRegister) {
  Bench b({"ec.regs.203=0xCB", "ec.regs.65535=0x01"});
  b.RequestRead(203);
  EXPECT_EQ(b.In(0x96A), 1) << "status after the read request";
  EXPECT_EQ(b.In(0x969), 0xCB) << "data of register 203 (from ec.regs.203)";
  b.RequestRead(0xFFFF);
  EXPECT_EQ(b.In(0x969), 0x01) << "data of register 0xFFFF";
  auto ec = b.EcEvents();
  ASSERT_EQ(ec.size(), 2u);
  EXPECT_EQ(ec[0]["dir"], "read");
  EXPECT_EQ(ec[0]["reg"], 203);
  EXPECT_EQ(ec[0]["value"], 0xCB);
  EXPECT_EQ(ec[1]["reg"], 0xFFFF);
}

TEST(EcMailboxModel, DataByteCountsForOneRequestOnly) {
  Bench b({"ec.regs.5=0x33"});
  b.RequestWrite(0x0004, 0x99);
  b.In(0x969);
  // No data byte since the last request: this one is a read, and register 5 keeps its value.
  b.RequestRead(0x0005);
  EXPECT_EQ(b.ec().Register(0x0005), 0x33) << "register 5 after a request without a data byte";
  EXPECT_EQ(b.In(0x969), 0x33) << "data of register 5";
  auto ec = b.EcEvents();
  ASSERT_EQ(ec.size(), 2u);
  EXPECT_EQ(ec[1]["dir"], "read") << "second request";
}

TEST(EcMailboxModel, AddressHighLatchIsKeptUntilOverwritten) {
  Bench b;
  b.RequestWrite(0x0200, 0x01);
  // Only the low byte: the latch still holds 0x02.
  b.Out(0x969, 0x02);
  b.Out(0x967, 0x10);
  EXPECT_EQ(b.ec().Register(0x0210), 0x02) << "register 0x210";
  EXPECT_EQ(b.ec().Register(0x0010), 0x00) << "register 0x010";
}

TEST(EcMailboxModel, StuckStatusSettingAnswersNothing) {
  Bench b({"ec.status=stuck:0x80", "ec.regs.3=0x44"});
  EXPECT_EQ(b.In(0x96A), 0x80) << "status before any request";
  b.RequestWrite(0x0003, 0x1E);
  EXPECT_EQ(b.ec().Register(3), 0x44) << "register 3 after an unanswered write";
  for (int i = 0; i < 3; ++i) {
    b.In(0x969);
    EXPECT_EQ(b.In(0x96A), 0x80) << "status after data read " << i;
  }
  EXPECT_TRUE(b.EcEvents().empty()) << "no request completes";
}

TEST(EcMailboxModel, HangOnTheStatusPortIsDiagnosedByName) {
  Bench b({"ec.status=stuck:0x00", "watchdog.accesses=50"});
  b.board().StartRun("EcInitPei");
  try {
    for (int i = 0; i < 100; ++i) b.board().Io(false, 0x96A, 1, 0, "EcInitPei");
    FAIL() << "the watchdog did not end the poll";
  } catch (const MachineStop& stop) {
    EXPECT_EQ(stop.kind, MachineStop::Kind::Hang);
    EXPECT_EQ(stop.reason, "hang: EC status at 0x096A stayed 0x00 for 51 polls in EcInitPei; watchdog: 50 accesses");
  }
}

// A stuck EC leaves the last request unanswered: the diagnosis says which.
TEST(EcMailboxModel, HangOnAStuckEcNamesTheRequestLeftPending) {
  const struct {
    bool data;
    const char* pending;
  } kCases[] = {{true, "(EC request pending: write of 0x12 to register 0x02FC)"},
                {false, "(EC request pending: read of register 0x02FC)"}};
  for (const auto& c : kCases) {
    Bench b({"ec.status=stuck:0x00", "watchdog.accesses=50", "cost.io_ns=1"});
    b.board().StartRun("SioEcPei");
    try {
      if (c.data) b.board().Io(true, 0x969, 1, 0x12, "SioEcPei");
      b.board().Io(true, 0x966, 1, 0x02, "SioEcPei");
      b.board().Io(true, 0x967, 1, 0xFC, "SioEcPei");
      for (int i = 0; i < 100; ++i) b.board().Io(false, 0x96A, 1, 0, "SioEcPei");
      FAIL() << "the watchdog did not end the poll";
    } catch (const MachineStop& stop) {
      EXPECT_NE(stop.reason.find(std::string(" polls ") + c.pending + " in SioEcPei; watchdog: 50 accesses"),
                std::string::npos)
          << stop.reason;
    }
  }
}

// The diagnosis says which bound ended the run: the accesses or the simulated time.
TEST(EcMailboxModel, HangSaysWhichWatchdogFired) {
  const struct {
    std::vector<std::string> sets;
    const char* watchdog;
  } kCases[] = {{{"watchdog.accesses=50"}, "; watchdog: 50 accesses"},
                {{"watchdog.accesses=1000000", "watchdog.time_us=2000", "cost.io_ns=100000"},
                 "; watchdog: 2 ms simulated"}};
  for (const auto& c : kCases) {
    std::vector<std::string> sets = c.sets;
    sets.push_back("ec.status=stuck:0x00");
    Bench b(sets);
    b.board().StartRun("EcInitPei");
    try {
      for (int i = 0; i < 1000; ++i) b.board().Io(false, 0x96A, 1, 0, "EcInitPei");
      FAIL() << "the watchdog did not end the poll";
    } catch (const MachineStop& stop) {
      EXPECT_TRUE(stop.reason.ends_with(c.watchdog)) << stop.reason;
    }
  }
}

// ---- scripting ----

TEST(EcMailboxScript, StatusValuesAreReadInOrderThenTheModelAgain) {
  Bench b;
  b.ec().ScriptStatus({0x00, 0x04, 0x80});
  EXPECT_EQ(b.In(0x96A), 0x00) << "scripted status 1";
  EXPECT_EQ(b.In(0x96A), 0x04) << "scripted status 2";
  EXPECT_EQ(b.In(0x96A), 0x80) << "scripted status 3";
  EXPECT_EQ(b.In(0x96A), 0x00) << "model status of an idle mailbox";
}

TEST(EcMailboxScript, PendingDataKeepsTheStatusUpUntilTheLastByte) {
  Bench b;
  b.ec().ScriptPendingData({0xA1, 0xA2});
  EXPECT_EQ(b.In(0x96A), 1) << "status with two bytes pending";
  EXPECT_EQ(b.In(0x969), 0xA1) << "first pending byte";
  EXPECT_EQ(b.In(0x96A), 1) << "status with one byte pending";
  EXPECT_EQ(b.In(0x969), 0xA2) << "second pending byte";
  EXPECT_EQ(b.In(0x96A), 0) << "status after the last pending byte";
}

TEST(EcMailboxScript, NextAnswerReplacesTheSingleByte) {
  Bench b({"ec.regs.9=0x09"});
  b.ec().ScriptNextAnswer({0x11, 0x22, 0x33});
  b.RequestRead(9);
  std::vector<uint8_t> got;
  while (b.In(0x96A) != 0) got.push_back(b.In(0x969));
  EXPECT_EQ(got, (std::vector<uint8_t>{0x11, 0x22, 0x33})) << "data bytes of the scripted answer";
  // The script is used once.
  b.RequestRead(9);
  EXPECT_EQ(b.In(0x969), 0x09) << "data of the next request";
}

TEST(EcMailboxScript, StuckStatusCanBeSetAndCleared) {
  Bench b;
  b.ec().ScriptStuckStatus(0x02);
  b.RequestWrite(0x0007, 0x70);
  EXPECT_EQ(b.In(0x96A), 0x02) << "stuck status";
  EXPECT_EQ(b.ec().Register(7), 0x00) << "register 7 while stuck";
  b.ec().ScriptStuckStatus(std::nullopt);
  b.RequestWrite(0x0007, 0x70);
  EXPECT_EQ(b.ec().Register(7), 0x70) << "register 7 after the model is back";
}

// ---- state across processes ----

TEST(SuperIoEcState, RegistersLatchesAndBaseSurviveSaveAndLoad) {
  Bench first;
  first.SetLdnBase(0x0A, 0x0B00);
  first.RequestWrite(0x02FC, 0xA0, 0x0B00);
  first.Out(0x0B66, 0x01);  // a latch left half-way
  first.Out(0x0B69, 0x42);
  nlohmann::json saved = first.ec().SaveState();

  Bench second;
  second.ec().LoadState(saved);
  EXPECT_EQ(second.ec().Register(0x02FC), 0xA0) << "register 0x2FC";
  EXPECT_EQ(second.ec().MailboxBase(), 0x0B00) << "mailbox base";
  EXPECT_EQ(second.In(0x0B6A), 1) << "pending flag";
  // The latched high byte and data byte complete a write with the next low byte.
  second.Out(0x0B67, 0x23);
  EXPECT_EQ(second.ec().Register(0x0123), 0x42) << "register 0x123 from the restored latches";
  EXPECT_EQ(second.LdnBase(0x0A), 0x0B00) << "configuration register base";
}

TEST(SuperIoEcState, BoardSaveStateCarriesTheDevice) {
  Bench first({"ec.regs.13=0x04"});
  first.RequestWrite(0x000D, 0x84);
  nlohmann::json saved = first.board().SaveState();
  Bench second;
  second.board().LoadState(saved);
  EXPECT_EQ(second.ec().Register(13), 0x84) << "register 13 through Board::SaveState";
  EXPECT_EQ(SuperIoEc::On(second.board()), &second.ec());
}

}  // namespace
}  // namespace corvanix
