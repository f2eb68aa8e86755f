#include "Campaign/Sweep.h"

#include <gtest/gtest.h>

#include <set>

namespace corvanix {
namespace {

using Json = nlohmann::ordered_json;

TEST(SweepAxis, TextsExpandToTheirValues) {
  struct Case {
    const char* text;
    std::vector<std::string> values;
  } cases[] = {
      {"0..3", {"0", "1", "2", "3"}},
      {"0x00..0x02", {"0x00", "0x01", "0x02"}},
      {"0x8..0x10", {"0x08", "0x09", "0x0A", "0x0B", "0x0C", "0x0D", "0x0E", "0x0F", "0x10"}},
      {"shuffle:1..3", {"shuffle:1", "shuffle:2", "shuffle:3"}},
      {"stuck:0x00..0x01", {"stuck:0x00", "stuck:0x01"}},
      {"7..7", {"7"}},
      {"absent", {"absent"}},
      {"fail:0x8000000000000015", {"fail:0x8000000000000015"}},
  };
  for (const Case& c : cases) {
    auto v = ExpandAxisText(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error();
    EXPECT_EQ(*v, c.values) << c.text;
  }
}

TEST(SweepAxis, BadRangesAreRefusedByName) {
  for (const char* text : {"3..1", "0..0x5", "a..b", "0..", "0..2000000", "-1..2"}) {
    auto v = ExpandAxisText(text);
    ASSERT_FALSE(v.ok()) << text;
    EXPECT_NE(v.error().find(text), std::string::npos) << v.error();
  }
}

// The campaign of every EC register 13 value in each boot mode, with the EC route present,
// absent, late, late after the third module or failing, and each strap setting.
Json FourAxes() {
  return Json::parse(R"({"axes": {
      "ec.regs.13": "0..255", "mode": "full,s3,recovery",
      "outside.ec_register_protocol": ["present", "absent", "late", "late:3", "fail:0x8000000000000015"],
      "straps": "0..7"}})");
}

TEST(CampaignTest, FourAxesMakeTheirCrossProduct) {
  auto campaign = ParseCampaign(FourAxes());
  ASSERT_TRUE(campaign.ok()) << campaign.error();
  ASSERT_EQ(campaign->axes.size(), 4u);
  EXPECT_EQ(campaign->axes[0].values.size(), 256u);
  EXPECT_EQ(campaign->axes[1].kind, SweepAxis::Kind::Mode);
  EXPECT_EQ(campaign->axes[2].values.size(), 5u);
  EXPECT_EQ(*CrossProductSize(*campaign), 256u * 3 * 5 * 8);
  // The last axis varies fastest.
  EXPECT_EQ(PointSettings(*campaign, PointChoices(*campaign, 0)),
            Json::parse(R"({"ec.regs.13": "0", "mode": "full", "outside.ec_register_protocol": "present",
                            "straps": "0"})"));
  EXPECT_EQ(PointSettings(*campaign, PointChoices(*campaign, 8 * 5 + 8 + 3)),
            Json::parse(R"({"ec.regs.13": "0", "mode": "s3", "outside.ec_register_protocol": "absent",
                            "straps": "3"})"));
  const SweepBoot boot = PointBoot(*campaign, PointChoices(*campaign, 3 * 5 * 8 * 4 + 2 * 5 * 8));
  EXPECT_EQ(boot.mode, "recovery");
  EXPECT_EQ(boot.sets,
            (std::vector<std::string>{"ec.regs.13=4", "outside.ec_register_protocol=present", "straps=0"}));
}

TEST(CampaignTest, BundlesAndTheBaseMakeTheBoot) {
  auto campaign = ParseCampaign(Json::parse(R"({"axes": {
      "faults": [null, {"dxe.fail.AllocatePool": "0x8000000000000009@1", "pei.fail.InstallPpi": "0x80000003"}],
      "ready_to_boot": [1, 2]}, "set": {"watchdog.accesses": "5000"}, "mode": "s3"})"));
  ASSERT_TRUE(campaign.ok()) << campaign.error();
  EXPECT_EQ(campaign->axes[0].kind, SweepAxis::Kind::Bundle);
  const SweepBoot none = PointBoot(*campaign, PointChoices(*campaign, 1));
  EXPECT_EQ(none.mode, "s3");
  EXPECT_EQ(none.readyToBoot, 2u);
  EXPECT_EQ(none.sets, std::vector<std::string>{"watchdog.accesses=5000"});
  const SweepBoot faults = PointBoot(*campaign, PointChoices(*campaign, 2));
  EXPECT_EQ(faults.sets,
            (std::vector<std::string>{"watchdog.accesses=5000", "dxe.fail.AllocatePool=0x8000000000000009@1",
                                      "pei.fail.InstallPpi=0x80000003"}));
}

