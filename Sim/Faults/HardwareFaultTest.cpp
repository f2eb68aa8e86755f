// Hardware that does not answer: an EC whose status never changes, at each loop of the mailbox
// transport; a PHY semaphore that is never granted; an MDIC that stops being ready at each PHY
// step of the wake-up programming; a LAN controller whose memory window floats; chipset, RTC and
// GPIO registers reading all ones. Each boot either goes the way the firmware meant (bounded
// polls, release, S5) or ends in the watchdog's diagnosis naming the module, the port and the
// value it kept reading. Every boot runs on both engines, with identical traces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Engine/Boot.h"
#include "Engine/ImageEngine.h"
#include "Scenario/BothEngines.h"
#include "Trace/Trace.h"

namespace corvanix {
namespace {

using Json = nlohmann::ordered_json;

constexpr uint32_t kFullBoot = 0x00;
constexpr uint32_t kS3Resume = 0x11;
constexpr uint64_t kMdic = 0xF7FE0020u;
constexpr uint64_t kExtcnfCtrl = 0xF7FE0F00u;
constexpr uint32_t kSwFlag = 0x20;
constexpr unsigned kPollBound = 4000;  // the LAN code's bound on semaphore and MDIC polls

// The native boot, after checking that the image engine boots the same way event by event.
BootResult BootBoth(const std::vector<std::string>& sets, uint32_t mode = kFullBoot) {
  BootRequest r;
  r.bootMode = mode;
  r.sets = sets;
  Boots b = BootOnBothEngines(r);
  EXPECT_FALSE(b.native.setupFailed) << b.native.outcome;
  ExpectSameEndingAndTrace(b);
  return b.native;
}

bool IsMmio(const Json& e, const char* dir, uint64_t addr) {
  return e["kind"] == "mmio" && e["dir"] == dir && e["addr"] == addr;
}

// ---- the EC mailbox ----

TEST(HardwareFault, AnEcStatusThatNeverChangesEndsInTheDiagnosisOfTheLoopWaitingForIt) {
  const struct Case {
    const char* loop;
    std::vector<std::string> sets;
    uint32_t mode;
    const char* outcome;
  } kCases[] = {
      // A status that stays set keeps the drain reading data bytes.
      {"drain, status stuck at 0x01", {"ec.status=stuck:0x01"}, kFullBoot,
       "hang: EC status at 0x096A stayed 0x01 for "},
      {"drain, status stuck at 0xFF (nothing behind the base)", {"ec.status=stuck:0xFF"}, kFullBoot,
       "hang: EC status at 0x096A stayed 0xFF for "},
      // A status that stays clear: the first read (EcInitPei, register 0xCB) re-sends its address.
      {"read, address never acknowledged", {"ec.status=stuck:0x00"}, kFullBoot,
       "hang: EC status at 0x096A stayed 0x00 for "},
      // On S3 resume EcInitPei leaves the EC alone; with the platform information missing,
      // neither LanWakePei nor PowerEventPei runs, so the first request is S3PatternPei's write,
      // which sends its request again and again.
      {"write, request never taken", {"ec.status=stuck:0x00", "outside.platform_info=absent"}, kS3Resume,
       "hang: EC status at 0x096A stayed 0x00 for "},
  };
  // A stuck status leaves the request that was sent unanswered.
  const char* kModule[] = {" polls in EcInitPei", " polls in EcInitPei",
                           " polls (EC request pending: read of register 0x00CB) in EcInitPei",
                           " in S3PatternPei"};
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.loop);
    std::vector<std::string> sets = c.sets;
    sets.push_back("watchdog.accesses=20000");
    BootResult b = BootBoth(sets, c.mode);
    EXPECT_NE(b.exitCode, 0) << "a hang is not an ending the firmware meant";
    EXPECT_EQ(b.outcome.rfind(c.outcome, 0), 0u) << b.outcome;
    const std::string tail = std::string(kModule[i]) + "; watchdog: 20000 accesses";
    EXPECT_TRUE(b.outcome.size() > tail.size() && b.outcome.compare(b.outcome.size() - tail.size(), tail.size(), tail) == 0)
        << b.outcome;
  }
}

// ---- the LAN controller and its PHY, on the power-event path with LAN wake allowed ----

const std::vector<std::string> kPowerEventWithLanWake = {"ec.regs.13=0x04", "tokens.platform.1144=01"};

std::vector<std::string> With(std::vector<std::string> sets, const std::vector<std::string>& more) {
  sets.insert(sets.end(), more.begin(), more.end());
  return sets;
}

bool PoweredOff(const BootResult& b) { return b.exitCode == 0 && b.outcome == "powered off (S5) in PowerEventPei"; }

// The semaphore release: the last EXTCNF_CTRL write, which must clear the software flag, and the
// polls of the register that came before it.
struct Release {
  bool found = false;
  uint32_t value = 0;
  size_t semaphorePolls = 0;  // EXTCNF_CTRL reads after the write that asked for the flag
};
Release FindRelease(const BootResult& b) {
  Release r;
  size_t writes = 0, pollsSinceRequest = 0, pollsBeforeRelease = 0;
  for (const auto& e : b.events) {
    if (IsMmio(e, "read", kExtcnfCtrl)) ++pollsSinceRequest;
    if (IsMmio(e, "write", kExtcnfCtrl)) {
      if (++writes == 1) pollsSinceRequest = 0;
      if (writes == 2) pollsBeforeRelease = pollsSinceRequest;
      r.found = true;
      r.value = e["value"].get<uint32_t>();
    }
  }
  r.found = r.found && writes == 2;
  r.semaphorePolls = pollsBeforeRelease;
  return r;
}

