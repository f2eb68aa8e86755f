// Whole-board boots along each path. Every scenario boots on both engines — the modules as host
// shared objects and the real images under emulation — and the two traces must be identical
// event by event.
#include <gtest/gtest.h>

#include <fstream>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Board/Device.h"
#include "BothEngines.h"
#include "Engine/Boot.h"
#include "Engine/ImageEngine.h"
#include "Engine/Platform.h"
#include "Trace/Trace.h"

namespace corvanix {
namespace {

using Json = nlohmann::ordered_json;

Boots BootBoth(uint32_t mode, const std::vector<std::string>& sets, unsigned readyToBoot = 1) {
  BootRequest r;
  r.bootMode = mode;
  r.sets = sets;
  r.readyToBoot = readyToBoot;
  return BootOnBothEngines(r);
}

void ExpectSameOnBothEngines(const Boots& b) {
  ExpectSetUpWithOneTrace(b);
  EXPECT_EQ(b.native.exitCode, b.image.exitCode) << b.native.outcome << " | " << b.image.outcome;
  EXPECT_EQ(b.native.outcome, WithoutCodePlace(b.image.outcome));
}

// The EC accesses of the PEI phase (the DXE drivers' ready-to-boot writes have scenarios of their own).
std::vector<Json> Ec(const BootResult& r, const std::string& dir) {
  std::vector<Json> out;
  for (const auto& e : r.events) {
    if (e["kind"] == "ec" && e["phase"] == "pei" && e["dir"] == dir) out.push_back(e);
  }
  return out;
}

// PowerEventPei reads EC register 13 on every boot; the other reads are EcInitPei's.
constexpr unsigned kPowerEventRegister = 13;
std::vector<Json> EcReadsBesidesThePowerEventCheck(const BootResult& r) {
  std::vector<Json> out;
  for (const auto& e : Ec(r, "read"))
    if (e["reg"] != kPowerEventRegister) out.push_back(e);
  return out;
}

uint8_t EcRegister(const BootResult& r, uint16_t reg) {
  return static_cast<uint8_t>(SavedBlockValue(r.board, "SuperIoEc", "ec_regs", reg, 1));
}

bool Dispatched(const BootResult& r, const std::string& module) {
  for (const auto& e : r.events) {
    if (e["kind"] == "module" && e["op"] == "return" && e["name"] == module) return true;
  }
  return false;
}

TEST(Scenario, NormalBootWritesTheEcTableAndReachesReadyToBoot) {
  Boots b = BootBoth(bootmode::kFullConfiguration, {});
  ExpectSameOnBothEngines(b);
  const BootResult& r = b.image;
  EXPECT_EQ(r.exitCode, 0) << r.outcome;
  for (const char* m : {"SioEcPei", "EcInitPei", "EcPatternPei", "S3PatternPei"})
    EXPECT_TRUE(Dispatched(r, m)) << m;
  EXPECT_EQ(Ec(r, "read").size(), 3u) << "EcInitPei's two reads and PowerEventPei's";
  auto reads = EcReadsBesidesThePowerEventCheck(r);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0]["reg"], 0x0CB);
  EXPECT_EQ(reads[1]["reg"], 0x0B8);
  EXPECT_EQ(Ec(r, "write").size(), 68u);
  // SioEcPei's code makes the writes; EcInitPei's call led to them.
  for (const Json& w : Ec(r, "write")) {
    ASSERT_EQ(w["module"], "SioEcPei") << w.dump();
    ASSERT_EQ(w.value("caller", ""), "EcInitPei") << w.dump();
  }
  ASSERT_FALSE(r.events.empty());
  EXPECT_EQ(r.events.back(), (Json{{"seq", r.events.back()["seq"]},
                                   {"t_ns", r.events.back()["t_ns"]},
                                   {"phase", "dxe"},
                                   {"module", "core"},
                                   {"kind", "end"},
                                   {"result", "ready_to_boot"},
                                   {"reason", "ready to boot (ready-to-boot signalled 1 time)"},
                                   {"exit", 0}}));
  // The register file holds the table's last word for each register: 0x2FC went 0xA0, then 0x00.
  EXPECT_EQ(EcRegister(r, 0x2FC), 0x00);
  EXPECT_EQ(EcRegister(r, 0x083), 0xBB);
  EXPECT_EQ(EcRegister(r, 0x040), 0x01);
  EXPECT_EQ(EcRegister(r, 0x2D0), 0x4C);
}

