// corvanix sweep from the command line: shards run under GNU parallel merge to what one process
// gives, and the summary names every outcome, with reproducers that replay.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "CliRun.h"

namespace {

using Json = nlohmann::json;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SweepCli : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvanix-sweep-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  std::string dir_;
};

// Four axes: each boot mode of two, EC register 13 with and without its power-event bit (bit 2),
// the EC route present or absent, two strap settings.
constexpr const char* kFourAxes = R"({"axes": {"mode": "full,s3", "ec.regs.13": ["0x00", "0x04"],
  "outside.ec_register_protocol": "present,absent", "straps": "0..1"}})";

TEST_F(SweepCli, ShardsUnderGnuParallelMergeToTheOneProcessRun) {
  const std::string campaign = Write("campaign.json", kFourAxes);
  const CliRun one = Corvanix("sweep " + campaign + " --out " + dir_ + "/one.jsonl");
  ASSERT_EQ(one.exit, 0) << one.out;
  const std::string single = ReadAll(dir_ + "/one.jsonl");
  // A header and one line per point of the 16.
  EXPECT_EQ(std::count(single.begin(), single.end(), '\n'), 17) << single;

  const std::string corvanix = std::string(CORVANIX_BUILD_DIR) + "/bin/corvanix";
  const CliRun shards = Shell("parallel --will-cite --halt now,fail=1 " + corvanix + " sweep " + campaign +
                              " --shard {}/3 --out " + dir_ + "/shard-{}.jsonl ::: 1 2 3");
  ASSERT_EQ(shards.exit, 0) << shards.out;
  const CliRun merge = Corvanix("sweep merge " + dir_ + "/shard-3.jsonl " + dir_ + "/shard-1.jsonl " + dir_ +
                                "/shard-2.jsonl --out " + dir_ + "/merged.jsonl");
  ASSERT_EQ(merge.exit, 0) << merge.out;
  EXPECT_EQ(ReadAll(dir_ + "/merged.jsonl"), single);

  // --jobs runs the same shards in processes of its own.
  const CliRun jobs = Corvanix("sweep " + campaign + " --jobs 3 --out " + dir_ + "/jobs.jsonl");
  ASSERT_EQ(jobs.exit, 0) << jobs.out;
  EXPECT_EQ(ReadAll(dir_ + "/jobs.jsonl"), single);

  // A shard missing or given twice is refused, and nothing is written.
  const CliRun missing = Corvanix("sweep merge " + dir_ + "/shard-1.jsonl " + dir_ + "/shard-3.jsonl --out " +
                                  dir_ + "/bad.jsonl");
  EXPECT_EQ(missing.exit, 2);
  EXPECT_NE(missing.out.find("shard 2/3 is missing"), std::string::npos) << missing.out;
  const CliRun doubled =
      Corvanix("sweep merge " + dir_ + "/shard-1.jsonl " + dir_ + "/shard-2.jsonl " + dir_ +
               "/shard-2.jsonl " + dir_ + "/shard-3.jsonl --out " + dir_ + "/bad.jsonl");
  EXPECT_EQ(doubled.exit, 2);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/bad.jsonl"));
}

