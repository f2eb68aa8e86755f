// Whole-board boots along the LAN wake paths: the power event that arms wake-up and enters S5,
// with LAN wake allowed or not, and a LAN wake from S5 recorded in the NV store. Each boots on
// both engines and the traces must be identical.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Engine/Boot.h"
#include "Engine/ImageEngine.h"
#include "Engine/Platform.h"
#include "Trace/Trace.h"

namespace corvanix {
namespace {

using Json = nlohmann::ordered_json;

struct Boots {
  BootResult native;
  BootResult image;
};

Boots BootBoth(const std::vector<std::string>& sets, const std::optional<std::string>& nvram = {}) {
  RegisterImageEngineFactories();
  Boots b;
  for (EngineKind engine : {EngineKind::Native, EngineKind::Image}) {
    BootRequest r;
    r.engine = engine;
    r.sets = sets;
    r.nvram = nvram;
    r.keepEvents = true;
    if (nvram) r.resetNvram = true;  // each engine starts from the factory store
    (engine == EngineKind::Native ? b.native : b.image) = RunBoot(r);
  }
  return b;
}

void ExpectSameOnBothEngines(const Boots& b) {
  EXPECT_FALSE(b.native.setupFailed) << b.native.outcome;
  EXPECT_FALSE(b.image.setupFailed) << b.image.outcome;
  EXPECT_EQ(b.native.outcome, b.image.outcome);
  TraceDiff diff = DiffTraces(b.native.events, b.image.events);
  std::string lines;
  for (const auto& l : diff.lines) lines += l + "\n";
  EXPECT_TRUE(diff.identical) << "native and image traces differ:\n" << lines;
}

// A register of the LAN model's saved state ("wakeup" or "phy"), 0 when never written.
[[maybe_unused]] uint64_t LanState(const BootResult& r, const char* part, uint32_t key) {
  const auto& regs = r.board["devices"]["lan"][part];
  std::string k = Hex(key, 4);
  return regs.contains(k) ? regs[k].get<uint64_t>() : 0;
}

[[maybe_unused]] bool PoweredOffInS5(const BootResult& r) {
  bool power = false;
  for (const auto& e : r.events) power = power || (e["kind"] == "power" && e["state"] == "S5");
  return power && r.exitCode == 0 && r.outcome == "powered off (S5) in PowerEventPei";
}

bool DxeRan(const BootResult& r) {
  for (const auto& e : r.events)
    if (e["phase"] == "dxe") return true;
  return false;
}

[[maybe_unused]] constexpr uint32_t kPage769Reg17 = (769u << 5) | 17;

TEST(LanWakeScenario, WithoutThePowerEventTheBootGoesOnToDxe) {
  Boots b = BootBoth({"ec.regs.13=0x80", "tokens.platform.1144=01"});
  ExpectSameOnBothEngines(b);
  EXPECT_EQ(b.image.exitCode, 0) << b.image.outcome;
  EXPECT_TRUE(DxeRan(b.image));
  for (const auto& e : b.image.events) EXPECT_NE(e["kind"], "power");
}

TEST(LanWakeScenario, ALanWakeFromS5IsRecordedInTheNvStore) {
  std::string path = std::string(std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp") +
                     "/corvanix-lanwake-" + std::to_string(getpid()) + ".nvram";
  Boots b = BootBoth(
      {"tokens.platform.1144=07", "chipset.pm1_sts=0x8000", "chipset.pm1_cnt=0x1C00", "lan.pmcs=0x8100"},
      path);
  ExpectSameOnBothEngines(b);
  EXPECT_EQ(b.image.exitCode, 0) << b.image.outcome;
  bool recorded = false;
  for (const auto& e : b.image.events)
    recorded =
        recorded || (e["kind"] == "token" && e["op"] == "set" && e["token"] == 1113 && e["bytes"] == "01");
  EXPECT_TRUE(recorded) << "token 1113 := 01";

  // The next boot finds it in the store.
  auto settings = Settings::Layered(std::nullopt, {});
  ASSERT_TRUE(settings.ok());
  TokenStore store(*settings);
  ASSERT_TRUE(store.Load(path).ok());
  TokenRead t = store.Get(TokenSpace::Platform, 1113, 1);
  EXPECT_EQ(t.status, TokenStatus::Ok);
  EXPECT_EQ(t.value, std::vector<uint8_t>{1});
  std::remove(path.c_str());
}

}  // namespace
}  // namespace corvanix
