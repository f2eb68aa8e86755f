// Whole-board boots of the DXE EC and GPIO drivers on both engines: ready-to-boot signalled twice,
// the board identity, the published functions called as an outside caller, and the boots
// without the EC route or the token registry. The two engines' traces must be identical.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Board/Device.h"
#include "BothEngines.h"
#include "Engine/Boot.h"
#include "Engine/ImageEngine.h"
#include "Engine/Operations.h"
#include "Engine/Platform.h"
#include "Engine/OutsideRequests.h"
#include "Trace/Trace.h"

namespace corvanix {
namespace {

using Json = nlohmann::ordered_json;

// One boot per engine with the same request; the traces must agree.
std::vector<BootResult> BootBoth(const BootRequest& r) {
  Boots b = BootOnBothEngines(r);
  EXPECT_FALSE(b.native.setupFailed) << b.native.outcome;
  ExpectSameEndingAndTrace(b);
  return {b.native, b.image};
}

std::vector<std::pair<uint64_t, uint64_t>> DxeEcWrites(const BootResult& r, const std::string& module) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto& e : r.events)
    if (e["kind"] == "ec" && e["phase"] == "dxe" && e["module"] == module)
      out.push_back({e["reg"], e["value"]});
  return out;
}

uint64_t DriverStatus(const BootResult& r, const std::string& module) {
  for (const auto& e : r.events)
    if (e["kind"] == "module" && e["op"] == "return" && e["name"] == module) return e["status"];
  ADD_FAILURE() << module << " did not return";
  return ~0ull;
}

