// EcPatternPei on the simulated board: the pattern encoding and its own mailbox transport.
#include <Ppi/EcPattern.h>
#include <gtest/gtest.h>

#include "Engine/EcMailboxTestSupport.h"

namespace corvanix {
namespace {

using ectest::EcOp;
using ectest::SameSequence;
using ectest::ToGuid;

// SetPattern of an EcPatternPei dispatched on its own.
class Pattern {
 public:
  explicit Pattern(const std::vector<std::string>& settings = {}) : f_(settings) {
    result_ = f_.Boot({"EcPatternPei"});
    ppi_ = f_.Ppi(ToGuid(gEcPatternPpiGuid));
  }
  uint64_t SetPattern(uint64_t slot) { return f_.Call("EcPatternPei", f_.machine().Read32(ppi_), {slot}); }
  PeiFixture& f() { return f_; }
  const DispatchResult& result() const { return result_; }
  Addr ppi() const { return ppi_; }

 private:
  PeiFixture f_;
  DispatchResult result_;
  Addr ppi_ = 0;
};

TEST(EcPatternPeiEntry, InstallsThePatternPpiWithoutSioEcPei) {
  Pattern p;
  ASSERT_EQ(p.result().modules.size(), 1u);
  EXPECT_TRUE(p.result().modules[0].ran);
  EXPECT_EQ(p.result().modules[0].status, 0u) << "entry status";
  ASSERT_NE(p.ppi(), 0u) << "EC_PATTERN_PPI located";
  for (const auto& ppi : p.f().core().Ppis()) {
    if (ppi.installer != "EcPatternPei") continue;
    EXPECT_EQ(ppi.guid, ToGuid(gEcPatternPpiGuid));
    EXPECT_EQ(p.f().machine().Read32(ppi.descriptor), 0x80000010u) << "descriptor flags";
  }
  EXPECT_TRUE(ectest::PortAccesses(p.f(), "EcPatternPei").empty()) << "the entry touches no port";
}

TEST(EcPatternPeiEntry, AFailedInstallPpiIsTheEntryStatus) {
  for (const char* st : {"0x80000009", "0x80000002"}) {
    SCOPED_TRACE(st);
    Pattern p({std::string("pei.fail.InstallPpi=") + st});
    ASSERT_EQ(p.result().modules.size(), 1u);
    EXPECT_EQ(p.result().modules[0].status, std::stoull(st, nullptr, 16)) << "entry status";
    EXPECT_EQ(p.ppi(), 0u) << "EC_PATTERN_PPI installed";
  }
}

TEST(EcPatternPeiSetPattern, WritesTheInvertedDoubledPatternToRegister3) {
  struct Case {
    uint64_t slot;  // only the low 8 bits are the pattern
    uint8_t value;
  };
  for (const Case& c : {Case{0, 0xFF}, Case{1, 0xFD}, Case{5, 0xF5}, Case{15, 0xE1}, Case{16, 0xDF},
                        Case{0x80, 0xFF}, Case{0xFF, 0x01}, Case{0x1205, 0xF5}}) {
    SCOPED_TRACE("pattern slot " + std::to_string(c.slot));
    Pattern p;
    EXPECT_EQ(p.SetPattern(c.slot), 0u) << "SetPattern status";
    EXPECT_TRUE(SameSequence("ec op", std::vector<EcOp>{{true, 3, c.value}}, ectest::EcOps(p.f())));
  }
}

TEST(EcPatternPeiSetPattern, UsesTheTransportAccessByAccess) {
  Pattern p({"ports.0x80=0x3C"});
  SuperIoEc::On(p.f().board())->ScriptPendingData({0x9F});
  EXPECT_EQ(p.SetPattern(5), 0u);
  ectest::ExpectedAccesses want;
  want.Status(1).DataIn(0x9F).Delay(0x3C).Status(0);
  want.Status(0).DataOut(0xF5).AddrHigh(0x00).AddrLow(0x03).Status(1);
  EXPECT_TRUE(SameSequence("access", want.list(), ectest::PortAccesses(p.f(), "EcPatternPei")));
}

TEST(EcPatternPeiSetPattern, ReturnsWithoutSendingWhenTheStatusIsAlreadyUp) {
  Pattern p({"ec.regs.3=0x44"});
  SuperIoEc::On(p.f().board())->ScriptStatus({0x00, 0x08});
  EXPECT_EQ(p.SetPattern(0), 0u) << "SetPattern status";
  ectest::ExpectedAccesses want;
  want.Status(0).Status(0x08);
  EXPECT_TRUE(SameSequence("access", want.list(), ectest::PortAccesses(p.f(), "EcPatternPei")));
  EXPECT_EQ(SuperIoEc::On(p.f().board())->Register(3), 0x44) << "EC register 3";
}

}  // namespace
}  // namespace corvanix