TEST(HardwareFault, APhySemaphoreNeverGrantedIsPolledAtMost4000TimesThenReleased) {
  BootResult b = BootBoth(With(kPowerEventWithLanWake, {"lan.semaphore=never"}));
  EXPECT_TRUE(PoweredOff(b)) << b.outcome;
  Release r = FindRelease(b);
  ASSERT_TRUE(r.found) << "EXTCNF_CTRL: one write asking for the flag, one releasing it";
  EXPECT_EQ(r.semaphorePolls, kPollBound) << "semaphore polls";
  EXPECT_EQ(r.value & kSwFlag, 0u) << "the release clears the software flag";
  for (const auto& e : b.events) EXPECT_FALSE(IsMmio(e, "write", kMdic)) << "a PHY access without the semaphore";
}

// MDIC stops being ready at command N: the PHY steps stop there, the wait is bounded, the
// semaphore is released and the machine still powers off. With FWSM bit 6 set the two page-0
// steps come first; without it the sixteen wake-up page steps are all there is. Page 769
// register 17 has bit 4 set, so the conditional write of the fifteenth step is made too.
TEST(HardwareFault, AnMdicNeverReadyAtAnyPhyStepEndsThatStepAndReleasesTheSemaphore) {
  struct Case {
    std::string step;
    unsigned answered;  // commands that complete before MDIC stops answering
    bool fwsmBit6;
  };
  std::vector<Case> cases = {{"9.2", 0, true}, {"9.4", 1, true}};
  for (unsigned k = 0; k < 16; ++k) cases.push_back({"10." + std::to_string(k + 1), k, false});
  for (const Case& c : cases) {
    SCOPED_TRACE("MDIC never ready from step " + c.step);
    BootResult b = BootBoth(With(kPowerEventWithLanWake, {"lan.mdic=never_after:" + std::to_string(c.answered),
                                                          "lan.phy.769.17=0x0010",
                                                          std::string("lan.fwsm=") + (c.fwsmBit6 ? "0x40" : "0")}));
    EXPECT_TRUE(PoweredOff(b)) << b.outcome;
    size_t commands = 0, pollsAfterLast = 0;
    bool released = false;
    for (const auto& e : b.events) {
      if (IsMmio(e, "write", kMdic)) {
        ++commands;
        pollsAfterLast = 0;
      }
      if (IsMmio(e, "read", kMdic) && !released) ++pollsAfterLast;
      if (IsMmio(e, "write", kExtcnfCtrl) && commands > 0) released = true;
    }
    EXPECT_EQ(commands, c.answered + 1) << "PHY commands: the stuck one is the last";
    EXPECT_EQ(pollsAfterLast, kPollBound) << "MDIC polls of the stuck command";
    Release r = FindRelease(b);
    EXPECT_TRUE(r.found && released) << "the semaphore is released after the stuck command";
    EXPECT_EQ(r.value & kSwFlag, 0u);
  }
}

// A window that floats reads all ones: the controller looks in D0 with wake enabled, the
// semaphore looks granted and every MDIC access looks ready at once. The sequence runs through
// without touching anything and the machine powers off.
TEST(HardwareFault, ALanControllerWhoseWindowDoesNotAnswerStillEndsInS5) {
  BootResult b = BootBoth(With(kPowerEventWithLanWake, {"lan.window=float"}));
  EXPECT_TRUE(PoweredOff(b)) << b.outcome;
  size_t mdicReads = 0;
  for (const auto& e : b.events) {
    if (IsMmio(e, "read", kExtcnfCtrl) || IsMmio(e, "read", kMdic)) {
      EXPECT_EQ(e["value"], 0xFFFFFFFFu) << "a floating window reads all ones";
      mdicReads += IsMmio(e, "read", kMdic);
    }
  }
  EXPECT_LT(mdicReads, 40u) << "no wait ran to its bound";
}

// ---- registers that read all ones ----

TEST(HardwareFault, ChipsetRtcAndGpioRegistersReadingAllOnesEndAsTheFirmwareMeant) {
  const std::vector<std::string> kAllOnes = {
      "chipset.pm1_sts=0xFFFF",     "chipset.pm1_en=0xFFFF",      "chipset.pm1_cnt=0xFFFFFFFF",
      "chipset.gpe0_sts=0xFFFFFFFF", "chipset.gpe0_en=0xFFFFFFFF", "chipset.gpio_lvl1=0xFFFFFFFF",
      "chipset.gpio_lvl3=0xFFFFFFFF", "chipset.rcba_3414=0xFFFF",  "chipset.lpc_4c=0xFF",
      "chipset.lpc_a4=0xFFFF",      "rtc.reg_b=0xFF",             "rtc.reg_d=0xFF",
      "ports.0xc4b=0xFF",           "ports.0xc4c=0xFF",           "ports.0xc4d=0xFF",
      "ports.0xc4e=0xFF",           "ports.0xc4f=0xFF",           "ports.0xc50=0xFF",
      "ports.0xc62=0xFF",           "ports.0xc63=0xFF",           "ports.0x53a=0xFF",
      "ports.0xc18=0xFF",
  };
  const struct {
    const char* path;
    std::vector<std::string> sets;
    const char* outcome;
  } kCases[] = {
      {"normal boot", kAllOnes, "ready to boot"},
      {"normal boot, LAN wake setting 7", With(kAllOnes, {"tokens.platform.1144=07"}), "ready to boot"},
      {"power event with LAN wake", With(kAllOnes, kPowerEventWithLanWake), "powered off (S5) in PowerEventPei"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    BootResult b = BootBoth(c.sets);
    EXPECT_EQ(b.exitCode, 0) << b.outcome;
    EXPECT_EQ(b.outcome.rfind(c.outcome, 0), 0u) << b.outcome;
  }
}

}  // namespace
}  // namespace corvanix