TEST(Scenario, S3ResumeResetsThePatternOnlyWhenTheResumeTriggerAppears) {
  struct Case {
    const char* trigger;
    size_t writes;
  } cases[] = {{"present", 1}, {"late", 1}, {"absent", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trigger);
    Boots b = BootBoth(bootmode::kS3Resume, {std::string("outside.resume_trigger=") + c.trigger});
    ExpectSameOnBothEngines(b);
    auto writes = Ec(b.image, "write");
    ASSERT_EQ(writes.size(), c.writes);
    if (c.writes == 1) {
      EXPECT_EQ(writes[0]["reg"], 3);
      EXPECT_EQ(writes[0]["value"], 0x1E);
    }
    EXPECT_TRUE(EcReadsBesidesThePowerEventCheck(b.image).empty()) << "EcInitPei does nothing on S3 resume";
  }
}

TEST(Scenario, RecoveryBootLeavesTheEcAlone) {
  Boots b = BootBoth(bootmode::kRecovery, {});
  ExpectSameOnBothEngines(b);
  EXPECT_EQ(b.image.exitCode, 0);
  EXPECT_TRUE(Ec(b.image, "write").empty());
  EXPECT_TRUE(EcReadsBesidesThePowerEventCheck(b.image).empty());
}

TEST(Scenario, AStuckEcEndsTheBootWithTheWatchdogsDiagnosis) {
  Boots b = BootBoth(bootmode::kFullConfiguration, {"ec.status=stuck:0x00", "watchdog.accesses=5000"});
  ExpectSameOnBothEngines(b);
  EXPECT_EQ(b.image.exitCode, 1);
  EXPECT_EQ(b.image.outcome.rfind("hang: EC status at 0x096A stayed 0x00 for ", 0), 0u) << b.image.outcome;
  // The trace's last line says how the run ended, not the last poll.
  ASSERT_FALSE(b.image.events.empty());
  const Json& end = b.image.events.back();
  EXPECT_EQ(end["kind"], "end");
  EXPECT_EQ(end["result"], "hang");
  EXPECT_EQ(end["reason"], b.image.outcome);
  EXPECT_EQ(end["exit"], 1);
  EXPECT_EQ(end["phase"], "pei");
  // EcInitPei's first request, a read of register 0xCB, is never answered. The image engine names
  // the code that polled the status: the port read, called from the mailbox read and the status
  // test of the library built into SioEcPei, called from the loop of the register read that waits
  // for the status, each at its line of the source.
  std::ifstream source(std::string(CORVANIX_SOURCE_DIR) + "/Library/EcMailboxLib/EcMailbox.cpp");
  std::string text;
  int line = 0, mailboxRead = 0, statusActive = 0, readLoop = 0;
  bool inRead = false;
  while (std::getline(source, text)) {
    ++line;
    if (text.find("UINT8 MailboxRead(") != std::string::npos) mailboxRead = line;
    if (text.find("BOOLEAN EcStatusActive(") != std::string::npos) statusActive = line;
    if (text.find("EFI_STATUS EcReadRegister(") != std::string::npos) inRead = true;
    if (inRead && readLoop == 0 && text.find("} while (!EcStatusActive());") != std::string::npos) readLoop = line;
  }
  ASSERT_TRUE(mailboxRead != 0 && statusActive != 0 && readLoop != 0);
  const std::string place = "(EC request pending: read of register 0x00CB) in EcInitPei, IoRead8 (PortIoLibFw.cpp:";
  EXPECT_NE(b.image.outcome.find(place), std::string::npos) << b.image.outcome;
  EXPECT_NE(b.image.outcome.find(") called from MailboxRead (EcMailbox.cpp:" + std::to_string(mailboxRead) +
                                 ") called from EcStatusActive (EcMailbox.cpp:" + std::to_string(statusActive) +
                                 ") called from EcReadRegister (EcMailbox.cpp:" + std::to_string(readLoop) +
                                 ") in SioEcPei, pc 0xFF"),
            std::string::npos)
      << b.image.outcome;
  EXPECT_TRUE(b.image.outcome.ends_with("; watchdog: 5000 accesses")) << b.image.outcome;
}