TEST_F(SweepCli, SummaryNamesEveryOutcomeWithAReproducerThatReplays) {
  // A stuck EC status hangs the mailbox; the watchdog bound is lowered so the hangs are short.
  const std::string campaign =
      Write("campaign.json", R"({"axes": {"mode": "full,s3", "ec.regs.13": ["0x00", "0x04"],
    "ec.status": "model,stuck:0x00", "straps": "0..1"}, "set": {"watchdog.accesses": "20000"}})");
  ASSERT_EQ(Corvanix("sweep " + campaign + " --out " + dir_ + "/r.jsonl").exit, 0);
  const CliRun text = Corvanix("sweep summary " + dir_ + "/r.jsonl --out " + dir_ + "/repro");
  ASSERT_EQ(text.exit, 0) << text.out;
  const CliRun asJson = Corvanix("sweep summary " + dir_ + "/r.jsonl --json --out " + dir_ + "/repro");
  ASSERT_EQ(asJson.exit, 0) << asJson.out;
  const Json summary = Json::parse(asJson.out);
  EXPECT_EQ(summary["boots"], 16);

  uint64_t boots = 0, hangs = 0, powerEvents = 0;
  for (const Json& o : summary["outcomes"]) {
    boots += o["boots"].get<uint64_t>();
    const std::string result = o["behaviour"]["result"];
    // Every outcome is named in the text, with its reason.
    EXPECT_NE(text.out.find("#" + std::to_string(o["outcome"].get<int>()) + "  " + result),
              std::string::npos);
    EXPECT_NE(text.out.find(o["behaviour"]["reason"].get<std::string>()), std::string::npos);
    if (result == "powered_off") {
      // The power-event flag (bit 2 of EC register 13) with a live EC enters S5.
      ++powerEvents;
      EXPECT_EQ(o["axes"]["ec.regs.13"], Json::array({"0x04"})) << o.dump();
      EXPECT_EQ(o["axes"]["ec.status"], Json::array({"model"})) << o.dump();
    }
    // Every outcome's reproducer replays it: the same result, exit and reason booted alone.
    const Json& r = o["reproducer"];
    ASSERT_TRUE(r.contains("file")) << o.dump();
    EXPECT_TRUE(r["replays"].get<bool>()) << o.dump();
    const std::string file = r["file"];
    EXPECT_NE(text.out.find(file), std::string::npos);
    const CliRun replay =
        Corvanix("boot --quiet --board " + file + " --mode " + r["mode"].get<std::string>() +
                 " --ready-to-boot " + std::to_string(r["ready_to_boot"].get<unsigned>()));
    EXPECT_EQ(replay.exit, o["behaviour"]["exit"].get<int>()) << replay.out;
    if (result != "hang") continue;
    ++hangs;
    EXPECT_EQ(o["axes"]["ec.status"], Json::array({"stuck:0x00"})) << o.dump();
    // The reproducer is the stuck status and the bound, no more; it replays with the same reason.
    EXPECT_EQ(r["board"].value("ec.status", ""), "stuck:0x00") << r.dump();
    EXPECT_FALSE(r["board"].contains("straps")) << r.dump();
    EXPECT_EQ(replay.exit, 1) << replay.out;
    EXPECT_NE(replay.out.find(r["reason"].get<std::string>()), std::string::npos) << replay.out;
  }
  EXPECT_EQ(boots, 16u);
  EXPECT_GE(hangs, 1u);
  EXPECT_GE(powerEvents, 1u);
  for (const Json& d : summary["deciding_axes"]) {
    if (d["axis"] == "ec.status" || d["axis"] == "ec.regs.13") {
      EXPECT_GT(d["split"], 0) << d.dump();
    }
  }
}

TEST_F(SweepCli, ResultLinesDigestWhatTheBootPublished) {
  // The board identity follows the straps (0 -> 5, 1 -> 4, 6 -> 6); the dispatch order moves the
  // interfaces in memory, not what they hold.
  const std::string campaign = Write("campaign.json", R"({"axes": {"straps": ["0", "1", "6"],
    "dispatch.order": "volume,reverse"}, "keep": ["published"]})");
  ASSERT_EQ(Corvanix("sweep " + campaign + " --out " + dir_ + "/r.jsonl").exit, 0);
  std::ifstream in(dir_ + "/r.jsonl");
  std::string line;
  std::getline(in, line);  // the header
  std::map<std::string, std::set<std::string>> digests;
  std::map<std::string, std::string> boardId;
  while (std::getline(in, line)) {
    const Json l = Json::parse(line);
    ASSERT_EQ(l["result"], "ready_to_boot") << line;
    const std::string straps = l["settings"]["straps"];
    digests[straps].insert(l["published_digest"].get<std::string>());
    const std::string text = l["published"]["dxe"]["BOARD_ID_PROTOCOL"];
    boardId[straps] = text.substr(0, text.find(';'));
  }
  ASSERT_EQ(digests.size(), 3u);
  for (const auto& [straps, d] : digests) EXPECT_EQ(d.size(), 1u) << "straps " << straps;
  EXPECT_NE(*digests["0"].begin(), *digests["1"].begin());
  EXPECT_EQ(boardId["0"], "BOARD_ID_PROTOCOL={BoardId=0x5/4");
  EXPECT_EQ(boardId["1"], "BOARD_ID_PROTOCOL={BoardId=0x4/4");
  EXPECT_EQ(boardId["6"], "BOARD_ID_PROTOCOL={BoardId=0x6/4");
}

