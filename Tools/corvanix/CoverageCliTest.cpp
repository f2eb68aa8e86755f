// corvanix coverage over the README's scenario paths: the lcov tracefile that lcov and genhtml
// read, the drcov logs, the per-module table; the lines it counts checked against
// llvm-symbolizer reading the side files at the blocks the drcov log lists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CliRun.h"
#include "Image/PeImage.h"

namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct TempDir {
  std::string path;
  TempDir() {
    char name[] = "/tmp/corvanix-coverage-XXXXXX";
    if (mkdtemp(name) != nullptr) path = name;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

struct DrcovModule {
  uint64_t base = 0, end = 0;
  std::string path;
};
struct DrcovBlock {
  uint32_t start = 0;
  uint16_t size = 0, module = 0;
};
struct Drcov {
  std::vector<DrcovModule> modules;
  std::vector<DrcovBlock> blocks;
  std::string error;
};

// A drcov log as a disassembler's plug-in reads it: the header, the module table, the binary
// table of blocks, nothing after it.
Drcov ParseDrcov(const std::string& bytes) {
  Drcov d;
  std::istringstream in(bytes);
  std::string line;
  std::getline(in, line);
  if (line != "DRCOV VERSION: 2") return {{}, {}, "version line: " + line};
  std::getline(in, line);  // flavour
  std::getline(in, line);
  size_t count = 0;
  if (std::sscanf(line.c_str(), "Module Table: version 2, count %zu", &count) != 1) return {{}, {}, line};
  std::getline(in, line);
  if (line != "Columns: id, base, end, entry, checksum, timestamp, path") return {{}, {}, line};
  for (size_t i = 0; i < count; ++i) {
    std::getline(in, line);
    unsigned id = 0;
    unsigned long long base = 0, end = 0;
    char path[512] = {};
    if (std::sscanf(line.c_str(), "%u, 0x%llx, 0x%llx, %*[^,], %*[^,], %*[^,], %511s", &id, &base, &end,
                    path) != 4 ||
        id != i)
      return {{}, {}, "module row: " + line};
    d.modules.push_back({base, end, path});
  }
  std::getline(in, line);
  size_t blocks = 0;
  if (std::sscanf(line.c_str(), "BB Table: %zu bbs", &blocks) != 1) return {{}, {}, line};
  const size_t at = static_cast<size_t>(in.tellg());
  if (bytes.size() - at != blocks * 8)
    return {{}, {}, "the block table is not " + std::to_string(blocks) + " entries"};
  for (size_t i = 0; i < blocks; ++i) {
    const auto* e = reinterpret_cast<const unsigned char*>(bytes.data() + at + i * 8);
    d.blocks.push_back(
        {static_cast<uint32_t>(e[0] | e[1] << 8 | e[2] << 16 | static_cast<uint32_t>(e[3]) << 24),
         static_cast<uint16_t>(e[4] | e[5] << 8), static_cast<uint16_t>(e[6] | e[7] << 8)});
  }
  return d;
}

// The tracefile's line counts: file -> line -> times run; and its per-file LF/LH agree with them.
std::map<std::string, std::map<unsigned, unsigned long long>> ParseLcov(const std::string& text,
                                                                        std::string& error) {
  std::map<std::string, std::map<unsigned, unsigned long long>> out;
  std::istringstream in(text);
  std::string line, file;
  size_t hit = 0;
  while (std::getline(in, line)) {
    unsigned n = 0;
    unsigned long long runs = 0;
    if (line.rfind("SF:", 0) == 0) {
      file = line.substr(3);
      hit = 0;
    } else if (std::sscanf(line.c_str(), "DA:%u,%llu", &n, &runs) == 2) {
      out[file][n] = runs;
      if (runs != 0) ++hit;
    } else if (std::sscanf(line.c_str(), "LF:%u", &n) == 1 && n != out[file].size()) {
      error += file + ": LF " + std::to_string(n) + "\n";
    } else if (std::sscanf(line.c_str(), "LH:%u", &n) == 1 && n != hit) {
      error += file + ": LH " + std::to_string(n) + "\n";
    }
  }
  return out;
}

// A module's row of the table: lines run and lines with code.
std::pair<unsigned, unsigned> TableRow(const std::string& out, const std::string& module) {
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    unsigned hit = 0, total = 0;
    char name[64] = {};
    if (std::sscanf(line.c_str(), "%63s %u/%u", name, &hit, &total) == 3 && module == name)
      return {hit, total};
  }
  return {0, 0};
}

const std::string kProgram = std::string(CORVANIX_BUILD_DIR) + "/bin/corvanix";
const std::string kPaths = std::string(CORVANIX_SOURCE_DIR) + "/scripts/coverage-paths.txt";

TEST(CoverageCli, ScenarioPathsGiveLcovHtmlDrcovAndTheTable) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  CliRun r = Shell(kProgram + " coverage --out " + dir.path + "/cov --paths " + kPaths);
  ASSERT_EQ(r.exit, 0) << r.out;
  // Each path with how it ended, then a row per module.
  for (const char* line : {"full ", "power-event ", "lan-wake ", "s3 ", "recovery ", "stuck-ec "})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  EXPECT_NE(r.out.find("powered off (S5) in PowerEventPei"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("hang: EC status at 0x096A"), std::string::npos) << r.out;
  const auto lan = TableRow(r.out, "LanWakePei");
  EXPECT_GT(lan.second, 0u) << r.out;
  EXPECT_GT(lan.first, 0u) << r.out;

  // lcov reads the tracefile; genhtml made the report.
  const std::string info = dir.path + "/cov/coverage.info";
  CliRun summary = Shell("lcov --summary " + info);
  EXPECT_EQ(summary.exit, 0) << summary.out;
  EXPECT_NE(summary.out.find("lines......:"), std::string::npos) << summary.out;
  EXPECT_NE(Read(dir.path + "/cov/html/index.html").find("Corvanix 4500 images"), std::string::npos);
  std::string lcovError;
  const auto lines = ParseLcov(Read(info), lcovError);
  EXPECT_EQ(lcovError, "");
  EXPECT_NE(Read(dir.path + "/cov/not-run.txt").find("LanWakePei  "), std::string::npos);

  // The drcov log of the LAN-wake path: every block lies in the image its module id names; the
  // first instruction of each of LanWakePei's blocks lies on a line the tracefile counts as run,
  // as llvm-symbolizer reads the side file.
  const Drcov d = ParseDrcov(Read(dir.path + "/cov/drcov/lan-wake.drcov"));
  ASSERT_EQ(d.error, "");
  ASSERT_FALSE(d.blocks.empty());
  int lanModule = -1;
  for (size_t i = 0; i < d.modules.size(); ++i)
    if (d.modules[i].path.ends_with("/LanWakePei.efi")) lanModule = static_cast<int>(i);
  ASSERT_GE(lanModule, 0);
  std::string addresses;
  size_t lanBlocks = 0;
  auto pe = corvanix::ParsePeImage([&] {
    std::string s = Read(d.modules[static_cast<size_t>(lanModule)].path);
    return std::vector<uint8_t>(s.begin(), s.end());
  }());
  ASSERT_TRUE(pe.ok()) << pe.error();
  for (const DrcovBlock& b : d.blocks) {
    ASSERT_LT(b.module, d.modules.size());
    const DrcovModule& m = d.modules[b.module];
    EXPECT_LE(m.base + b.start + b.size, m.end) << m.path << " +" << b.start;
    if (b.module == lanModule) {
      addresses += " " + std::to_string(pe->preferredBase + b.start);
      ++lanBlocks;
    }
  }
  ASSERT_GT(lanBlocks, 10u);
  const std::string debug = std::string(CORVANIX_BUILD_DIR) + "/fw/LanWakePei.debug";
  CliRun sym = Shell("llvm-symbolizer --obj=" + debug + " --output-style=GNU --functions=none" + addresses);
  ASSERT_EQ(sym.exit, 0) << sym.out;
  std::istringstream answers(sym.out);
  std::string at;
  size_t checked = 0;
  while (std::getline(answers, at)) {
    const size_t colon = at.rfind(':');
    if (colon == std::string::npos) continue;
    const std::string file = at.substr(0, colon);
    const unsigned line = static_cast<unsigned>(std::strtoul(at.c_str() + colon + 1, nullptr, 10));
    auto f = lines.find(file);
    if (line == 0 || f == lines.end() || f->second.count(line) == 0) continue;
    EXPECT_GT(f->second.at(line), 0u) << at;
    ++checked;
  }
  EXPECT_GT(checked, lanBlocks / 2) << sym.out;
}

// A path reaches lines another does not: LanWakePei's arming runs only when token 1144 asks for
// it, so the LAN-wake path runs more of LanWakePei than a full boot.
TEST(CoverageCli, APathAddsTheLinesItRuns) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  CliRun full = Shell(kProgram + " coverage --no-html --out " + dir.path + "/a");
  CliRun lan = Shell(kProgram + " coverage --no-html --out " + dir.path +
                     "/b --set ec.regs.13=0x04 --set tokens.platform.1144=07");
  ASSERT_EQ(full.exit, 0) << full.out;
  ASSERT_EQ(lan.exit, 0) << lan.out;
  const auto a = TableRow(full.out, "LanWakePei"), b = TableRow(lan.out, "LanWakePei");
  EXPECT_EQ(a.second, b.second);
  EXPECT_LT(a.first, b.first) << full.out << lan.out;
  EXPECT_EQ(std::filesystem::exists(dir.path + "/a/html"), false);
}