TEST(CampaignTest, BadCampaignsAreRefusedNamingWhatIsWrong) {
  struct Case {
    const char* campaign;
    const char* names;
  } cases[] = {
      {R"({"axes": {"ec.regs.70000": "0..1"}})", "ec.regs.70000"},
      {R"({"axes": {"lan.mdc": "0..1"}})", "lan.mdc"},
      {R"({"axes": {"straps": "0..8"}})", "'8'"},
      {R"({"axes": {"mode": "full,warm"}})", "warm"},
      {R"({"axes": {"straps": "0,1,1"}})", "twice"},
      {R"({"axes": {"straps": [null, {"straps": "1"}]}})", "straps"},
      {R"({"axes": {"faults": [null, {"dxe.fail.AllocatePool": "often"}]}})", "often"},
      {R"({"axes": {}})", "axes"},
      {R"({"axes": {"straps": "0..7"}, "sampel": 3})", "sampel"},
      {R"({"axes": {"straps": "0..7"}, "sample": 0})", "sample"},
      {R"({"axes": {"straps": "0..7"}, "set": {"ec.status": "jammed"}})", "jammed"},
  };
  for (const Case& c : cases) {
    auto campaign = ParseCampaign(Json::parse(c.campaign));
    ASSERT_FALSE(campaign.ok()) << c.campaign;
    EXPECT_NE(campaign.error().find(c.names), std::string::npos) << c.campaign << " -> " << campaign.error();
  }
}

TEST(CampaignTest, ASampleIsSeededDistinctAndInOrder) {
  Campaign campaign = *ParseCampaign(FourAxes());
  campaign.sample = 500;
  campaign.seed = 7;
  const std::vector<uint64_t> a = *CampaignPoints(campaign);
  ASSERT_EQ(a.size(), 500u);
  EXPECT_TRUE(std::is_sorted(a.begin(), a.end()));
  EXPECT_EQ(std::set<uint64_t>(a.begin(), a.end()).size(), 500u);
  EXPECT_LT(a.back(), 256u * 3 * 5 * 8);
  EXPECT_EQ(*CampaignPoints(campaign), a);
  campaign.seed = 8;
  EXPECT_NE(*CampaignPoints(campaign), a);
  // A sample no smaller than the product is all of it.
  campaign.sample = 1'000'000;
  EXPECT_EQ(CampaignPoints(campaign)->size(), 256u * 3 * 5 * 8);
  // Another sample is another campaign.
  const std::string before = CampaignDigest(campaign);
  campaign.sample = 499;
  EXPECT_NE(CampaignDigest(campaign), before);
}

TEST(SweepShardTest, ShardsTakeEveryPointOnce) {
  for (uint64_t points : {0u, 1u, 7u, 30u}) {
    for (uint64_t n : {1u, 3u, 8u}) {
      std::vector<int> taken(points, 0);
      uint64_t sum = 0;
      for (uint64_t k = 1; k <= n; ++k) {
        uint64_t inShard = 0;
        for (uint64_t p = 0; p < points; ++p) {
          if (InShard(p, {k, n})) {
            ++taken[p];
            ++inShard;
          }
        }
        EXPECT_EQ(inShard, ShardSize(points, {k, n})) << k << "/" << n << " of " << points;
        EXPECT_LE(inShard, (points + n - 1) / n);
        sum += inShard;
      }
      EXPECT_EQ(sum, points);
      for (int t : taken) EXPECT_EQ(t, 1);
    }
  }
  for (const char* bad : {"0/3", "4/3", "3", "a/b", "1/0", "0x1/2"})
    EXPECT_FALSE(ParseShard(bad).ok()) << bad;
  EXPECT_EQ(ParseShard("3/8")->k, 3u);
}

