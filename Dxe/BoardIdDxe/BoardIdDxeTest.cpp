// BoardIdDxe on the simulated board: the identity of every strap value read through the
// registry and GpioTokenDxe, and, through a registry of the test's own, the read order, the
// unmasked combination and the failures that leave the identity at 5.
#include <gtest/gtest.h>

#include <Guid/TokenSpace.h>
#include <Protocol/BoardId.h>
#include <Protocol/GpioTokensReady.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Core/Depex.h"
#include "Core/EfiGuid.h"
#include "Engine/DxeFixture.h"

namespace corvanix {
namespace {

constexpr char kDriver[] = "BoardIdDxe";

struct Identity {
  uint32_t boardId;
  uint8_t strapValue;
};

std::optional<Identity> Published(DxeFixture& f) {
  Addr iface = f.core().LocateProtocol(ToGuid(gBoardIdProtocolGuid));
  if (iface == 0) return std::nullopt;
  return Identity{f.machine().Read32(iface), f.machine().Read8(iface + 4)};
}

const DriverRun* RunOf(const DispatchReport& r, const std::string& name) {
  for (const DriverRun& run : r.runs)
    if (run.name == name) return &run;
  return nullptr;
}

TEST(BoardIdDxe, EveryStrapValueMapsThroughTheTable) {
  const uint32_t kBoardId[8] = {5, 4, 6, 6, 6, 6, 6, 6};
  for (unsigned straps = 0; straps < 8; ++straps) {
    SCOPED_TRACE("straps " + std::to_string(straps));
    DxeFixture f({"straps=" + std::to_string(straps)});
    DispatchReport r = f.Boot({"BoardIdDxe", "GpioTokenDxe"});
    ASSERT_FALSE(r.stop.has_value());
    ASSERT_NE(RunOf(r, kDriver), nullptr) << "BoardIdDxe not dispatched";
    EXPECT_EQ(RunOf(r, kDriver)->status, status::kSuccess);
    EXPECT_EQ(r.runs.back().name, kDriver) << "runs after GpioTokenDxe";
    std::optional<Identity> id = Published(f);
    ASSERT_TRUE(id.has_value()) << "BOARD_ID_PROTOCOL not installed";
    EXPECT_EQ(id->strapValue, straps);
    EXPECT_EQ(id->boardId, kBoardId[straps]);
  }
}

// A registry that answers the strap reads from a script and notes each call.
class ScriptedRegistry {
 public:
  struct Answer {
    uint64_t status;
    std::optional<uint8_t> value;  // nothing: the buffer is left as it is
  };
  struct Seen {
    Guid token;
    uint64_t size;
    Addr buffer;
    uint8_t bufferBefore;
    bool published;  // BOARD_ID_PROTOCOL was already installed when the read came
  };

  ScriptedRegistry(DxeFixture& f, std::vector<Answer> script) : script_(std::move(script)) {
    Machine& m = f.machine();
    DxeCore& core = f.core();
    Addr iface = m.Allocate(24, 8);
    m.Write64(iface,
              m.MakeHostFunction("test.GetGuidToken", [this, &m, &core](const HostCall& c) -> uint64_t {
                Guid g;
                m.ReadBytes(c.Arg(0), g.bytes.data(), g.bytes.size());
                seen.push_back({g, c.Arg(1) & 0xFF, c.Arg(2), m.Read8(c.Arg(2)),
                                core.IsInstalled(ToGuid(gBoardIdProtocolGuid))});
                if (seen.size() > script_.size()) return m.Error(status::kNotFound);
                const Answer& a = script_[seen.size() - 1];
                if (a.value) m.Write8(c.Arg(2), *a.value);
                return a.status;
              }));
    m.Write64(iface + 8, 0);
    m.Write64(iface + 16, 0);
    Addr handle = 0;
    EXPECT_EQ(f.core().InstallProtocol(KnownGuid("gTokenRegistryProtocolGuid"), iface, &handle),
              status::kSuccess);
    handle = 0;
    EXPECT_EQ(f.core().InstallProtocol(ToGuid(gGpioTokensReadyProtocolGuid), 0, &handle), status::kSuccess);
  }

  std::vector<Seen> seen;

