// Whole-board boots for the manufacturing-mode PPI, the policy update and the base-address PPI, on
// both engines with identical traces.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BothEngines.h"
#include "Engine/Boot.h"
#include "Engine/ImageEngine.h"
#include "Engine/Platform.h"
#include "Outside/TokenStore.h"
#include "Trace/Trace.h"

namespace corvanix {
namespace {

using Json = nlohmann::ordered_json;

Boots BootBoth(uint32_t mode, const std::vector<std::string>& sets,
               BootRequest::Until until = BootRequest::Until::Full, const Json& peiOps = Json::array()) {
  BootRequest r;
  r.bootMode = mode;
  r.sets = sets;
  r.until = until;
  r.peiOps = peiOps;
  return BootOnBothEngines(r);
}

void ExpectSameOnBothEngines(const Boots& b) {
  ExpectSetUpWithOneTrace(b);
  EXPECT_EQ(b.native.exitCode, b.image.exitCode) << b.native.outcome << " | " << b.image.outcome;
  EXPECT_EQ(b.native.outcome, WithoutCodePlace(b.image.outcome));
  EXPECT_EQ(b.native.policyRecord, b.image.policyRecord) << "policy record";
}

uint64_t ReturnStatus(const BootResult& r, const std::string& module) {
  for (const auto& e : r.events) {
    if (e["kind"] == "module" && e["op"] == "return" && e["name"] == module)
      return e["status"].get<uint64_t>();
  }
  return ~uint64_t{0};
}

// Offsets 5..7 of the policy record (two hex digits each).
std::string PolicyBytes(const BootResult& r) {
  return r.policyRecord.size() >= 16 ? r.policyRecord.substr(10, 6) : "";
}

TEST(PolicyScenario, NormalBootDispatchesTheThreeModulesAndLogsThePolicyBytes) {
  struct Case {
    std::vector<std::string> sets;
    uint32_t mode;
    const char* bytes;  // record offsets 5, 6, 7 after PEI
    const char* logLine;
  };
  const std::vector<Case> cases = {
      {{},
       bootmode::kFullConfiguration,
       "000200",
       "PLATFORM_POLICY_PPI record: [5] = 0x00, [6] = 0x02, [7] = 0x00"},
      {{"tokens.platform.1631=01", "ports.0x53a=0x02"},
       bootmode::kFullConfiguration,
       "010203",
       "PLATFORM_POLICY_PPI record: [5] = 0x01, [6] = 0x02, [7] = 0x03"},
      {{"tokens.platform.1631=01", "ports.0x53a=0x02", "outside.platform_policy=late"},
       bootmode::kFullConfiguration,
       "010203",
       "[7] = 0x03"},
      // On S3 resume offset 7 keeps the provider's byte.
      {{"tokens.platform.1631=01", "ports.0x53a=0x02"}, bootmode::kS3Resume, "0102c7", "[7] = 0xC7"},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const auto& s : c.sets) name += s + " ";
    SCOPED_TRACE(name + "boot mode " + std::to_string(c.mode));
    Boots b = BootBoth(c.mode, c.sets);
    ExpectSameOnBothEngines(b);
    const BootResult& r = b.image;
    EXPECT_EQ(r.exitCode, 0) << r.outcome;
    for (const char* m : {"MfgModePei", "PolicyUpdatePei", "PlatformBasePei"})
      EXPECT_EQ(ReturnStatus(r, m), 0u) << m << " entry status";
    EXPECT_EQ(PolicyBytes(r), c.bytes) << "policy record " << r.policyRecord;
    const size_t line = r.log.find(c.logLine);
    ASSERT_NE(line, std::string::npos) << r.log;
    // Under PolicyUpdatePei's block: the last module line before it is PolicyUpdatePei's.
    const size_t block = r.log.rfind("\n[", line);
    ASSERT_NE(block, std::string::npos) << r.log;
    EXPECT_NE(r.log.substr(block, r.log.find('\n', block + 1) - block).find("PolicyUpdatePei"),
              std::string::npos)
        << r.log;
  }
}

TEST(PolicyScenario, WithoutThePolicyPpiTheBootLogSaysNothingOfARecord) {
  Boots b = BootBoth(bootmode::kFullConfiguration, {"outside.platform_policy=absent"});
  ExpectSameOnBothEngines(b);
  EXPECT_EQ(b.image.exitCode, 0) << b.image.outcome;
  EXPECT_EQ(ReturnStatus(b.image, "PolicyUpdatePei"), 0u) << "entry status: that of NotifyPpi";
  EXPECT_EQ(b.image.policyRecord, "");
  EXPECT_EQ(b.image.log.find("PLATFORM_POLICY_PPI record"), std::string::npos) << b.image.log;
}

// The calls and the dump as `corvanix call` / `corvanix dump` make them after PEI.
TEST(PolicyScenario, PublishedPeiInterfacesAnswerAlikeOnBothEngines) {
  Json ops = Json::array();
  auto call = [&ops](const char* member, std::vector<uint64_t> args) {
    ops.push_back(Json{{"op", "call"}, {"member", member}, {"args", args}});
  };
  call("MFG_MODE_PPI.QueryFlags", {5, 255, 1, 16, 4, 0});
  std::vector<uint64_t> types33(33, 1);
  types33.push_back(0);
  call("MFG_MODE_PPI.QueryFlags", types33);
  call("MFG_MODE_PPI.QueryFlags", {0xFFFFFFFFu, 0x800000FFu, 0});  // negative types: no bit
  call("MFG_MODE_PPI.LogEvent", {0x1212, 0x34});
  call("MFG_MODE_PPI.QueryFlags", {1, 2});  // no terminating 0: refused before the call
  ops.push_back(Json{{"op", "dump"}, {"target", "PLATFORM_BASE_ADDRESS_PPI"}, {"path", {0}}, {"length", 16}});
  ops.push_back(Json{{"op", "dump"}, {"target", "PLATFORM_BASE_ADDRESS_PPI"}, {"length", 8}});

  Boots b =
      BootBoth(bootmode::kFullConfiguration, {"tokens.mfg.1281=41000080"}, BootRequest::Until::PeiEnd, ops);
  ExpectSameOnBothEngines(b);
  // Every answer but the last (an address, which differs between host memory and guest memory).
  ASSERT_EQ(b.native.peiOps.size(), b.image.peiOps.size());
  for (size_t k = 0; k + 1 < b.native.peiOps.size(); ++k)
    EXPECT_EQ(b.native.peiOps[k], b.image.peiOps[k]) << "answer " << k;
  for (const BootResult* r : {&b.native, &b.image}) {
    ASSERT_EQ(r->exitCode, 0) << r->outcome;
    const Json& a = r->peiOps;
    ASSERT_EQ(a.size(), ops.size()) << a.dump();
    EXPECT_EQ(a[0]["result"], (Json{{"status", 0}, {"result", 7}})) << a[0].dump();
    EXPECT_EQ(a[1]["result"], (Json{{"status", 0x80000002u}, {"result", 0xFFFFFFFFu}})) << a[1].dump();
    EXPECT_EQ(a[2]["result"], (Json{{"status", 0}, {"result", 0}})) << a[2].dump();
    EXPECT_EQ(a[3]["result"], (Json{{"status", 0}})) << a[3].dump();
    EXPECT_FALSE(a[4].value("ok", true)) << a[4].dump();
    EXPECT_NE(a[4].value("error", "").find("end the list"), std::string::npos) << a[4].dump();
    std::vector<uint8_t> block = a[5]["bytes"].get<std::vector<uint8_t>>();
    EXPECT_EQ(FormatHexBytes(block.data(), block.size()), "00002e00000000000005000400c0d1fe") << a[5].dump();
    std::vector<uint8_t> head = a[6]["bytes"].get<std::vector<uint8_t>>();
    ASSERT_EQ(head.size(), 8u);
    EXPECT_EQ(FormatHexBytes(head.data() + 4, 4), "00000000") << "word at offset 4";
  }
}

TEST(PolicyScenario, EventsLoggedInOneBootAreSeenByTheNextThroughTheNvStore) {
  char path[] = "/tmp/corvanix-mfg-nvram-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::remove(path);  // a missing file starts from the factory values
  RegisterImageEngineFactories();
  const std::vector<std::pair<EngineKind, std::vector<uint64_t>>> boots = {
      {EngineKind::Native, {0x12, 0x34}},
      {EngineKind::Image, {0x56, 0x78}},
      {EngineKind::Native, {0x9A, 0xBC}}};
  const char* records[] = {"01120000340000", "02125600347800", "0312569a3478bc"};
  for (size_t i = 0; i < boots.size(); ++i) {
    SCOPED_TRACE("boot " + std::to_string(i + 1));
    BootRequest r;
    r.engine = boots[i].first;
    r.nvram = path;
    r.until = BootRequest::Until::PeiEnd;
    r.peiOps =
        Json::array({Json{{"op", "call"}, {"member", "MFG_MODE_PPI.LogEvent"}, {"args", boots[i].second}}});
    BootResult result = RunBoot(r);
    ASSERT_EQ(result.exitCode, 0) << result.outcome;
    ASSERT_EQ(result.peiOps.size(), 1u);
    EXPECT_EQ(result.peiOps[0]["result"]["status"], 0u) << result.peiOps[0].dump();

    TokenStore stored(TokenStore::Values{});
    ASSERT_TRUE(stored.Load(path).ok());
    TokenRead t = stored.Get(TokenSpace::Mfg, 1280, 7);
    ASSERT_EQ(t.status, TokenStatus::Ok) << "token 1280 in the NV file";
    EXPECT_EQ(FormatHexBytes(t.value.data(), t.value.size()), records[i]);
  }
  std::remove(path);
}

}  // namespace
}  // namespace corvanix