TEST(CoverageCli, BadPathsAndOptionsAreRefusedNamingThem) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const struct {
    const char* file;  // the paths file, or nullptr for none
    const char* args;
    const char* message;
  } kCases[] = {
      {"full: --mode full\nbad: --colour red\n", "", "paths:2: "},
      {"a: --mode s3\na: --mode full\n", "", "paths:2: a second boot named 'a'"},
      {"../x: --mode s3\n", "", "the boot name '../x' is not letters"},
      {"# nothing\n\n", "", "no boot in it"},
      {"--mode nonsense\n", "", "--mode"},
      {nullptr, "--engine native", "it needs --engine image"},
      {nullptr, "--paths /nonexistent/paths", "/nonexistent/paths"},
  };
  for (const auto& c : kCases) {
    std::string args = c.args;
    if (c.file != nullptr) {
      std::ofstream(dir.path + "/paths") << c.file;
      args += " --paths " + dir.path + "/paths";
    }
    CliRun r = Shell(kProgram + " coverage --no-html --out " + dir.path + "/out " + args);
    EXPECT_EQ(r.exit, 2) << args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << args << "\n" << r.out;
  }
  // Without genhtml the report says so and fails, the other files written all the same.
  CliRun noGenhtml = Shell("env PATH=/nonexistent " + kProgram + " coverage --out " + dir.path + "/nohtml");
  EXPECT_EQ(noGenhtml.exit, 1) << noGenhtml.out;
  EXPECT_NE(noGenhtml.out.find("genhtml (Debian's lcov package) cannot be run"), std::string::npos)
      << noGenhtml.out;
  EXPECT_TRUE(std::filesystem::exists(dir.path + "/nohtml/coverage.info"));
  // Outputs go nowhere near the build's own files.
  CliRun r = Shell(kProgram + " coverage --out " + std::string(CORVANIX_BUILD_DIR) + "/fw/cov");
  EXPECT_EQ(r.exit, 2) << r.out;
}

}  // namespace
