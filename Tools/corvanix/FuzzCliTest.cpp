// corvanix fuzz on the real images: the emulator's blocks feed libFuzzer, what the watchdog
// ends only at the fuzzer's low bound is not a finding, and a finding replays with boot --board.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Campaign/FuzzInput.h"
#include "CliRun.h"

namespace {

class FuzzCli : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvanix-fuzz-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  size_t Files(const std::string& sub) const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/" + sub)) n += e.is_regular_file();
    return n;
  }
  std::string Read(const std::string& path) const {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

TEST_F(FuzzCli, ImageBootsFeedTheFuzzerTheirCoverage) {
  const CliRun run = Corvanix("fuzz --runs 300 --seed 1 --out " + dir_ + "/out --corpus " + dir_ + "/corpus");
  ASSERT_EQ(run.exit, 0) << run.out;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(run.out, m, std::regex(R"((\d+) boots in .* (\d+) edge counters of 65536 reached)")))
      << run.out;
  EXPECT_GE(std::stoul(m[1]), 300u);
  // The boots of the scenario seeds alone pass through hundreds of distinct edges of the images.
  EXPECT_GT(std::stoul(m[2]), 300u) << run.out;
  // The scenario seeds, and the inputs that reached new edges.
  EXPECT_GT(Files("corpus"), 12u);
  EXPECT_EQ(Files("out"), 0u) << run.out;
}

TEST_F(FuzzCli, APathSlowerThanTheFuzzersBoundIsNoFinding) {
  // LAN wake arming with a PHY whose MDIC answers after 1000 polls: more accesses than the fuzz
  // boots' watchdog allows, well within the default bound, where the board enters S5.
  auto input =
      corvanix::EncodeFuzzCase("full", {"ec.regs.13=0x04", "tokens.platform.1144=07", "lan.mdic=after:1000"});
  ASSERT_TRUE(input.ok()) << input.error();
  std::filesystem::create_directories(dir_ + "/corpus");
  std::ofstream(dir_ + "/corpus/slow-mdic", std::ios::binary)
      .write(reinterpret_cast<const char*>(input->data()), static_cast<std::streamsize>(input->size()));
  const CliRun slow = Corvanix(
      "boot --quiet --set ec.regs.13=0x04 --set tokens.platform.1144=07 --set lan.mdic=after:1000"
      " --set watchdog.accesses=" +
      std::string(corvanix::kFuzzWatchdogAccesses));
  ASSERT_EQ(slow.exit, 1) << "the case no longer shows the low bound: " << slow.out;
  const CliRun run = Corvanix("fuzz --runs 0 --out " + dir_ + "/out --corpus " + dir_ + "/corpus");
  EXPECT_EQ(run.exit, 0) << run.out;
  EXPECT_EQ(Files("out"), 0u) << run.out;
}

TEST_F(FuzzCli, AFindingReplaysWithBootBoardToTheOutcomeTheFuzzerRecorded) {
  // The test-only switch makes the scenario seed with a stuck EC status a finding: a real boot
  // hanging in EcInitPei, confirmed at the default watchdog bound and written as a board file.
  setenv("CORVANIX_TEST_ONLY_STUCK_EC_IS_A_FINDING", "1", 1);
  const CliRun run = Corvanix("fuzz --runs 0 --out " + dir_ + "/out --corpus " + dir_ + "/corpus");
  unsetenv("CORVANIX_TEST_ONLY_STUCK_EC_IS_A_FINDING");
  ASSERT_EQ(run.exit, 1) << run.out;
  EXPECT_NE(run.out.find("1 finding in " + dir_ + "/out"), std::string::npos) << run.out;
  ASSERT_EQ(Files("out"), 2u) << run.out;

  // The board file is the boot at the default bound: the fuzzer's low bound is not in it.
  const std::string board = dir_ + "/out/finding-1.json";
  EXPECT_EQ(nlohmann::json::parse(Read(board)), nlohmann::json({{"ec.status", "stuck:0x00"}}));

  // The note: the diagnosis, then the command that replays it.
  std::smatch m;
  const std::string note = Read(dir_ + "/out/finding-1.txt");
  ASSERT_TRUE(std::regex_match(note, m, std::regex("(hang: [^\n]* in EcInitPei[^\n]*)\nreplay: corvanix (.*)\n")))
      << note;
  const std::string diagnosis = m[1], replay = m[2];
  EXPECT_EQ(replay, "boot --board " + board);
  EXPECT_NE(run.out.find("FINDING " + diagnosis), std::string::npos) << run.out;

  // The replay, as the note gives it, ends the same way.
  const CliRun again = Corvanix(replay + " --json");
  EXPECT_EQ(again.exit, 1) << again.out;
  // Standard error says the diagnosis; standard output holds the JSON line.
  EXPECT_NE(again.out.find("corvanix: " + diagnosis + "\n"), std::string::npos) << again.out;
  std::string line;
  std::istringstream lines(again.out);
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind("{", 0) == 0) line = l;
  }
  const nlohmann::json result = nlohmann::json::parse(line, nullptr, false);
  ASSERT_FALSE(result.is_discarded()) << again.out;
  EXPECT_EQ(result.value("result", ""), "hang");
  EXPECT_EQ(result.value("reason", ""), diagnosis);
  EXPECT_EQ(result.value("exit", -1), 1);
}

}  // namespace
