// corvanix fuzz on the real images: the emulator's blocks feed libFuzzer, and what the watchdog
// ends only at the fuzzer's low bound is not a finding.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>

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

}  // namespace
