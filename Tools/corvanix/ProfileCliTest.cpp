// corvanix boot --profile: instructions and blocks per module and function on the image engine,
// and with --timeline the instructions of each module run and a counter track.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "CliRun.h"

namespace {

struct Table {
  unsigned long long instructions = 0, blocks = 0;
  std::map<std::string, unsigned long long> modules;  // "PEI SioEcPei" -> instructions
  unsigned long long moduleSum = 0;
  size_t functionRows = 0;
};

Table ParseTable(const std::string& out) {
  Table t;
  std::istringstream in(out);
  std::string line;
  bool inTable = false;
  while (std::getline(in, line)) {
    if (std::sscanf(line.c_str(), "CPU profile: %llu instructions in %llu blocks", &t.instructions,
                    &t.blocks) == 2) {
      inTable = true;
      continue;
    }
    if (!inTable || line.rfind("PHASE", 0) == 0) continue;
    char phase[8] = {}, module[64] = {};
    unsigned long long n = 0;
    if (std::sscanf(line.c_str(), "%7s %63s %llu", phase, module, &n) == 3 && line[0] != ' ') {
      t.modules[std::string(phase) + " " + module] = n;
      t.moduleSum += n;
    } else if (line.rfind("        ", 0) == 0) {
      ++t.functionRows;
    }
  }
  return t;
}

const std::string kProgram = std::string(CORVANIX_BUILD_DIR) + "/bin/corvanix";

TEST(ProfileCli, InstructionsPerModuleAndFunctionAddUpAndRepeat) {
  CliRun one = Shell(kProgram + " boot --quiet --profile");
  ASSERT_EQ(one.exit, 0) << one.out;
  const Table t = ParseTable(one.out);
  EXPECT_GT(t.instructions, 0u) << one.out;
  EXPECT_GE(t.instructions, t.blocks);
  EXPECT_EQ(t.moduleSum, t.instructions) << one.out;
  EXPECT_GT(t.functionRows, t.modules.size()) << one.out;
  // Every module of the boot ran some code: the PEI modules and the DXE drivers, each once.
  for (const char* m :
       {"PEI SioEcPei", "PEI EcInitPei", "PEI LanWakePei", "DXE EcReadyToBootDxe", "DXE TokenMapDxe"}) {
    ASSERT_TRUE(t.modules.count(m)) << m << "\n" << one.out;
    EXPECT_GT(t.modules.at(m), 0u) << m;
  }
  EXPECT_EQ(one.out.find("could not count"), std::string::npos) << one.out;
  // The boots are the same: two of them, in one process, run twice the instructions.
  CliRun two = Shell(kProgram + " boot --quiet --repeat 2 --profile 2>/dev/null");
  ASSERT_EQ(two.exit, 0) << two.out;
  const Table t2 = ParseTable(two.out);
  EXPECT_EQ(t2.instructions, 2 * t.instructions);
  EXPECT_EQ(t2.blocks, 2 * t.blocks);
}

// EcInitPei reads EC registers through SioEcPei's EC_REGISTER_PPI: the table counts that code under
// SioEcPei, the timeline's EcInitPei span counts all its run took, SioEcPei's code included.
TEST(ProfileCli, TheTimelineGivesEachModuleRunItsInstructions) {
  char name[] = "/tmp/corvanix-profile-XXXXXX.json";
  const int fd = mkstemps(name, 5);
  ASSERT_GE(fd, 0);
  close(fd);
  CliRun r = Shell(kProgram + " boot --quiet --profile --timeline " + name);
  ASSERT_EQ(r.exit, 0) << r.out;
  std::ifstream in(name);
  auto timeline = nlohmann::json::parse(in, nullptr, false);
  std::remove(name);
  ASSERT_FALSE(timeline.is_discarded());
  Table t = ParseTable(r.out);
  std::map<std::string, unsigned long long> spans;
  unsigned long long lastCounter = 0;
  size_t counters = 0;
  for (const auto& e : timeline["traceEvents"]) {
    if (e["ph"] == "C") {
      ++counters;
      const unsigned long long v = e["args"]["instructions"].get<unsigned long long>();
      EXPECT_GE(v, lastCounter);  // a count of the whole boot never goes back
      lastCounter = v;
    }
    if (e["ph"] == "E" && e["cat"] == "module") {
      ASSERT_TRUE(e["args"].contains("instructions")) << e.dump();
      spans[e["name"].get<std::string>()] += e["args"]["instructions"].get<unsigned long long>();
    }
  }
  EXPECT_GT(counters, 2 * spans.size() - 1);
  EXPECT_LE(lastCounter, t.instructions);
  ASSERT_TRUE(spans.count("EcInitPei"));
  EXPECT_GT(spans["EcInitPei"], t.modules["PEI EcInitPei"]);
  EXPECT_LE(spans["EcInitPei"], t.modules["PEI EcInitPei"] + t.modules["PEI SioEcPei"]);
}

TEST(ProfileCli, UsesWithoutAProfileAreRefused) {
  const struct {
    const char* args;
    const char* message;
  } kCases[] = {
      {"--engine native", "it needs --engine image"},
      {"--json", "leave out --json"},
  };
  for (const auto& c : kCases) {
    CliRun r = Shell(kProgram + " boot --profile " + c.args);
    EXPECT_EQ(r.exit, 2) << c.args;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
    EXPECT_EQ(r.out.find("CPU profile"), std::string::npos) << r.out;
  }
}

}  // namespace