// Result files of a campaign of `points` points cut in `n` shards, each line its point.
std::vector<SweepFile> Shards(uint64_t points, uint64_t n, const std::string& digest = "c1") {
  Campaign campaign;
  campaign.digest = digest;
  std::vector<SweepFile> files;
  for (uint64_t k = 1; k <= n; ++k) {
    SweepFile f;
    f.path = "shard-" + std::to_string(k);
    f.header = SweepHeader(campaign, points, {k, n});
    f.campaign = digest;
    f.points = points;
    f.shard = {k, n};
    for (uint64_t p = k - 1; p < points; p += n) f.lines.push_back({{"point", p}, {"result", "hang"}});
    files.push_back(std::move(f));
  }
  return files;
}

TEST(SweepMergeTest, ShardsMergeInCampaignOrder) {
  std::vector<SweepFile> files = Shards(10, 3);
  std::swap(files[0], files[2]);  // the order the files are named in does not matter
  auto merged = MergeSweepFiles(files, {1, 1});
  ASSERT_TRUE(merged.ok()) << merged.error();
  std::string expected = SweepLine(Shards(10, 1)[0].header);
  for (uint64_t p = 0; p < 10; ++p) expected += SweepLine({{"point", p}, {"result", "hang"}});
  EXPECT_EQ(*merged, expected);
  // Parts of shard 2/3 (shards 2, 5 and 8 of 9) merge into it.
  std::vector<SweepFile> nine = Shards(10, 9);
  auto part = MergeSweepFiles({nine[1], nine[4], nine[7]}, {2, 3});
  ASSERT_TRUE(part.ok()) << part.error();
  EXPECT_EQ(*part, [] {
    Campaign s;
    s.digest = "c1";
    return SweepLine(SweepHeader(s, 10, {2, 3})) + SweepLine({{"point", 1}, {"result", "hang"}}) +
           SweepLine({{"point", 4}, {"result", "hang"}}) + SweepLine({{"point", 7}, {"result", "hang"}});
  }());
}

TEST(SweepMergeTest, AMissingDoubledOrForeignShardIsRefused) {
  const std::vector<SweepFile> three = Shards(10, 3);
  struct Case {
    const char* what;
    std::vector<SweepFile> files;
    const char* message;
  };
  std::vector<SweepFile> cut = three;
  cut[1].lines.pop_back();  // shard 2 was cut short: point 7 never came
  std::vector<SweepFile> doubledPoint = three;
  doubledPoint[0].lines.push_back(doubledPoint[0].lines.front());
  // Shard 3 came from a machine with another build of the firmware, or booted natively.
  std::vector<SweepFile> otherBuild = three, otherEngine = three;
  for (SweepFile& f : otherBuild) f.header["sweep"]["build"] = "aaaa";
  otherBuild[2].header["sweep"]["build"] = "bbbb";
  otherEngine[2].header["sweep"]["engine"] = "native";
  const Case cases[] = {
      {"missing shard", {three[0], three[2]}, "shard 2/3 is missing"},
      {"doubled shard", {three[0], three[1], three[1], three[2]}, "shard 2/3 is given twice"},
      {"another campaign", {three[0], three[1], Shards(10, 3, "c2")[2]}, "another campaign"},
      {"other shard count", {three[0], three[1], Shards(10, 4)[2]}, "one of 3"},
      {"cut short", cut, "point 7 is missing from 'shard-2'"},
      {"doubled point", doubledPoint, "point 0 is there twice"},
      {"another build", otherBuild, "'shard-3' was booted with build bbbb, 'shard-1' with aaaa"},
      {"another engine", otherEngine, "'shard-3' was booted with engine native"},
  };
  for (const Case& c : cases) {
    auto merged = MergeSweepFiles(c.files, {1, 1});
    ASSERT_FALSE(merged.ok()) << c.what;
    EXPECT_NE(merged.error().find(c.message), std::string::npos) << c.what << ": " << merged.error();
  }
}

}  // namespace
}  // namespace corvanix
