// EcReadyToBootDxe on the simulated board: the eight EC writes with ports 0xC16-0xC1A held at zero,
// their restore, repeated signals, the entry's status rule and a missing or failing EC route.
#include <gtest/gtest.h>

#include <Protocol/EcRegister.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "Board/GpioPortBlock.h"
#include "Core/Depex.h"
#include "Engine/DxeFixture.h"

namespace corvanix {
namespace {

constexpr char kDriver[] = "EcReadyToBootDxe";
constexpr uint16_t kHeld[] = {0xC16, 0xC17, 0xC18, 0xC19, 0xC1A};
// Distinct bytes in the held ports and their neighbours, 0xC18 holding 0x5A.
const std::vector<std::string> kPorts = {"ports.0xc15=0x99", "ports.0xc16=0x11", "ports.0xc17=0x22",
                                         "ports.0xc18=0x5a", "ports.0xc19=0x44", "ports.0xc1a=0x55",
                                         "ports.0xc1b=0x77"};
constexpr uint8_t kHeldValues[] = {0x11, 0x22, 0x5A, 0x44, 0x55};

struct EcWrite {
  uint64_t reg, value;
};
constexpr EcWrite kSequence[] = {{0x00F, 0x5C}, {0x00F, 0x23}, {0x00F, 0x14}, {0x00F, 0x08},
                                 {0x00F, 0x01}, {0x39C, 0xFF}, {0x00D, 0x08}, {0x00F, 0x80}};

std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The driver's accesses during the notifications, one line each: "in 0xc16 = 0x11", "ec 0xf = 0x5c".
std::vector<std::string> Accesses(const DxeFixture& f) {
  std::vector<std::string> out;
  char line[64];
  for (const auto& e : f.Events()) {
    if (e["module"] != kDriver) continue;
    if (e["kind"] == "io") {
      std::snprintf(line, sizeof line, "%s 0x%x = 0x%x", e["dir"].get<std::string>().c_str(),
                    e["port"].get<unsigned>(), e["value"].get<unsigned>());
    } else if (e["kind"] == "ec") {
      std::snprintf(line, sizeof line, "ec 0x%x = 0x%x", e["reg"].get<unsigned>(),
                    e["value"].get<unsigned>());
    } else {
      continue;
    }
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> OnePass() {
  std::vector<std::string> out;
  char line[64];
  for (size_t i = 0; i < 5; ++i) {
    std::snprintf(line, sizeof line, "in 0x%x = 0x%x", kHeld[i], kHeldValues[i]);
    out.push_back(line);
  }
  for (uint16_t port : kHeld) {
    std::snprintf(line, sizeof line, "out 0x%x = 0x0", port);
    out.push_back(line);
  }
  for (const EcWrite& w : kSequence) {
    std::snprintf(line, sizeof line, "ec 0x%x = 0x%x", static_cast<unsigned>(w.reg),
                  static_cast<unsigned>(w.value));
    out.push_back(line);
  }
  for (size_t i = 0; i < 5; ++i) {
    std::snprintf(line, sizeof line, "out 0x%x = 0x%x", kHeld[i], kHeldValues[i]);
    out.push_back(line);
  }
  return out;
}

void ExpectPortsAsSet(const DxeFixture& f) {
  const GpioPortBlock* gpio = GpioPortBlock::On(const_cast<DxeFixture&>(f).board());
  ASSERT_NE(gpio, nullptr);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(gpio->Peek(kHeld[i]), kHeldValues[i]) << "port " << kHeld[i];
  EXPECT_EQ(gpio->Peek(0xC15), 0x99);
  EXPECT_EQ(gpio->Peek(0xC1B), 0x77);
}

uint64_t EntryStatus(const DispatchReport& r) {
  EXPECT_FALSE(r.stop.has_value());
  EXPECT_EQ(r.runs.size(), 1u) << "drivers dispatched";
  return r.runs.empty() ? ~0ull : r.runs[0].status;
}

TEST(EcReadyToBootDxe, EverySignalSavesZeroesWritesTheSequenceAndRestores) {
  DxeFixture f(kPorts);
  ASSERT_EQ(EntryStatus(f.Boot({kDriver})), status::kSuccess);
  EXPECT_TRUE(Accesses(f).empty()) << "nothing happens before ready-to-boot";
  ASSERT_FALSE(f.core().SignalReadyToBoot(1).has_value());
  EXPECT_EQ(Accesses(f), OnePass());
  ExpectPortsAsSet(f);
  ASSERT_FALSE(f.core().SignalReadyToBoot(1).has_value());
  EXPECT_EQ(Accesses(f), With(OnePass(), OnePass()));
  ExpectPortsAsSet(f);
}

// A route of the test's own that fails every write and notes what the held ports hold meanwhile.
TEST(EcReadyToBootDxe, FailedWritesDoNotStopTheSequenceAndThePortsStayZeroDuringIt) {
  DxeFixture f(With(kPorts, {"outside.ec_register_protocol=absent"}));
  Machine& m = f.machine();
  struct Seen {
    uint64_t reg, value;
    std::array<uint8_t, 5> held;
  };
  std::vector<Seen> seen;
  const GpioPortBlock* gpio = GpioPortBlock::On(f.board());
  ASSERT_NE(gpio, nullptr);
  Addr iface = m.Allocate(16, 8);
  m.Write64(iface, 0);
  m.Write64(iface + 8, m.MakeHostFunction("test.WriteRegister", [&](const HostCall& c) -> uint64_t {
    Seen s{c.Arg(0) & 0xFFFF, c.Arg(1) & 0xFF, {}};
    for (size_t i = 0; i < 5; ++i) s.held[i] = gpio->Peek(kHeld[i]);
    seen.push_back(s);
    return m.Error(status::kDeviceError);
  }));
  Addr handle = 0;
  ASSERT_EQ(f.core().InstallProtocol(KnownGuid("gEcRegisterProtocolGuid"), iface, &handle), status::kSuccess);
  ASSERT_EQ(EntryStatus(f.Boot({kDriver})), status::kSuccess);
  ASSERT_FALSE(f.core().SignalReadyToBoot(1).has_value());
  ASSERT_EQ(seen.size(), 8u) << "WriteRegister calls";
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(seen[i].reg, kSequence[i].reg) << "write " << i;
    EXPECT_EQ(seen[i].value, kSequence[i].value) << "write " << i;
    for (size_t p = 0; p < 5; ++p)
      EXPECT_EQ(seen[i].held[p], 0) << "port " << kHeld[p] << " during write " << i;
  }
  ExpectPortsAsSet(f);
}

TEST(EcReadyToBootDxe, WithoutTheEcRouteTheNotificationLeavesThePortsAlone) {
  for (const char* when : {"absent", "late"}) {
    SCOPED_TRACE(when);
    // Dispatched whatever its DEPEX says (`late` comes after the entry has looked).
    DxeFixture f(With(kPorts, {std::string("outside.ec_register_protocol=") + when}));
    ASSERT_EQ(EntryStatus(f.BootApriori({kDriver})), status::kSuccess);
    ASSERT_FALSE(f.core().SignalReadyToBoot(2).has_value());
    EXPECT_TRUE(Accesses(f).empty());
    ExpectPortsAsSet(f);
  }
}

// The entry's services, in order: the support library's status-code notification (created,
// registered, signalled once, and its lookup of the protocol the board has run at once), the EC route's
// lookup, then one ready-to-boot event at TPL_CALLBACK with no context.
TEST(EcReadyToBootDxe, TheEntryFindsTheRouteThenArmsOneReadyToBootEventAtCallbackLevel) {
  DxeFixture f(kPorts);
  ASSERT_EQ(EntryStatus(f.Boot({kDriver})), status::kSuccess);
  const std::vector<std::string> want = {
      "create event type 0x200 tpl 8 notify EcReadyToBootDxe context 0x0 group none",
      "register notify {D2B2B828-0826-48A7-B3DF-983C006024F0} 0x0",
      "signal event group none",
      "run notification group none",
      "locate {D2B2B828-0826-48A7-B3DF-983C006024F0} 0x0",
      "locate {378012DD-AD6E-4618-8036-AF72F44BD3DC} 0x0",
      "create event type 0x200 tpl 8 notify EcReadyToBootDxe context 0x0 group "
      "{7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B}",
  };
  EXPECT_EQ(f.ServiceCalls(kDriver), want);
}

TEST(EcReadyToBootDxe, OnlyAnErrorFromCreateEventExIsTheEntrysStatus) {
  struct Case {
    uint64_t createEventEx, entry;
  };
  for (const Case& c : {Case{EFIERR(9), EFIERR(9)}, Case{1, status::kSuccess}}) {
    SCOPED_TRACE("CreateEventEx answers " + std::to_string(c.createEventEx));
    DxeFixture f(kPorts);
    ASSERT_TRUE(f.core().FailNext("CreateEventEx", c.createEventEx));
    EXPECT_EQ(EntryStatus(f.Boot({kDriver})), c.entry);
    ASSERT_FALSE(f.core().SignalReadyToBoot(1).has_value());
    EXPECT_TRUE(Accesses(f).empty()) << "no event, no notification";
  }
}

}  // namespace
}  // namespace corvanix
