// EcPatternDxe on the simulated board: SetPattern's encoding through the EC route, the ready-to-boot
// reset, the entry's status rule and a missing or failing EC route.
#include <gtest/gtest.h>

#include <Protocol/EcPattern.h>

#include <cstring>
#include <string>
#include <vector>

#include "Core/Depex.h"
#include "Core/EfiGuid.h"
#include "Engine/DxeFixture.h"

namespace corvanix {
namespace {

constexpr char kDriver[] = "EcPatternDxe";

struct EcWrite {
  uint64_t reg, value;
  bool operator==(const EcWrite&) const = default;
};

std::vector<EcWrite> EcWritesOf(const DxeFixture& f, const std::string& module) {
  std::vector<EcWrite> out;
  for (const auto& e : f.Events("ec"))
    if (e["module"] == module && e["dir"] == "write") out.push_back({e["reg"], e["value"]});
  return out;
}

uint64_t EntryStatus(const DispatchReport& r) {
  EXPECT_FALSE(r.stop.has_value());
  EXPECT_EQ(r.runs.size(), 1u) << "drivers dispatched";
  return r.runs.empty() ? ~0ull : r.runs[0].status;
}

uint64_t SetPattern(DxeFixture& f, uint64_t patternSlot) {
  Addr iface = f.core().LocateProtocol(ToGuid(gEcPatternProtocolGuid));
  EXPECT_NE(iface, 0u) << "EC_PATTERN_PROTOCOL not installed";
  return f.Call(kDriver, f.machine().Read64(iface), {iface, patternSlot});
}

TEST(EcPatternDxe, SetPatternWritesTheDxeEncodingToRegister3) {
  struct Case {
    uint64_t slot;  // the 64-bit argument slot; only its low byte is the pattern
    uint64_t value;
  };
  const Case cases[] = {{0, 0x1E}, {1, 0x1C}, {5, 0x14}, {15, 0x00}, {16, 0x1E}, {0xFF, 0x00}, {0x105, 0x14}};
  DxeFixture f;
  ASSERT_EQ(EntryStatus(f.Boot({kDriver})), status::kSuccess);
  std::vector<EcWrite> want;
  for (const Case& c : cases) {
    SCOPED_TRACE("pattern slot " + std::to_string(c.slot));
    EXPECT_EQ(SetPattern(f, c.slot), status::kSuccess);
    want.push_back({3, c.value});
    EXPECT_EQ(EcWritesOf(f, kDriver), want) << "EC writes so far";
  }
}

TEST(EcPatternDxe, EachReadyToBootSignalWritesPatternZero) {
  DxeFixture f;
  ASSERT_EQ(EntryStatus(f.Boot({kDriver})), status::kSuccess);
  EXPECT_TRUE(EcWritesOf(f, kDriver).empty()) << "nothing written before ready-to-boot";
  ASSERT_FALSE(f.core().SignalReadyToBoot(2).has_value());
  EXPECT_EQ(EcWritesOf(f, kDriver), (std::vector<EcWrite>{{3, 0x1E}, {3, 0x1E}}));
}

// The entry's services, in order: the support library's status-code notification (created,
// registered, signalled once, and its lookup of the protocol the board has run at once), the EC route's
// lookup, the protocol on a new handle, then one ready-to-boot event at TPL_CALLBACK with no context.
TEST(EcPatternDxe, TheEntryFindsTheRouteInstallsTheProtocolThenArmsTheReadyToBootEvent) {
  DxeFixture f;
  ASSERT_EQ(EntryStatus(f.Boot({kDriver})), status::kSuccess);
  const std::vector<std::string> want = {
      "create event type 0x200 tpl 8 notify EcPatternDxe context 0x0 group none",
      "register notify {D2B2B828-0826-48A7-B3DF-983C006024F0} 0x0",
      "signal event group none",
      "run notification group none",
      "locate {D2B2B828-0826-48A7-B3DF-983C006024F0} 0x0",
      "locate {378012DD-AD6E-4618-8036-AF72F44BD3DC} 0x0",
      "install {D20E10B9-B763-46C5-937B-E5015072F589} 0x0",
      "create event type 0x200 tpl 8 notify EcPatternDxe context 0x0 group "
      "{7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B}",
  };
  EXPECT_EQ(f.ServiceCalls(kDriver), want);
}

TEST(EcPatternDxe, OnlyAnErrorFromCreateEventExIsTheEntrysStatus) {
  struct Case {
    uint64_t createEventEx, entry;
  };
  const Case cases[] = {
      {EFIERR(9), EFIERR(9)}, {EFIERR(2), EFIERR(2)}, {1 /* a warning */, status::kSuccess}};
  for (const Case& c : cases) {
    SCOPED_TRACE("CreateEventEx answers " + std::to_string(c.createEventEx));
    DxeFixture f;
    ASSERT_TRUE(f.core().FailNext("CreateEventEx", c.createEventEx));
    EXPECT_EQ(EntryStatus(f.Boot({kDriver})), c.entry);
    // The protocol was installed before the event was asked for.
    EXPECT_EQ(SetPattern(f, 5), status::kSuccess);
    EXPECT_EQ(EcWritesOf(f, kDriver), (std::vector<EcWrite>{{3, 0x14}}));
  }
}

TEST(EcPatternDxe, WithoutTheEcRouteAtEntryNothingIsCalledThroughIt) {
  // Its DEPEX waits for the route; dispatched without it all the same (`late` comes after the
  // entry has looked), the driver holds no route either way.
  for (const char* when : {"absent", "late"}) {
    SCOPED_TRACE(when);
    DxeFixture f({std::string("outside.ec_register_protocol=") + when});
    ASSERT_EQ(EntryStatus(f.BootApriori({kDriver})), status::kSuccess);
    EXPECT_EQ(SetPattern(f, 5), EFIERR(14)) << "EFI_NOT_FOUND";
    ASSERT_FALSE(f.core().SignalReadyToBoot(1).has_value());
    EXPECT_TRUE(f.Events("ec").empty()) << "EC writes";
  }
}

TEST(EcPatternDxe, SetPatternPassesTheRoutesFailureBack) {
  DxeFixture f({"outside.ec_register_protocol=fail:0x8000000000000007"});
  ASSERT_EQ(EntryStatus(f.Boot({kDriver})), status::kSuccess);
  EXPECT_EQ(SetPattern(f, 5), EFIERR(7));
}

}  // namespace
}  // namespace corvanix
