// PowerEventPei on the simulated board: the EC power-event flag, its acknowledge and the
// hand-over to LAN_WAKE_PPI.
#include <Ppi/LanWake.h>
#include <gtest/gtest.h>

#include "Board/Chipset.h"
#include "Engine/EcMailboxTestSupport.h"

namespace corvanix {
namespace {

using ectest::EcOp;
using ectest::SameSequence;

const DispatchRecord* Record(const DispatchResult& r, const std::string& name) {
  for (const auto& m : r.modules)
    if (m.name == name) return &m;
  return nullptr;
}

TEST(PowerEventPei, OnlyBit2OfEcRegister13TurnsTheMachineOff) {
  struct Case {
    uint8_t reg13;
    bool powerOff;
  } cases[] = {{0x04, true}, {0x00, false}, {0x80, false}, {0xFB, false}, {0x87, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(c.reg13, 2));
    PeiFixture f({"ec.regs.13=" + Hex(c.reg13, 2)});
    DispatchResult r = f.Boot({"SioEcPei", "LanWakePei", "PowerEventPei"});
    std::vector<EcOp> expected = {{false, 13, c.reg13}};
    if (c.powerOff) expected.push_back({true, 13, static_cast<uint8_t>(c.reg13 | 0x80)});
    EXPECT_TRUE(SameSequence("ec op", expected, ectest::EcOps(f)));
    if (c.powerOff) {
      ASSERT_TRUE(r.stop.has_value());
      EXPECT_EQ(r.stop->reason, "powered off (S5) in PowerEventPei");
      EXPECT_EQ(Chipset::On(f.board())->lastPm1CntWrite(), 0x3C00u);
    } else {
      EXPECT_FALSE(r.stop.has_value());
      const DispatchRecord* rec = Record(r, "PowerEventPei");
      ASSERT_NE(rec, nullptr);
      EXPECT_TRUE(rec->ran);
      EXPECT_EQ(rec->status, 0u);
      EXPECT_FALSE(f.board().poweredOff());
    }
  }
}

// ArmWakeAndPowerOff is LanWakePei's code, called by PowerEventPei: the services it calls are
// credited to LanWakePei, as the image engine credits them. (Module addresses above 2 GiB once
// compared as sign-extended on one side and zero-extended on the other, and were found in no
// module.)
TEST(PowerEventPei, ServicesCalledByLanWakePeisCodeAreCreditedToLanWakePei) {
  PeiFixture f({"ec.regs.13=0x04", "tokens.platform.1144=01"});
  f.Boot({"SioEcPei", "LanWakePei", "PowerEventPei"});
  EXPECT_EQ(f.machine().ModuleAt(f.Entry("LanWakePei")), "LanWakePei") << "the entry lies in its module";
  size_t reads = 0;
  for (const auto& e : f.Events("token")) {
    if (e["token"] != 1144) continue;
    ++reads;  // once at LanWakePei's entry, once in ArmWakeAndPowerOff
    EXPECT_EQ(e["module"], "LanWakePei") << e.dump();
  }
  EXPECT_EQ(reads, 2u);
}

TEST(PowerEventPei, WaitsForBothPpisBeforeItRuns) {
  PeiFixture f({"ec.regs.13=0x04", "outside.platform_info=absent"});
  DispatchResult r = f.Boot({"SioEcPei", "LanWakePei", "PowerEventPei"});
  const DispatchRecord* rec = Record(r, "PowerEventPei");
  ASSERT_NE(rec, nullptr);
  EXPECT_FALSE(rec->ran) << "dispatched without LAN_WAKE_PPI";
  EXPECT_TRUE(ectest::EcOps(f).empty());
}

// Run past its dependencies on purpose: what it does when an interface is missing.
TEST(PowerEventPei, MissingInterfacesEndItWithTheirStatus) {
  {
    SCOPED_TRACE("no EC_REGISTER_PPI");
    PeiFixture f({"ec.regs.13=0x04"});
    EXPECT_EQ(f.Call("PowerEventPei", f.Entry("PowerEventPei"), {0, f.core().PeiServices()}), 0x8000000Eu);
    EXPECT_TRUE(f.Events("io").empty());
  }
  {
    SCOPED_TRACE("no LAN_WAKE_PPI");
    PeiFixture f({"ec.regs.13=0x04"});
    f.Boot({"SioEcPei"});
    EXPECT_EQ(f.Call("PowerEventPei", f.Entry("PowerEventPei"), {0, f.core().PeiServices()}), 0x8000000Eu);
    EXPECT_TRUE(
        SameSequence("ec op", std::vector<EcOp>{{false, 13, 0x04}, {true, 13, 0x84}}, ectest::EcOps(f)));
    EXPECT_FALSE(f.board().poweredOff());
  }
  {
    SCOPED_TRACE("ArmWakeAndPowerOff returns (no PLATFORM_INFO_PPI)");
    PeiFixture f({"ec.regs.13=0x04", "outside.platform_info=absent"});
    f.Boot({"SioEcPei"});
    f.Call("LanWakePei", f.Entry("LanWakePei"), {0, f.core().PeiServices()});
    EXPECT_EQ(f.Call("PowerEventPei", f.Entry("PowerEventPei"), {0, f.core().PeiServices()}), 0x8000000Eu);
    EXPECT_FALSE(f.board().poweredOff());
  }
}

}  // namespace
}  // namespace corvanix