// Calls into the published PEI functions as an outside caller makes them: the same answers and the
// same traces from the host builds and from the images (IA32 argument slots, bytes and words
// taken from the low bits of a 32-bit slot).
TEST(Scenario, PublishedPeiFunctionsAnswerAlikeOnBothEngines) {
  struct Call {
    const char* member;
    std::vector<uint64_t> args;
    const char* output;  // "" when only the status matters
    uint64_t expected;
  };
  const std::vector<Call> calls = {
      {"EC_REGISTER_PPI.Read", {0x083}, "value", 0xBB},
      {"EC_REGISTER_PPI.Read", {0xFFFF0083}, "value", 0xBB},  // only bits 15:0 name the register
      {"EC_REGISTER_PPI.Write", {0x1234, 0x156}, "", 0},      // only bits 7:0 are the value
      {"EC_REGISTER_PPI.Read", {0x1234}, "value", 0x56},
      {"EC_ADDRESS_PPI.Write", {0x0003FFFF, 0x1E}, "", 0},  // the register is Address >> 16
      {"EC_ADDRESS_PPI.Read", {0x00030000}, "value", 0x1E},
      {"EC_ADDRESS_PPI.Reserved", {}, "", 0},
      {"EC_PATTERN_PPI.SetPattern", {0x180}, "", 0},  // pattern 0x80 encodes as 0xFF
      {"EC_REGISTER_PPI.Read", {3}, "value", 0xFF},
      {"EC_PATTERN_PPI.SetPattern", {15}, "", 0},
      {"EC_REGISTER_PPI.Read", {3}, "value", 0xE1},
  };
  RegisterImageEngineFactories();
  BootResult results[2];
  for (int i = 0; i < 2; ++i) {
    BootRequest r;
    r.engine = i == 0 ? EngineKind::Native : EngineKind::Image;
    r.until = BootRequest::Until::PeiEnd;
    r.keepEvents = true;
    for (const Call& c : calls)
      r.peiOps.push_back(Json{{"op", "call"}, {"member", c.member}, {"args", c.args}});
    results[i] = RunBoot(r);
    ASSERT_EQ(results[i].exitCode, 0) << results[i].outcome;
    ASSERT_EQ(results[i].peiOps.size(), calls.size());
    for (size_t k = 0; k < calls.size(); ++k) {
      const Json& answer = results[i].peiOps[k];
      ASSERT_TRUE(answer.value("ok", false)) << calls[k].member << ": " << answer.dump();
      EXPECT_EQ(answer["result"]["status"], 0u) << calls[k].member;
      if (*calls[k].output != 0) {
        EXPECT_EQ(answer["result"][calls[k].output], calls[k].expected)
            << EngineName(r.engine) << " " << calls[k].member << " call " << k;
      }
    }
  }
  ExpectSameTrace(results[0].events, results[1].events);
}

TEST(Scenario, BadSettingsAreRefusedBeforeAnythingRuns) {
  BootRequest r;
  r.engine = EngineKind::Native;
  r.sets = {"chipset.pm1_stz=1"};
  r.keepEvents = true;
  BootResult result = RunBoot(r);
  EXPECT_TRUE(result.setupFailed);
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_NE(result.outcome.find("chipset.pm1_stz"), std::string::npos) << result.outcome;
  EXPECT_TRUE(result.events.empty());
  EXPECT_EQ(result.eventCount, 0u);
}

}  // namespace
}  // namespace corvanix
