// Careless and hostile input: every mistake ends in one line and exit 2 before anything runs, an
// output never destroys an input, and boots that share an NV store all keep their writes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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

TEST_F(CliInputTest, TheHangDiagnosisNamesTheStatusPortWhateverItStuckAt) {
  for (const char* value : {"0x00", "0x01", "0x02", "0x80", "0xFF"}) {
    CliRun r = Corvanix(std::string("boot --set watchdog.accesses=5000 --set ec.status=stuck:") + value);
    EXPECT_EQ(r.exit, 1) << value << "\n" << r.out;
    EXPECT_NE(r.out.find(std::string("EC status at 0x096A stayed ") + value), std::string::npos)
        << value << "\n"
        << r.out;
  }
}

TEST_F(CliInputTest, NativeDumpReadsOnlyModuleMemory) {
  for (const char* args : {"--path 0,0", "--length 65536"}) {
    CliRun r = Corvanix(std::string("dump EC_REGISTER_PPI --engine native --phase pei ") + args);
    EXPECT_EQ(r.exit, 1) << args << "\n" << r.out;
    EXPECT_NE(r.out.find("not module memory"), std::string::npos) << args << "\n" << r.out;
  }
}

}  // namespace