TEST_F(SweepCli, ResultLinesDigestHowTheDevicesWereLeft) {
  // With the power-event flag and LAN wake mode 07 (wake enable 02 by default) PowerEventPei arms
  // LAN wake-up before S5; with mode 00 it does not. Without the flag the boot goes on, and the
  // devices end the same whichever order the modules ran in.
  const std::string campaign = Write("campaign.json", R"({"axes": {"mode": "full,s3",
    "ec.regs.13": ["0x00", "0x04"], "tokens.platform.1144": ["00", "07"],
    "dispatch.order": "volume,reverse"}})");
  ASSERT_EQ(Corvanix("sweep " + campaign + " --out " + dir_ + "/r.jsonl").exit, 0);
  std::ifstream in(dir_ + "/r.jsonl");
  std::string line;
  std::getline(in, line);                                // the header
  std::map<std::string, std::set<std::string>> byOrder;  // all but the order -> digests
  std::map<std::string, std::string> armed;              // mode/1144 of a volume-order power event
  while (std::getline(in, line)) {
    const Json l = Json::parse(line);
    const Json& s = l["settings"];
    const std::string digest = l["board_digest"];
    const std::string rest =
        s["mode"].get<std::string>() + "/" + s["tokens.platform.1144"].get<std::string>();
    if (s["ec.regs.13"] == "0x00") {
      ASSERT_EQ(l["result"], "ready_to_boot") << line;
      byOrder[rest].insert(digest);
    } else if (s["dispatch.order"] == "volume") {
      ASSERT_EQ(l["result"], "powered_off") << line;
      armed[rest] = digest;
    }
  }
  ASSERT_EQ(byOrder.size(), 4u);
  for (const auto& [rest, digests] : byOrder) EXPECT_EQ(digests.size(), 1u) << rest;
  EXPECT_NE(armed["full/00"], armed["full/07"]);
  EXPECT_NE(armed["s3/00"], armed["s3/07"]);
}

TEST_F(SweepCli, TheSummaryNamesFindingsAsTheFuzzerJudgesThem) {
  // A stuck EC asks for its hang; a live EC that the watchdog stops is a hang nobody asked for
  // (here only because the campaign's bound is too low for EcInitPei's table: the finding says so).
  const std::string campaign = Write("campaign.json", R"({"axes": {"ec.status": "model,stuck:0x00",
    "watchdog.accesses": ["20000", "3000"]}})");
  ASSERT_EQ(Corvanix("sweep " + campaign + " --out " + dir_ + "/r.jsonl").exit, 0);
  const CliRun asJson = Corvanix("sweep summary " + dir_ + "/r.jsonl --no-reduce --json");
  ASSERT_EQ(asJson.exit, 0) << asJson.out;
  const Json summary = Json::parse(asJson.out);
  size_t findings = 0;
  for (const Json& o : summary["outcomes"]) {
    const Json& b = o["behaviour"];
    const bool live = o["axes"]["ec.status"] == Json::array({"model"});
    const bool low = o["axes"]["watchdog.accesses"] == Json::array({"3000"});
    if (live && low) {
      EXPECT_EQ(b["result"], "hang") << o.dump();
      ASSERT_TRUE(b.contains("finding")) << o.dump();
      EXPECT_NE(b["finding"].get<std::string>().find("the campaign's own watchdog bound"), std::string::npos);
    } else {
      EXPECT_FALSE(b.contains("finding")) << o.dump();
    }
    findings += b.contains("finding") ? 1 : 0;
  }
  EXPECT_EQ(findings, 1u);
  const CliRun text = Corvanix("sweep summary " + dir_ + "/r.jsonl --no-reduce");
  EXPECT_NE(text.out.find("1 of them finding"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("FINDING: hang"), std::string::npos) << text.out;
}

}  // namespace
