// LanWakePei on the simulated board: the LAN-wake record of its entry, and ArmWakeAndPowerOff
// with the LAN controller and PHY programming it does on the way to S5.
#include <Ppi/LanWake.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Board/Chipset.h"
#include "Board/LanController.h"
#include "Engine/EcMailboxTestSupport.h"

namespace corvanix {
namespace {

using ectest::ToGuid;
using Sets = std::vector<std::string>;

constexpr uint32_t kMac = 0xF7FE0000;

bool TokenSet(PeiFixture& f, uint32_t token) {
  for (const auto& e : f.Events("token"))
    if (e["op"] == "set" && e["token"] == token) return true;
  return false;
}

bool LanWakePpiInstalled(PeiFixture& f) { return f.Ppi(ToGuid(gLanWakePpiGuid)) != 0; }

// ---- entry ----

TEST(LanWakePeiEntry, RecordsALanWakeOnlyUnderAllFiveChecks) {
  struct Case {
    const char* name;
    Sets sets;
    bool recorded;
  } cases[] = {
      {"wake from S5 by LAN PME",
       {"tokens.platform.1144=07", "chipset.pm1_sts=0x8000", "chipset.pm1_cnt=0x1C00", "lan.pmcs=0x8000"},
       true},
      {"wake from S4 by LAN PME",
       {"tokens.platform.1144=07", "chipset.pm1_sts=0x8000", "chipset.pm1_cnt=0x1800", "lan.pmcs=0x8100"},
       true},
      {"wake from S3",
       {"tokens.platform.1144=07", "chipset.pm1_sts=0x8000", "chipset.pm1_cnt=0x1400", "lan.pmcs=0x8000"},
       false},
      {"no wake status",
       {"tokens.platform.1144=07", "chipset.pm1_sts=0x4000", "chipset.pm1_cnt=0x1C00", "lan.pmcs=0x8000"},
       false},
      {"no LAN PME",
       {"tokens.platform.1144=07", "chipset.pm1_sts=0x8000", "chipset.pm1_cnt=0x1C00", "lan.pmcs=0x0100"},
       false},
      {"setting 0",
       {"tokens.platform.1144=00", "chipset.pm1_sts=0x8000", "chipset.pm1_cnt=0x1C00", "lan.pmcs=0x8000"},
       false},
      {"setting 1",
       {"tokens.platform.1144=01", "chipset.pm1_sts=0x8000", "chipset.pm1_cnt=0x1C00", "lan.pmcs=0x8000"},
       false},
      {"setting unreadable",
       {"tokens.platform.1144=absent", "chipset.pm1_sts=0x8000", "chipset.pm1_cnt=0x1C00", "lan.pmcs=0x8000"},
       false},
      // The entry does not wait: a PPI that comes after it is one it could not locate.
      {"platform info late",
       {"outside.platform_info=late", "tokens.platform.1144=07", "chipset.pm1_sts=0x8000",
        "chipset.pm1_cnt=0x1C00", "lan.pmcs=0x8000"},
       false},
      {"token store late",
       {"outside.token_store=late", "tokens.platform.1144=07", "chipset.pm1_sts=0x8000",
        "chipset.pm1_cnt=0x1C00", "lan.pmcs=0x8000"},
       false},
      {"token store failing",
       {"outside.token_store=fail:0x80000007", "tokens.platform.1144=07", "chipset.pm1_sts=0x8000",
        "chipset.pm1_cnt=0x1C00", "lan.pmcs=0x8000"},
       false},
      {"setting 7 written but the read failing",
       {"tokens.answer_status=0x80000007", "tokens.platform.1144=07", "chipset.pm1_sts=0x8000",
        "chipset.pm1_cnt=0x1C00", "lan.pmcs=0x8000"},
       false},
      // A warning is no failure: the value came with it.
      {"setting 7 answered with a warning",
       {"tokens.answer_status=0x00000004", "tokens.platform.1144=07", "chipset.pm1_sts=0x8000",
        "chipset.pm1_cnt=0x1C00", "lan.pmcs=0x8000"},
       true},
      {"PMCS read failing",
       {"pei.fail.PciCfgRead=0x80000007", "tokens.platform.1144=07", "chipset.pm1_sts=0x8000",
        "chipset.pm1_cnt=0x1C00", "lan.pmcs=0x8000"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeiFixture f(c.sets);
    DispatchResult r = f.Boot({"LanWakePei"});
    ASSERT_EQ(r.modules.size(), 1u);
    EXPECT_TRUE(r.modules[0].ran);
    EXPECT_EQ(r.modules[0].status, 0u) << "entry status";
    EXPECT_TRUE(LanWakePpiInstalled(f));
    EXPECT_EQ(TokenSet(f, 1113), c.recorded) << "token 1113 written";
    TokenRead t = f.platform().tokens.Get(TokenSpace::Platform, 1113, 1);
    if (c.recorded) {
      ASSERT_EQ(t.status, TokenStatus::Ok);
      EXPECT_EQ(t.value, std::vector<uint8_t>{1}) << "token 1113";
    }
    // The checks only read: wake and PME status stay as they were.
    EXPECT_TRUE(f.Events("mmio").empty());
    for (const auto& e : f.Events("io")) EXPECT_EQ(e["dir"], "in") << "port " << e["port"];
  }
}

TEST(LanWakePeiEntry, WithoutItsOutsidePpisItStillInstallsLanWakePpi) {
  for (const char* missing : {"outside.platform_info=absent", "outside.token_store=absent"}) {
    SCOPED_TRACE(missing);
    PeiFixture f({missing, "tokens.platform.1144=07", "chipset.pm1_sts=0x8000", "chipset.pm1_cnt=0x1C00",
                  "lan.pmcs=0x8000"});
    DispatchResult r = f.Boot({"LanWakePei"});
    ASSERT_TRUE(r.modules.at(0).ran) << "nothing it could miss holds it back";
    EXPECT_EQ(r.modules[0].status, 0u) << "entry status";
    EXPECT_TRUE(LanWakePpiInstalled(f));
    EXPECT_FALSE(TokenSet(f, 1113));
    EXPECT_TRUE(f.Events("io").empty()) << "no register read without PmBase";
  }
}

// ---- ArmWakeAndPowerOff ----

// Boots LanWakePei and calls ArmWakeAndPowerOff as PowerEventPei does; it must end in S5.
struct Armed {
  explicit Armed(const Sets& sets) : f(sets) {
    f.Boot({"LanWakePei"});
    Addr ppi = f.Ppi(ToGuid(gLanWakePpiGuid));
    if (ppi == 0) {
      ADD_FAILURE() << "LAN_WAKE_PPI not installed";
      return;
    }
    try {
      f.Call("PowerEventPei", f.machine().ReadNative(ppi), {f.core().PeiServices()});
      ADD_FAILURE() << "ArmWakeAndPowerOff returned";
    } catch (const MachineStop& stop) {
      reason = stop.reason;
    }
  }
  Chipset& chipset() { return *Chipset::On(f.board()); }
  LanController& lan() { return *LanController::On(f.board()); }
  std::vector<uint32_t> MdicWrites() {
    std::vector<uint32_t> out;
    for (const auto& e : f.Events("mmio"))
      if (e["dir"] == "write" && e["addr"] == kMac + 0x20) out.push_back(e["value"].get<uint32_t>());
    return out;
  }
  bool Wrote(uint16_t port) {
    for (const auto& e : f.Events("io"))
      if (e["dir"] == "out" && e["port"] == port) return true;
    return false;
  }
  std::vector<uint64_t> Stalls() {
    std::vector<uint64_t> out;
    for (const auto& e : f.Events("stall")) out.push_back(e["us"].get<uint64_t>());
    return out;
  }
  PeiFixture f;
  std::string reason;
};

const Sets kAllowed = {"tokens.platform.1144=01", "tokens.platform.1042=01"};
Sets With(Sets extra, const Sets& base = kAllowed) {
  extra.insert(extra.begin(), base.begin(), base.end());
  return extra;
}

TEST(ArmWakeAndPowerOff, LanWakeAllowedArmsThePhyAndEntersS5) {
  Armed a(With({"lan.ral0=0x56341200", "lan.rah0=0x8000BC9A", "lan.phy.800.1=0x0100", "chipset.pm1_en=0x4000",
                "chipset.pm1_sts=0x4000", "chipset.gpe0_sts=0x00002000", "chipset.lpc_4c=0x03",
                "chipset.lpc_a4=0x0100"}));
  EXPECT_EQ(a.reason, "powered off (S5) in PowerEventPei");
  LanController& lan = a.lan();
  EXPECT_EQ(lan.WakeUp(16), 0x1200u);
  EXPECT_EQ(lan.WakeUp(17), 0x5634u);
  EXPECT_EQ(lan.WakeUp(18), 0xBC9Au) << "RAH0 bits 15:0 only";
  EXPECT_EQ(lan.WakeUp(19), 0x8000u);
  EXPECT_EQ(lan.WakeUp(1), 0x0101u) << "wake-up control: APM wake set, the rest kept";
  EXPECT_EQ(lan.Phy(769, 17) & 0x10, 0x10u);
  EXPECT_FALSE(lan.semaphoreHeld());
  EXPECT_EQ(lan.Config(0x10, 4), kMac);
  EXPECT_EQ(lan.Config(0x04, 2), 0x0002u);
  EXPECT_EQ(lan.Mac(0x2C), 0xC0000000u);
  EXPECT_EQ(lan.Mac(0xF10) & 0x40, 0x40u) << "PHY_CTRL gigabit disable";

  Chipset& c = a.chipset();
  EXPECT_EQ(c.Lpc(0x4C), 0x02) << "LPC 0x4C bit 0 cleared";
  EXPECT_TRUE(c.GpioLevel(29)) << "GPIO 29 follows LPC 0xA4 bit 8";
  EXPECT_TRUE(c.GpioLevel(44));
  EXPECT_FALSE(c.GpioLevel(45));
  EXPECT_EQ(c.Pm(0x02, 2) & 0x4000, 0u) << "PCI Express wake enabled";
  EXPECT_EQ(c.Pm(0x00, 2), 0u) << "PM1 status cleared";
  EXPECT_EQ(c.Pm(0x20, 4), 0u) << "GPE0 status cleared";
  EXPECT_TRUE(a.Wrote(0x428)) << "GPE0_EN written back";
  EXPECT_EQ(c.lastPm1CntWrite(), 0x3C00u);

  // The one-second settle comes after the LAN programming, the release stall before it.
  std::vector<uint64_t> stalls = a.Stalls();
  ASSERT_FALSE(stalls.empty());
  EXPECT_EQ(stalls.back(), 1000000u);
  EXPECT_EQ(stalls[stalls.size() - 2], 1000u) << "semaphore release";
}

TEST(ArmWakeAndPowerOff, WithoutLanWakeOnlyTheGpiosRtcAndS5Follow) {
  for (const char* off : {"tokens.platform.1144=00", "tokens.platform.1042=00", "tokens.platform.1042=absent",
                          "tokens.platform.1144=absent"}) {
    SCOPED_TRACE(off);
    Armed a(With({off, "chipset.pm1_en=0x4000", "chipset.pm1_sts=0xC000", "chipset.lpc_4c=0x01"}));
    EXPECT_EQ(a.reason, "powered off (S5) in PowerEventPei");
    EXPECT_TRUE(a.f.Events("mmio").empty()) << "no LAN programming";
    EXPECT_FALSE(a.Wrote(0x428)) << "GPE0_EN";
    EXPECT_FALSE(a.chipset().GpioLevel(44));
    EXPECT_TRUE(a.chipset().GpioLevel(45));
    EXPECT_EQ(a.chipset().Pm(0x02, 2) & 0x4000, 0x4000u) << "PCI Express wake left disabled";
    EXPECT_EQ(a.chipset().Lpc(0x4C), 0x01);
    EXPECT_EQ(a.chipset().Pm(0x00, 2), 0u) << "PM1 status cleared by step 3";
    EXPECT_EQ(a.Stalls(), std::vector<uint64_t>{1000000u});
    EXPECT_EQ(a.chipset().lastPm1CntWrite(), 0x3C00u);
  }
}

TEST(ArmWakeAndPowerOff, EarlyLanChecksDecideWhetherTheChipsetFinishingStepsRun) {
  struct Case {
    const char* name;
    Sets sets;
    bool finished;    // steps 4.4 to 4.6 ran (LPC 0x4C bit 0 cleared)
    bool phyWritten;  // the station address reached the PHY
  } cases[] = {
      {"LAN disabled by the chipset", {"chipset.rcba_3414=0x0020"}, false, false},
      {"controller in D3", {"lan.pmcs=0x0003"}, false, false},
      {"controller in D2", {"lan.pmcs=0x0002"}, false, false},
      {"APM wake off", {"lan.wuc=0x00000000"}, false, false},
      {"semaphore never granted", {"lan.semaphore=never"}, true, false},
      {"MDIC never ready", {"lan.mdic=never"}, true, false},
      {"MDIC never ready, firmware present", {"lan.mdic=never", "lan.fwsm=0x40"}, true, false},
      {"MDIC slow but ready", {"lan.mdic=after:5"}, true, true},
      {"PMCS read failing", {"pei.fail.PciCfgRead=0x80000007"}, false, false},
      {"both settings answered with a warning", {"tokens.answer_status=0x00000004"}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Armed a(With(With(c.sets, {"chipset.lpc_4c=0x01", "chipset.pm1_en=0x4000"})));
    EXPECT_EQ(a.reason, "powered off (S5) in PowerEventPei");
    EXPECT_EQ(a.chipset().Lpc(0x4C) == 0x00, c.finished) << "LPC 0x4C";
    EXPECT_EQ(a.lan().WakeUp(19) == 0x8000, c.phyWritten) << "wake-up register 19";
    EXPECT_FALSE(a.lan().semaphoreHeld());
    // LAN disabled or not: with both settings on, GPIO 44 is high and PCI Express wake enabled.
    EXPECT_TRUE(a.chipset().GpioLevel(44));
    EXPECT_EQ(a.chipset().Pm(0x02, 2) & 0x4000, 0u);
  }
}

TEST(ArmWakeAndPowerOff, FirmwarePresenceAddsThePageZeroLinkPowerWords) {
  struct Case {
    const char* name;
    uint32_t fwsm, phyCtrl;
    std::vector<uint32_t> firstWords;
    uint32_t phyCtrlAfter;
  } cases[] = {
      {"no firmware", 0x00, 0x0E, {0x043F6400}, 0x4E},
      {"firmware, bits 2 and 3 set", 0x40, 0x0C, {0x043F0000, 0x04390444, 0x043F6400}, 0x4E},
      {"firmware, bits 2 and 3 clear", 0x40, 0x02, {0x043F0000, 0x04390400, 0x043F6400}, 0x40},
      {"firmware, bit 3 only", 0x40, 0x08, {0x043F0000, 0x04390440, 0x043F6400}, 0x48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Armed a(With({"lan.fwsm=" + Hex(c.fwsm, 2), "lan.phy_ctrl=" + Hex(c.phyCtrl, 2)}));
    std::vector<uint32_t> words = a.MdicWrites();
    ASSERT_GE(words.size(), c.firstWords.size());
    EXPECT_EQ(std::vector<uint32_t>(words.begin(), words.begin() + static_cast<long>(c.firstWords.size())),
              c.firstWords);
    EXPECT_EQ(a.lan().Mac(0xF10), c.phyCtrlAfter) << "PHY_CTRL";
    if (c.fwsm != 0) {
      EXPECT_EQ(a.lan().Phy(0, 25), c.firstWords[1] & 0xFFFF) << "page 0 register 25";
    }
  }
}

TEST(ArmWakeAndPowerOff, HostWakeUpBitIsClearedFirstOnlyWhenItWasSet) {
  struct Case {
    uint16_t before;
    std::vector<uint32_t> lastWords;
  } cases[] = {{0x0013, {0x08310000, 0x04310003, 0x04310013}}, {0x0003, {0x08310000, 0x04310013}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(c.before, 4));
    Armed a(With({"lan.phy.769.17=" + Hex(c.before, 4)}));
    std::vector<uint32_t> words = a.MdicWrites();
    ASSERT_GE(words.size(), c.lastWords.size());
    EXPECT_EQ(std::vector<uint32_t>(words.end() - static_cast<long>(c.lastWords.size()), words.end()),
              c.lastWords);
    EXPECT_EQ(a.lan().Phy(769, 17), 0x0013u);
  }
}

TEST(ArmWakeAndPowerOff, RtcAlarmMakesTheRtcAWakeSource) {
  struct Case {
    uint8_t regB, regD;
    uint16_t pm1En, expected;
  } cases[] = {{0x02, 0x00, 0x0000, 0x0000},
               {0x02, 0x00, 0x0400, 0x0400},
               {0x22, 0x00, 0x0000, 0x0400},
               {0x02, 0x15, 0x0000, 0x0400},
               // Date alarms on the 1st, 10th, 20th and 30th: every bit of 5:0 counts.
               {0x02, 0x01, 0x0000, 0x0400},
               {0x02, 0x10, 0x0000, 0x0400},
               {0x02, 0x20, 0x0000, 0x0400},
               {0x02, 0x30, 0x0000, 0x0400},
               {0x02, 0xC0, 0x0000, 0x0000}};
  for (const Case& c : cases) {
    SCOPED_TRACE("B " + Hex(c.regB, 2) + " D " + Hex(c.regD, 2) + " PM1_EN " + Hex(c.pm1En, 4));
    Armed a(
        {"rtc.reg_b=" + Hex(c.regB, 2), "rtc.reg_d=" + Hex(c.regD, 2), "chipset.pm1_en=" + Hex(c.pm1En, 4)});
    EXPECT_EQ(a.chipset().Pm(0x02, 2) & 0x0400, c.expected) << "RTC_EN";
    EXPECT_EQ(a.chipset().Rtc(0x0B), c.regB) << "register B is only read";
  }
}

TEST(ArmWakeAndPowerOff, Gpio20Or67HighKeepsGpio72Low) {
  struct Case {
    uint32_t lvl1, lvl3;
    bool gpio72;
  } cases[] = {{0, 0, true}, {0x00100000, 0, false}, {0, 0x08, false}, {0x00100000, 0x08, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("lvl1 " + Hex(c.lvl1, 8) + " lvl3 " + Hex(c.lvl3, 8));
    Armed a({"chipset.gpio_lvl1=" + Hex(c.lvl1, 8), "chipset.gpio_lvl3=" + Hex(c.lvl3 | 0x100, 8)});
    EXPECT_EQ(a.chipset().GpioLevel(72), c.gpio72);
  }
}

TEST(ArmWakeAndPowerOff, WithoutPlatformInfoItReturnsAndTouchesNothing) {
  PeiFixture f({"outside.platform_info=absent"});
  f.Boot({});
  Addr entry = f.Entry("LanWakePei");
  f.Call("LanWakePei", entry, {0, f.core().PeiServices()});
  Addr ppi = f.Ppi(ToGuid(gLanWakePpiGuid));
  ASSERT_NE(ppi, 0u);
  EXPECT_EQ(f.Call("PowerEventPei", f.machine().ReadNative(ppi), {f.core().PeiServices()}), 0x8000000Eu);
  EXPECT_TRUE(f.Events("io").empty());
  EXPECT_TRUE(f.Events("stall").empty());
  EXPECT_FALSE(f.board().poweredOff());
}

TEST(ArmWakeAndPowerOff, WithoutTheTokenStoreBothSettingsCountAsOff) {
  PeiFixture f({"outside.token_store=absent", "tokens.platform.1144=01", "tokens.platform.1042=01"});
  f.Boot({});  // the outside PPIs that are present
  Addr entry = f.Entry("LanWakePei");
  f.Call("LanWakePei", entry, {0, f.core().PeiServices()});
  Addr ppi = f.Ppi(ToGuid(gLanWakePpiGuid));
  ASSERT_NE(ppi, 0u);
  EXPECT_THROW(f.Call("PowerEventPei", f.machine().ReadNative(ppi), {f.core().PeiServices()}), MachineStop);
  EXPECT_TRUE(f.board().poweredOff());
  EXPECT_TRUE(f.Events("mmio").empty());
  EXPECT_TRUE(Chipset::On(f.board())->GpioLevel(45));
}

}  // namespace
}  // namespace corvanix
