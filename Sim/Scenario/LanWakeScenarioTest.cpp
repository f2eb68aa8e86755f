// Whole-board boots along the LAN wake paths: the power event that arms wake-up and enters S5,
// with LAN wake allowed or not, and a LAN wake from S5 recorded in the NV store. Each boots on
// both engines and the traces must be identical.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

Boots BootBoth(const std::vector<std::string>& sets, const std::optional<std::string>& nvram = {}) {
  BootRequest r;
  r.sets = sets;
  r.nvram = nvram;
  if (nvram) r.resetNvram = true;  // each engine starts from the factory store
  return BootOnBothEngines(r);
}

void ExpectSameOnBothEngines(const Boots& b) {
  ExpectSetUpWithOneTrace(b);
  EXPECT_EQ(b.native.outcome, WithoutCodePlace(b.image.outcome));
}

// A register of the LAN model's saved state ("wakeup" or "phy"), 0 when never written.
uint64_t LanState(const BootResult& r, const char* part, uint32_t key) {
  for (const auto& entry : SavedField(r.board, "LanController", part))
    if (entry[0].get<uint32_t>() == key) return entry[1].get<uint64_t>();
  return 0;
}

bool PoweredOffInS5(const BootResult& r) {
  bool power = false;
  for (const auto& e : r.events) power = power || (e["kind"] == "power" && e["state"] == "S5");
  return power && r.exitCode == 0 && r.outcome == "powered off (S5) in PowerEventPei";
}

bool DxeRan(const BootResult& r) {
  for (const auto& e : r.events)
    if (e["phase"] == "dxe") return true;
  return false;
}

constexpr uint32_t kPage769Reg17 = (769u << 5) | 17;

TEST(LanWakeScenario, PowerEventWithLanWakeAllowedArmsThePhyAndEntersS5) {
  Boots b = BootBoth({"ec.regs.13=0x04", "tokens.platform.1144=01", "tokens.platform.1042=01",
                      "lan.ral0=0x56341200", "lan.rah0=0x8000BC9A"});
  ExpectSameOnBothEngines(b);
  const BootResult& r = b.image;
  EXPECT_TRUE(PoweredOffInS5(r)) << r.outcome;
  EXPECT_FALSE(DxeRan(r));
  EXPECT_EQ(LanState(r, "wakeup", 16), 0x1200u);
  EXPECT_EQ(LanState(r, "wakeup", 17), 0x5634u);
  EXPECT_EQ(LanState(r, "wakeup", 18), 0xBC9Au);
  EXPECT_EQ(LanState(r, "wakeup", 19), 0x8000u);
  EXPECT_EQ(LanState(r, "wakeup", 1) & 1, 1u) << "wake-up control APM wake";
  EXPECT_EQ(LanState(r, "phy", kPage769Reg17) & 0x10, 0x10u) << "page 769 register 17 bit 4";
  EXPECT_NE(r.log.find("1 x 1000000 us"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("PHY wake-up armed: station address 00:12:34:56:9A:BC valid, APM wake on, "
                       "host wake-up on\nResult: powered off (S5)"),
            std::string::npos)
      << r.log;
}

TEST(LanWakeScenario, PowerEventWithLanWakeOffLeavesThePhyAloneAndEntersS5) {
  Boots b = BootBoth({"ec.regs.13=0x04", "tokens.platform.1144=00", "tokens.platform.1042=01"});
  ExpectSameOnBothEngines(b);
  const BootResult& r = b.image;
  EXPECT_TRUE(PoweredOffInS5(r)) << r.outcome;
  for (unsigned reg : {1u, 16u, 17u, 18u, 19u})
    EXPECT_EQ(LanState(r, "wakeup", reg), 0u) << "wake-up " << reg;
  for (const auto& e : r.events) EXPECT_NE(e["kind"], "mmio") << "no LAN register access";
  EXPECT_NE(r.log.find("PHY wake-up not armed"), std::string::npos) << r.log;
}

// The PHY semaphore is never granted: no PHY access at all, yet the wake arming after the LAN
// stage runs (LPC bridge 0x4C bit 0 cleared) and the board still enters S5 after the polls.
TEST(LanWakeScenario, APhySemaphoreNeverGrantedStillEndsInS5) {
  Boots b = BootBoth({"ec.regs.13=0x04", "tokens.platform.1144=01", "tokens.platform.1042=01",
                      "lan.semaphore=never", "chipset.lpc_4c=0x01"});
  ExpectSameOnBothEngines(b);
  const BootResult& r = b.image;
  EXPECT_TRUE(PoweredOffInS5(r)) << r.outcome;
  bool lpcWritten = false;
  for (const auto& e : r.events) {
    if (e["kind"] == "mmio" && e["dir"] == "write") {
      EXPECT_NE(e["addr"], 0xF7FE0020u) << "MDIC written";
    }
    if (e["kind"] == "pci" && e["dir"] == "write" && e["dev"] == 31 && e["reg"] == 0x4C) {
      lpcWritten = true;
      EXPECT_EQ(e["value"], 0u);
    }
  }
  EXPECT_TRUE(lpcWritten) << "LPC bridge 0x4C not written after the semaphore time-out";
  EXPECT_NE(r.log.find("4000 x 50 us"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("PHY wake-up not armed"), std::string::npos) << r.log;
}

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