 private:
  std::vector<Answer> script_;
};

TEST(BoardIdDxe, ReadsTheStrapsInOrderIntoOneBuffer) {
  DxeFixture f({"outside.token_registry=absent"});
  ScriptedRegistry registry(f, {{0, 1}, {0, 1}, {0, 0}});
  DispatchReport r = f.BootApriori({kDriver});
  ASSERT_NE(RunOf(r, kDriver), nullptr);
  ASSERT_EQ(registry.seen.size(), 3u) << "GetGuidToken calls";
  const Guid order[] = {ToGuid(gBoardIdStrap2TokenGuid), ToGuid(gBoardIdStrap1TokenGuid),
                        ToGuid(gBoardIdStrap0TokenGuid)};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(registry.seen[i].token, order[i]) << "read " << i;
    EXPECT_EQ(registry.seen[i].size, 1u) << "read " << i;
    EXPECT_EQ(registry.seen[i].buffer, registry.seen[0].buffer) << "read " << i << " uses another buffer";
    // Detection comes first: a reader notified of the protocol finds the identity in it.
    EXPECT_FALSE(registry.seen[i].published) << "read " << i << " after BOARD_ID_PROTOCOL was installed";
  }
  EXPECT_EQ(registry.seen[0].bufferBefore, 1) << "the buffer starts at 1";
  ASSERT_TRUE(Published(f).has_value());
  EXPECT_EQ(Published(f)->strapValue, 6);
  EXPECT_EQ(Published(f)->boardId, 6u);
  // The support library's status-code notification, the registry, then the identity.
  const std::vector<std::string> services = {
      "create event type 0x200 tpl 8 notify BoardIdDxe context 0x0 group none",
      "register notify {D2B2B828-0826-48A7-B3DF-983C006024F0} 0x0",
      "signal event group none",
      "run notification group none",
      "locate {D2B2B828-0826-48A7-B3DF-983C006024F0} 0x0",
      "locate {5C8E58F8-0C7F-4515-9DDB-3B7DA3D52DCC} 0x0",
      "install {13CBDFDA-AE9E-46C2-B36F-3DB3DCC96617} 0x0",
  };
  EXPECT_EQ(f.ServiceCalls(kDriver), services);
}

TEST(BoardIdDxe, StrapReadsAndTheirFailures) {
  using A = ScriptedRegistry::Answer;
  struct Case {
    const char* what;
    std::vector<A> script;
    uint32_t boardId;
    uint8_t strapValue;
  };
  const uint64_t kErr = EFIERR(7);
  const Case cases[] = {
      {"0, 0, 1", {{0, 0}, {0, 0}, {0, 1}}, 4, 1},
      {"1, 1, 1: no row matches", {{0, 1}, {0, 1}, {0, 1}}, 6, 7},
      {"first token reads 2: not masked", {{0, 2}, {0, 0}, {0, 0}}, 6, 8},
      {"reads that leave the buffer alone keep its 1", {{0, {}}, {0, {}}, {0, {}}}, 6, 7},
      {"a warning is no failure", {{0, 1}, {0, 1}, {1, 0}}, 6, 6},
      {"first read fails", {{kErr, 1}}, 5, 0},
      {"second read fails: the first is discarded", {{0, 1}, {kErr, 1}}, 5, 0},
      {"third read fails", {{0, 1}, {0, 1}, {kErr, 0}}, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DxeFixture f({"outside.token_registry=absent"});
    ScriptedRegistry registry(f, c.script);
    DispatchReport r = f.BootApriori({kDriver});
    ASSERT_NE(RunOf(r, kDriver), nullptr);
    EXPECT_EQ(RunOf(r, kDriver)->status, status::kSuccess) << "entry status";
    EXPECT_EQ(registry.seen.size(), c.script.size()) << "reads stop at the first failure";
    ASSERT_TRUE(Published(f).has_value()) << "BOARD_ID_PROTOCOL not installed";
    EXPECT_EQ(Published(f)->boardId, c.boardId);
    EXPECT_EQ(Published(f)->strapValue, c.strapValue);
  }
}

// Its DEPEX places it after GpioTokenDxe, which waits for the registry; dispatched all the same,
// the entry publishes the identity of straps that could not be read.
TEST(BoardIdDxe, WithoutTheRegistryTheIdentityIsFiveAndStillPublished) {
  DxeFixture f({"outside.token_registry=absent", "straps=6"});
  DispatchReport r = f.BootApriori({"BoardIdDxe"});
  ASSERT_NE(RunOf(r, kDriver), nullptr);
  EXPECT_EQ(RunOf(r, kDriver)->status, status::kSuccess);
  ASSERT_TRUE(Published(f).has_value());
  EXPECT_EQ(Published(f)->boardId, 5u);
  EXPECT_EQ(Published(f)->strapValue, 0);
}

TEST(BoardIdDxe, AStrapWiredToNoPinFailsItsReadAndTheIdentityIsFive) {
  DxeFixture f({"straps=6", "gpio.strap1=95"});
  DispatchReport r = f.Boot({"BoardIdDxe", "GpioTokenDxe"});
  ASSERT_NE(RunOf(r, kDriver), nullptr);
  ASSERT_TRUE(Published(f).has_value());
  EXPECT_EQ(Published(f)->boardId, 5u);
  EXPECT_EQ(Published(f)->strapValue, 0);
}

TEST(BoardIdDxe, TheEntryReturnsTheInstallStatus) {
  DxeFixture f({"outside.token_registry=absent"});
  ASSERT_TRUE(f.core().FailNext("InstallProtocolInterface", EFIERR(9)));
  DispatchReport r = f.BootApriori({kDriver});
  ASSERT_NE(RunOf(r, kDriver), nullptr);
  EXPECT_EQ(RunOf(r, kDriver)->status, EFIERR(9));
  EXPECT_FALSE(Published(f).has_value());
}

}  // namespace
}  // namespace corvanix