TEST(DxeEcGpioScenario, ReadyToBootTwiceRunsBothDriversTwice) {
  BootRequest r;
  r.readyToBoot = 2;
  r.sets = {"ports.0xc18=0x5a"};
  for (const BootResult& b : BootBoth(r)) {
    EXPECT_EQ(b.exitCode, 0) << b.outcome;
    EXPECT_EQ(DxeEcWrites(b, "EcPatternDxe"),
              (std::vector<std::pair<uint64_t, uint64_t>>{{3, 0x1E}, {3, 0x1E}}));
    const std::vector<std::pair<uint64_t, uint64_t>> once = {
        {15, 0x5C}, {15, 0x23}, {15, 0x14}, {15, 0x08}, {15, 0x01}, {0x39C, 0xFF}, {13, 0x08}, {15, 0x80}};
    std::vector<std::pair<uint64_t, uint64_t>> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(DxeEcWrites(b, "EcReadyToBootDxe"), twice);
    EXPECT_EQ(SavedBlockValue(b.board, "GpioPortBlock", "ports", 0x18, 1), 0x5Au) << "port 0xC18 restored";
    // The log has a line per notification: each signal, then each driver's writes in it.
    auto count = [&](const std::string& text) {
      size_t n = 0;
      for (size_t at = b.log.find(text); at != std::string::npos; at = b.log.find(text, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(count("signal EFI_EVENT_READY_TO_BOOT"), 2u) << b.log;
    EXPECT_EQ(count("EcReadyToBootDxe       in a notification of EFI_EVENT_READY_TO_BOOT\n"
                    "                      EC writes (8) "),
              2u)
        << b.log;
  }
}

// The identity and the calls go through the outside caller's requests: dump the record, call members.
Json DxeOp(Platform& platform, DxeCore& core, Machine& m,
           const std::vector<std::pair<std::string, std::vector<uint64_t>>>& calls) {
  Json answers = Json::array();
  Addr id = core.LocateProtocol(*InterfaceGuid("BOARD_ID_PROTOCOL"));
  answers.push_back(id == 0 ? Json(nullptr) : Json(*DumpBytes(m, id, {}, 5)));
  for (const auto& [member, args] : calls) {
    auto form = FindMember(member);
    EXPECT_TRUE(form.ok()) << member;
    auto answer = CallDxeMember(platform, core, m, *form, args);
    answers.push_back(answer.ok() ? *answer : Json(answer.error()));
  }
  return answers;
}

TEST(DxeEcGpioScenario, IdentityAndPublishedFunctionsAnswerAlikeOnBothEngines) {
  const std::vector<std::pair<std::string, std::vector<uint64_t>>> calls = {
      {"EC_PATTERN_PROTOCOL.SetPattern", {5}},
      {"TOKEN_HANDLER_RECORD.ReadGpioToken", {23, 1}},
      {"TOKEN_HANDLER_RECORD.WriteGpioToken", {23, 1, 1}},
      {"TOKEN_HANDLER_RECORD.ReadGpioToken", {23, 1}},
      {"TOKEN_HANDLER_RECORD.ReadGpioToken", {41, 1}},  // strap 1 of strap value 6
      {"TOKEN_HANDLER_RECORD.ReadGpioToken", {90, 1}},
      {"TOKEN_HANDLER_RECORD.WriteGpioToken", {23, 1, 2}},
  };
  BootRequest r;
  r.until = BootRequest::Until::DxeDispatchEnd;
  r.sets = {"straps=6"};
  r.dxeOp = [&](Platform& p, DxeCore& core, Machine& m) -> Result<Json> { return DxeOp(p, core, m, calls); };
  for (const BootResult& b : BootBoth(r)) {
    ASSERT_EQ(b.exitCode, 0) << b.outcome;
    ASSERT_TRUE(b.dxeAnswer.has_value());
    const Json& a = *b.dxeAnswer;
    EXPECT_EQ(a[0], Json({6, 0, 0, 0, 6})) << "BOARD_ID_PROTOCOL bytes";
    EXPECT_EQ(a[1]["status"], 0);
    EXPECT_EQ(DxeEcWrites(b, "EcPatternDxe"), (std::vector<std::pair<uint64_t, uint64_t>>{{3, 0x14}}));
    EXPECT_EQ(a[2]["value"], 0);
    EXPECT_EQ(a[3]["status"], 0);
    EXPECT_EQ(a[4]["value"], 1);
    EXPECT_EQ(a[5]["value"], 1);
    EXPECT_EQ(a[6]["status"], 0x8000000000000002ull);
    EXPECT_EQ(a[7]["status"], 0x8000000000000002ull);
  }
}

// Whether a module was left undispatched with a reason that names `why`.
bool Blocked(const BootResult& r, const std::string& module, const std::string& why) {
  for (const std::string& b : r.blocked)
    if (b.rfind(module + ": ", 0) == 0 && b.find(why) != std::string::npos) return true;
  return false;
}

// The two EC drivers take the route once, at entry: they wait for it. Without it neither runs
// and nothing reaches the EC; when it comes late they run then, and ready-to-boot writes as on a
// normal boot (0x1E to register 3, then the eight writes of the sequence).
TEST(DxeEcGpioScenario, TheEcDriversWaitForTheEcRoute) {
  const std::vector<std::pair<uint64_t, uint64_t>> sequence = {
      {15, 0x5C}, {15, 0x23}, {15, 0x14}, {15, 0x08}, {15, 0x01}, {0x39C, 0xFF}, {13, 0x08}, {15, 0x80}};
  BootRequest r;
  r.readyToBoot = 2;
  r.sets = {"outside.ec_register_protocol=absent"};
  for (const BootResult& b : BootBoth(r)) {
    EXPECT_EQ(b.exitCode, 0) << b.outcome;
    EXPECT_TRUE(Blocked(b, "EcPatternDxe", "gEcRegisterProtocolGuid")) << b.log;
    EXPECT_TRUE(Blocked(b, "EcReadyToBootDxe", "gEcRegisterProtocolGuid")) << b.log;
    for (const auto& e : b.events) {
      EXPECT_FALSE(e["kind"] == "ec" && e["phase"] == "dxe") << e.dump();
      EXPECT_FALSE(e["kind"] == "io" && e["module"] == "EcReadyToBootDxe") << e.dump();
    }
  }
  r.sets = {"outside.ec_register_protocol=late"};
  r.readyToBoot = 1;
  for (const BootResult& b : BootBoth(r)) {
    EXPECT_EQ(b.exitCode, 0) << b.outcome;
    EXPECT_EQ(DriverStatus(b, "EcPatternDxe"), 0u);
    EXPECT_EQ(DriverStatus(b, "EcReadyToBootDxe"), 0u);
    EXPECT_EQ(DxeEcWrites(b, "EcPatternDxe"), (std::vector<std::pair<uint64_t, uint64_t>>{{3, 0x1E}}));
    EXPECT_EQ(DxeEcWrites(b, "EcReadyToBootDxe"), sequence);
  }
}

// GpioTokenDxe waits for the registry; BoardIdDxe runs right after GpioTokenDxe, whatever that
// returned, so it reads the straps once the handlers are registered and publishes 5, 0 when they
// cannot be read. Without a registry neither is dispatched.
TEST(DxeEcGpioScenario, BoardIdentityFollowsTheGpioHandlers) {
  struct Case {
    const char* registry;
    uint64_t gpio;   // GpioTokenDxe's status
    Json published;  // BOARD_ID_PROTOCOL's five bytes
  };
  const Case cases[] = {
      {"late", 0, Json({6, 0, 0, 0, 6})},
      {"late:1", 0, Json({6, 0, 0, 0, 6})},
      {"fail:0x8000000000000015", 0x8000000000000015ull, Json({5, 0, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.registry);
    BootRequest r;
    r.until = BootRequest::Until::DxeDispatchEnd;
    r.sets = {std::string("outside.token_registry=") + c.registry, "straps=6"};
    r.dxeOp = [&](Platform& p, DxeCore& core, Machine& m) -> Result<Json> { return DxeOp(p, core, m, {}); };
    for (const BootResult& b : BootBoth(r)) {
      ASSERT_EQ(b.exitCode, 0) << b.outcome;
      EXPECT_EQ(DriverStatus(b, "GpioTokenDxe"), c.gpio);
      EXPECT_EQ(DriverStatus(b, "BoardIdDxe"), 0u);
      EXPECT_EQ((*b.dxeAnswer)[0], c.published) << "BOARD_ID_PROTOCOL bytes";
    }
  }
  BootRequest r;
  r.sets = {"outside.token_registry=absent"};
  for (const BootResult& b : BootBoth(r)) {
    EXPECT_EQ(b.exitCode, 0) << b.outcome;
    EXPECT_TRUE(Blocked(b, "GpioTokenDxe", "gTokenRegistryProtocolGuid")) << b.log;
    EXPECT_TRUE(Blocked(b, "BoardIdDxe", "AFTER GpioTokenDxe")) << b.log;
  }
}

}  // namespace
}  // namespace corvanix
