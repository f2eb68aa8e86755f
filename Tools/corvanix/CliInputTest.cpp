// Careless and hostile input: every mistake ends in one line and exit 2 before anything runs, an
// output never destroys an input, and boots that share an NV store all keep their writes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CliRun.h"

namespace {

namespace fs = std::filesystem;

class CliInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("corvanix-input-" + std::to_string(::getpid()) + "-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

size_t Lines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(CliInputTest, EveryBadOptionOrArgumentIsOneLineAndExitTwoBeforeAnyBoot) {
  const std::string trace = " --trace " + Path("t.jsonl");
  std::string flags;  // 39 listed types and the 0: 42 slots with the services pointer and result
  for (int i = 1; i <= 39; ++i) flags += " " + std::to_string(i);
  const std::string twice = Path("twice.json"), spelledTwice = Path("spelled-twice.json");
  std::ofstream(twice) << R"({"ec.regs.13": "0x04", "ec.regs.13": "0x00"})";
  std::ofstream(spelledTwice) << R"({"ec": {"regs": {"13": "0x04"}}, "ec.regs.0x0D": "0x00"})";
  const struct {
    std::string args;
    const char* says;
  } kCases[] = {
      {"boot --ready-to-boot -1", "--ready-to-boot"},
      {"boot --ready-to-boot 4294967295", "--ready-to-boot"},
      {"boot --engine foo", "--engine"},
      {"boot --frobnicate", "--frobnicate"},
      {"dump EC_REGISTER_PPI --phase foo", "--phase"},
      {"dump EC_REGISTER_PPI --length -1", "--length"},
      {"dump EC_REGISTER_PPI --length 1099511627776", "--length"},
      {"dump EC_REGISTER_PPI --path ' 4'", "--path"},
      {"dump EC_REGISTER_PPI --path 0x-5", "--path"},
      {"dump EC_REGISTER_PPI --path -1", "--path"},
      {"call EC_REGISTER_PPI.Write 0x102FC 0x1AB", "wider than its 16-bit parameter"},
      {"call EC_REGISTER_PPI.Write 0x2FC 0x1AB", "wider than its 8-bit parameter"},
      {"call EC_REGISTER_PPI.Read", "takes 1 integer argument, got 0"},
      {"call EC_REGISTER_PPI.Read 1 2", "takes 1 integer argument, got 2"},
      {"call EC_REGISTER_PPI.Read ' 4'", "not a number"},
      {"boot --set watchdog.accesses=0", "watchdog.accesses"},
      {"boot --set watchdog.time_us=18446744073709552", "watchdog.time_us"},
      {"boot --board /tmp", "is a folder"},
      {"boot --set pei.fail.InstallProtocol=0x80000009", "unknown setting 'pei.fail.InstallProtocol'"},
      {"boot --set dxe.fail.AllocatePool=0x80000009@2", "is not an error status"},
      {"call MFG_MODE_PPI.QueryFlags 5 255 1", "MFG_MODE_PPI.QueryFlags: end the list of arguments with 0"},
      {"call MFG_MODE_PPI.QueryFlags", "end the list of arguments with 0"},
      {"call MFG_MODE_PPI.QueryFlags" + flags + " 0", "too many arguments (42 slots, at most 40)"},
      {"call EC_PATTERN_PROTOCOL.SetPattern 5 --phase pei", "is called in DXE, not --phase pei"},
      {"call EC_REGISTER_PPI.Read 1 --phase dxe", "is called in PEI, not --phase dxe"},
      {"boot --timeline ''", "--timeline was given an empty value"},
      {"boot --nvram ''", "--nvram was given an empty value"},
      {"boot --set ''", "--set was given an empty value"},
      {"boot --board " + twice, "setting 'ec.regs.13' is given twice; keep one"},
      {"boot --board " + spelledTwice,
       "setting 'ec.regs.13' is given twice ('ec.regs.13' and 'ec.regs.0x0D')"},
      {"boot --set fv.top=0x1001", "fv.top"},
      {"boot --set trace.max_bytes=100", "trace.max_bytes"},
  };
  for (const auto& c : kCases) {
    CliRun r = Corvanix(c.args + trace);
    EXPECT_EQ(r.exit, 2) << c.args << "\n" << r.out;
    EXPECT_EQ(Lines(r.out), 1u) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << "\n" << r.out;
    EXPECT_FALSE(fs::exists(Path("t.jsonl"))) << c.args << ": a boot ran";
  }
}

TEST_F(CliInputTest, TraceDiffReadsOnlyRegularFiles) {
  std::ofstream(Path("a.jsonl")) << "";
  CliRun r = Corvanix("trace diff /dev/zero " + Path("a.jsonl"));
  EXPECT_EQ(r.exit, 2) << r.out;
  EXPECT_NE(r.out.find("/dev/zero"), std::string::npos) << r.out;
}

TEST_F(CliInputTest, AnOutputNeverOverwritesAnInput) {
  const std::string nv = Path("store.nv"), board = Path("board.json");
  ASSERT_EQ(Corvanix("boot --nvram " + nv).exit, 0);
  std::ofstream(board) << R"({"ec": {"regs": {"13": "0x00"}}})";
  const std::string nvBefore = Slurp(nv), boardBefore = Slurp(board);
  fs::create_symlink(nv, Path("alias.nv"));
  const struct {
    std::string args;
    const char* says;
  } kCases[] = {
      {"boot --nvram " + nv + " --timeline " + nv, "--timeline"},
      {"boot --nvram " + nv + " --trace " + nv, "--trace"},
      {"boot --nvram " + nv + " --trace " + Path("alias.nv"), "--trace"},
      {"boot --board " + board + " --trace " + board, "--trace"},
      {"boot --trace " + Path("t.json") + " --timeline " + Path("t.json"), "give each output its own file"},
      {"boot --timeline " + Path("missing/t.json"), "does not exist"},
  };
  for (const auto& c : kCases) {
    CliRun r = Corvanix(c.args);
    EXPECT_EQ(r.exit, 2) << c.args << "\n" << r.out;
    EXPECT_EQ(Lines(r.out), 1u) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << "\n" << r.out;
    EXPECT_EQ(Slurp(nv), nvBefore) << c.args;
    EXPECT_EQ(Slurp(board), boardBefore) << c.args;
  }
}

// Every file of the build is an input of every run: no output may land on one, whether named
// straight, through a link or as the default volume. A regression must not break the build for
// the tests after it, so what a case changed is put back before it is reported.
TEST_F(CliInputTest, NoOutputLandsOnAFileOfTheBuildOrAnInput) {
  const std::string build = CORVANIX_BUILD_DIR;
  const std::string board = Path("board.json");
  std::ofstream(board) << R"({"ec": {"regs": {"13": "0x00"}}})";
  fs::create_directory_symlink(build + "/fw", Path("fw-link"));
  const struct {
    std::string args;
    std::string victim;
    const char* says;
  } kCases[] = {
      {"fv --out " + build + "/modules.json", build + "/modules.json", "--out"},
      {"fv --out " + build + "/fw/SioEcPei.efi", build + "/fw/SioEcPei.efi", "--out"},
      {"fv --out " + Path("fw-link") + "/SioEcPei.efi", build + "/fw/SioEcPei.efi", "--out"},
      {"fv --board " + board + " --out " + board, board, "--out"},
      {"boot --trace " + build + "/fw/Corvanix4500.fv", build + "/fw/Corvanix4500.fv", "--trace"},
      {"boot --timeline " + build + "/modules.json", build + "/modules.json", "--timeline"},
      {"boot --engine native --trace " + build + "/modules/BoardIdDxe.so", build + "/modules/BoardIdDxe.so",
       "--trace"},
      {"dump EC_REGISTER_PPI --trace " + build + "/fw/EcInitPei.efi", build + "/fw/EcInitPei.efi", "--trace"},
  };
  for (const auto& c : kCases) {
    const std::string before = Slurp(c.victim);
    ASSERT_FALSE(before.empty()) << c.victim;
    CliRun r = Corvanix(c.args);
    EXPECT_EQ(r.exit, 2) << c.args << "\n" << r.out;
    EXPECT_EQ(Lines(r.out), 1u) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << "\n" << r.out;
    if (Slurp(c.victim) != before) {
      ADD_FAILURE() << c.args << ": replaced " << c.victim;
      std::ofstream(c.victim, std::ios::binary) << before;
    }
  }
  // The build's own volume is the one file there that fv makes.
  CliRun packed = Corvanix("fv --out " + build + "/fw/Corvanix4500.fv");
  EXPECT_EQ(packed.exit, 0) << packed.out;
}

// fv --out writes beside its target under a name nobody can plant: whatever lies at the old fixed
// name stays, the target keeps its mode and its link, and what cannot be replaced whole (a
// read-only file, a file with other hard links, a folder) is refused before anything is written.
TEST_F(CliInputTest, TheVolumeIsWrittenBesideItsTargetAndKeepsWhatTheTargetWas) {
  const std::string out = Path("victim.fv"), precious = Path("precious");
  std::ofstream(precious) << "someone's";
  std::ofstream(out) << "old";
  ASSERT_EQ(::chmod(out.c_str(), 0600), 0);
  fs::create_symlink(precious, out + ".partial");
  CliRun r = Corvanix("fv --out " + out);
  ASSERT_EQ(r.exit, 0) << r.out;
  EXPECT_EQ(Slurp(precious), "someone's") << "written through a link planted beside the target";
  EXPECT_TRUE(fs::is_symlink(out + ".partial"));
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_GT(st.st_size, 1000);

  const std::string link = Path("link.fv"), real = Path("real.fv");
  std::ofstream(real) << "old";
  fs::create_symlink(real, link);
  ASSERT_EQ(Corvanix("fv --out " + link).exit, 0);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_GT(fs::file_size(real), 1000u);

  fs::create_directory(Path("folder.fv.partial"));
  ASSERT_EQ(Corvanix("fv --out " + Path("folder.fv")).exit, 0);
  EXPECT_TRUE(fs::is_directory(Path("folder.fv.partial")));

  std::ofstream(Path("ro.fv")) << "old";
  ASSERT_EQ(::chmod(Path("ro.fv").c_str(), 0400), 0);
  std::ofstream(Path("hard.fv")) << "old";
  fs::create_hard_link(Path("hard.fv"), Path("hard2.fv"));
  fs::create_directory(Path("dir.fv"));
  const struct {
    std::string path;
    const char* says;
  } kRefused[] = {
      {Path("ro.fv"), "read-only"},
      {Path("hard.fv"), "hard links"},
      {Path("dir.fv"), "is a folder"},
      {Path("missing/x.fv"), "does not exist"},
  };
  for (const auto& c : kRefused) {
    CliRun refused = Corvanix("fv --out " + c.path);
    EXPECT_EQ(refused.exit, 2) << c.path << "\n" << refused.out;
    EXPECT_NE(refused.out.find(c.says), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find(c.path), std::string::npos) << refused.out;
  }
  EXPECT_EQ(Slurp(Path("ro.fv")), "old");
  EXPECT_EQ(Slurp(Path("hard2.fv")), "old");

  // Six packers at once on one target: each writes under its own name, all succeed, and one
  // whole volume is left alone in the folder.
  fs::create_directory(Path("same"));
  const std::string same = Path("same/same.fv");
  std::string script;
  for (int i = 0; i < 6; ++i)
    script += std::string(CORVANIX_BUILD_DIR) + "/bin/corvanix fv --out " + same + " >/dev/null 2>&1 & ";
  script += "fails=0; for j in $(jobs -p); do wait $j || fails=$((fails+1)); done; echo $fails";
  CliRun together = Shell("bash -c '" + script + "'");
  EXPECT_EQ(together.out, "0\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(Path("same")), fs::directory_iterator()), 1);
  EXPECT_EQ(fs::file_size(same), fs::file_size(out));
}

// A run refused after its outputs were opened (a file that is not a volume under --fv, --fv with
// the native engine) leaves the old trace, timeline and store as they were.
TEST_F(CliInputTest, ARefusedBootLeavesItsOutputsAsTheyWere) {
  const std::string trace = Path("t.jsonl"), timeline = Path("tl.json"), nv = Path("store.nv");
  ASSERT_EQ(Corvanix("boot --nvram " + nv).exit, 0);
  const std::string nvBefore = Slurp(nv);
  std::ofstream(trace) << "old trace";
  std::ofstream(timeline) << "old timeline";
  std::ofstream(Path("bad.fv")) << std::string(4096, 'x');
  const std::string outputs = " --trace " + trace + " --timeline " + timeline + " --nvram " + nv;
  for (const std::string& args :
       {"boot --fv " + Path("bad.fv"), "boot --engine native --fv " + Path("bad.fv")}) {
    CliRun r = Corvanix(args + outputs);
    EXPECT_EQ(r.exit, 2) << args << "\n" << r.out;
    EXPECT_EQ(Slurp(trace), "old trace") << args;
    EXPECT_EQ(Slurp(timeline), "old timeline") << args;
    EXPECT_EQ(Slurp(nv), nvBefore) << args;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 4)
      << "a temporary file is left";
}

TEST_F(CliInputTest, TheNvStoreKeepsItsModeAndLinkAndARefusedStoreIsLeftAlone) {
  const std::string nv = Path("store.nv"), link = Path("link.nv");
  ASSERT_EQ(Corvanix("boot --nvram " + nv).exit, 0);
  ASSERT_EQ(::chmod(nv.c_str(), 0600), 0);
  fs::create_symlink(nv, link);
  ASSERT_EQ(Corvanix("boot --nvram " + link).exit, 0);
  EXPECT_TRUE(fs::is_symlink(link));
  struct stat st;
  ASSERT_EQ(::stat(nv.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ASSERT_EQ(::chmod(nv.c_str(), 0444), 0);
  const std::string before = Slurp(nv);
  CliRun r = Corvanix("boot --nvram " + nv);
  EXPECT_EQ(r.exit, 2) << r.out;
  EXPECT_NE(r.out.find("read-only"), std::string::npos) << r.out;
  EXPECT_EQ(Slurp(nv), before);
}

// A store that cannot be saved (here: files are limited to 1 KiB, the store is 6.7 KB) is
// reported, after the boot's own failure when it had one, and the old store stays whole.
TEST_F(CliInputTest, AStoreThatCannotBeSavedIsReportedAfterTheBootsOwnFailure) {
  const std::string nv = Path("store.nv");
  ASSERT_EQ(Corvanix("boot --nvram " + nv).exit, 0);
  const std::string before = Slurp(nv);
  const struct {
    std::string sets;
    std::string says;
  } kCases[] = {
      {"", "corvanix: nvram '" + nv + "': cannot be written: File too large"},
      {" --set ec.status=stuck:0x00 --set watchdog.accesses=1000",
       "watchdog: 1000 accesses; nvram '" + nv + "': cannot be written: File too large"},
  };
  for (const auto& c : kCases) {
    CliRun r = Shell("bash -c \"trap '' XFSZ; ulimit -f 1; " + std::string(CORVANIX_BUILD_DIR) +
                     "/bin/corvanix boot -q --nvram " + nv + c.sets + "\"");
    EXPECT_EQ(r.exit, 1) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_EQ(Slurp(nv), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1)
        << "a temporary file is left";
  }
}

TEST_F(CliInputTest, SixBootsAtOnceOnOneStoreAllFinishAndLeaveItValid) {
  const std::string nv = Path("store.nv");
  std::string cmd;
  for (int i = 0; i < 6; ++i) {
    cmd += std::string(CORVANIX_BUILD_DIR) + "/bin/corvanix boot --engine " + (i % 2 ? "native" : "image") +
           " --nvram " + nv + " >/dev/null 2>" + Path("err" + std::to_string(i)) + "; echo $? >" +
           Path("rc" + std::to_string(i)) + " & ";
  }
  cmd += "wait";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(Slurp(Path("rc" + std::to_string(i))), "0\n") << Slurp(Path("err" + std::to_string(i)));
  }
  CliRun again = Corvanix("boot --nvram " + nv);
  EXPECT_EQ(again.exit, 0) << again.out;
}

// Files nested far deeper than any real one (a store, a trace, a campaign, sweep results), and a
// damaged module list of the build: each is refused in one line naming the file, never a crash.
TEST_F(CliInputTest, DeepOrDamagedJsonFilesAreRefusedNamingTheFile) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string nv = Path("deep.nv"), trace = Path("deep.jsonl"), plain = Path("a.jsonl");
  std::ofstream(nv) << R"({"format": "corvanix-nvram", "version": 2, "tokens": )" << deep << "}";
  std::ofstream(trace) << "{\"seq\": 1, \"value\": " << deep << "}\n";
  std::ofstream(plain) << "{\"seq\": 1, \"value\": 1}\n";
  const std::string campaign = Path("deep-campaign.json"), results = Path("deep-results.jsonl");
  std::ofstream(campaign) << R"({"axes": {"ec.regs.13": )" << deep << "}}";
  std::ofstream(results) << R"({"sweep": {"campaign": )" << deep << "}}\n";
  fs::create_directory(Path("build"));
  const std::string list = Path("build") + "/modules.json";
  const std::string inBuild = "CORVANIX_BUILD_DIR=" + Path("build") + " ";
  const struct {
    std::string listText;  // written to the module list before the run, when not empty
    std::string command;
    std::string says;
  } kCases[] = {
      {"", "boot --nvram " + nv, "nvram '" + nv + "': nested deeper than 64 levels"},
      {"", "trace diff " + plain + " " + trace,
       "trace '" + trace + "': line 1 is nested deeper than 64 levels"},
      {R"({"modules": [5]})", "boot", "module list '" + list + "': not a list of modules"},
      {"[5]", "boot", "module list '" + list + "': entry 1 is a JSON number, not a module"},
      {R"([{"name": 5, "phase": "pei", "guid": "x"}])", "boot",
       "module list '" + list + "', entry 1: type must be string"},
      {R"([{"name": "../../x", "phase": "pei"}])", "boot", "module name \"../../x\" is not a plain name"},
      {deep, "boot", "module list '" + list + "': nested deeper than 64 levels"},
      {"", "sweep " + campaign + " --out " + Path("o.jsonl"),
       "campaign '" + campaign + "': nested deeper than 64 levels"},
      {"", "sweep summary " + results, results + ":1: nested deeper than 64 levels"},
      {"", "sweep merge " + results + " --out " + Path("m.jsonl"),
       results + ":1: nested deeper than 64 levels"},
  };
  for (const auto& c : kCases) {
    if (!c.listText.empty()) std::ofstream(list) << c.listText;
    CliRun r = Shell((c.listText.empty() ? "" : inBuild) + CORVANIX_BUILD_DIR + "/bin/corvanix " + c.command);
    EXPECT_EQ(r.exit, 2) << c.command << "\n" << r.out;
    EXPECT_EQ(Lines(r.out), 1u) << c.command << "\n" << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.command << "\n" << r.out;
  }
}

// Files that are no input of any command: a FIFO (opening it would wait for a writer), a sparse
// file of a gigabyte (reading it whole would take the machine's memory), one line of 17 MiB, a
// number of a hundred thousand digits. Each is refused in one short line, without waiting.
TEST_F(CliInputTest, FifosHugeFilesAndHugeLinesAreRefusedWithoutReadingThem) {
  const std::string fifo = Path("fifo"), huge = Path("huge"), line = Path("line"), digits = Path("digits");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(huge).close();
  std::ofstream(line).close();
  ASSERT_EQ(::truncate(huge.c_str(), 1ll << 30), 0);   // sparse: no disk taken
  ASSERT_EQ(::truncate(line.c_str(), 17ll << 20), 0);  // zeros without a newline
  std::ofstream(digits) << "{\"version\": " << std::string(100000, '1') << "}";
  std::ofstream(Path("a.jsonl")) << "{\"seq\": 1}\n";
  const struct {
    std::string command;
    std::string says;
  } kCases[] = {
      {"boot --nvram " + huge,
       "nvram '" + huge + "': is 1073741824 bytes, more than the 16777216 this reads"},
      {"nvram show " + fifo, "nvram '" + fifo + "': cannot be read: not a regular file"},
      {"sweep " + fifo + " --out " + Path("o.jsonl"), "campaign '" + fifo + "': is not a regular file"},
      {"sweep summary " + fifo, "cannot read '" + fifo + "': not a regular file"},
      {"sweep summary " + line, line + ":1: longer than 16 MiB, not a result line"},
      {"trace diff " + Path("a.jsonl") + " " + line, "trace '" + line + "': line 1 is longer than 16 MiB"},
      {"boot --nvram " + digits, "nvram '" + digits + "': truncated or not JSON: number overflow"},
      {"boot --board " + digits, "board file '" + digits + "': parse error"},
  };
  for (const auto& c : kCases) {
    CliRun r = Shell("timeout 20 " + std::string(CORVANIX_BUILD_DIR) + "/bin/corvanix " + c.command);
    EXPECT_EQ(r.exit, 2) << c.command << "\n" << r.out.substr(0, 300);
    EXPECT_EQ(Lines(r.out), 1u) << c.command;
    EXPECT_LT(r.out.size(), 400u) << c.command << ": " << r.out.substr(0, 300);
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.command << "\n" << r.out.substr(0, 300);
  }
}

TEST_F(CliInputTest, TheHangDiagnosisNamesTheStatusPortWhateverItStuckAt) {
  for (const char* value : {"0x00", "0x01", "0x02", "0x80", "0xFF"}) {
    CliRun r = Corvanix(std::string("boot --set watchdog.accesses=5000 --set ec.status=stuck:") + value);
    EXPECT_EQ(r.exit, 1) << value << "\n" << r.out;
    EXPECT_NE(r.out.find(std::string("EC status at 0x096A stayed ") + value), std::string::npos)
        << value << "\n"
        << r.out;
  }
}

TEST_F(CliInputTest, NativeDumpReadsOnlyModuleMemoryAndSaysWhere) {
  for (const char* args : {"--path 0,0", "--length 65536", "--path 0,0,0"}) {
    CliRun r = Corvanix(std::string("dump EC_REGISTER_PPI --engine native --phase pei ") + args);
    EXPECT_EQ(r.exit, 1) << args << "\n" << r.out;
    EXPECT_NE(r.out.find("not module memory"), std::string::npos) << args << "\n" << r.out;
    EXPECT_NE(r.out.find(" 0x"), std::string::npos) << args << ": no address\n" << r.out;
  }
}

// A trace longer than trace.max_bytes stops short of it with a record of the first event left out,
// still ends with its end record, and the boot log says so. Both engines cut at the same event, and
// what the other consumers take (the timeline) is the same as without the bound.
TEST_F(CliInputTest, ATraceLongerThanItsBoundIsCutWhereTheLogSays) {
  constexpr uint64_t kBound = 1000000;  // a 200000-access hang writes about 28 MB
  const std::string hang = " --set ec.status=stuck:0x00 --set watchdog.accesses=200000";
  std::set<uint64_t> cutAt;
  for (const std::string engine : {"image", "native"}) {
    SCOPED_TRACE(engine);
    const std::string trace = Path(engine + ".jsonl"), timeline = Path(engine + ".json");
    CliRun r =
        Corvanix("boot --engine " + engine + hang + " --set trace.max_bytes=" + std::to_string(kBound) +
                 " --trace " + trace + " --timeline " + timeline);
    EXPECT_EQ(r.exit, 1) << r.out;
    EXPECT_LE(fs::file_size(trace), kBound);
    std::ifstream in(trace);
    std::vector<nlohmann::json> events;
    for (std::string line; std::getline(in, line);) events.push_back(nlohmann::json::parse(line));
    ASSERT_GE(events.size(), 3u);
    const nlohmann::json& cut = events[events.size() - 2];
    ASSERT_EQ(cut.value("kind", ""), "trace_cut") << cut.dump();
    EXPECT_EQ(cut["max_bytes"], kBound);
    const uint64_t seq = cut["seq"];
    EXPECT_EQ(events[events.size() - 3]["seq"], seq - 1) << "events left out before the cut";
    EXPECT_EQ(events.back()["kind"], "end");
    EXPECT_GT(events.back()["seq"], seq + 100000);
    EXPECT_NE(r.out.find("trace '" + trace + "' cut at trace.max_bytes=1000000: the events from seq " +
                         std::to_string(seq) + " to "),
              std::string::npos)
        << r.out;
    cutAt.insert(seq);
    CliRun whole = Corvanix("boot --engine " + engine + hang + " --timeline " + Path("whole.json"));
    EXPECT_EQ(Slurp(timeline), Slurp(Path("whole.json")));
  }
  EXPECT_EQ(cutAt.size(), 1u) << "the engines cut at different events";
}

}  // namespace
