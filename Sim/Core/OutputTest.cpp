#include "Core/Output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvanix {
namespace {

namespace fs = std::filesystem;

class OutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "corvanix-output-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    dir_ = t;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string dir_;
};

TEST_F(OutputTest, ReplaceKeepsTheModeAndLeavesNoTemporaryFile) {
  const std::string f = Path("store.nv");
  Write(f, "old");
  ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
  ASSERT_TRUE(WriteOutputFile(f, "new", "nvram").ok());
  EXPECT_EQ(Read(f), "new");
  struct stat st;
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Names(), std::vector<std::string>{"store.nv"});
}

TEST_F(OutputTest, ReplaceUpdatesASymlinkedFileAtItsTargetAndKeepsTheLink) {
  const std::string target = Path("real.nv"), link = Path("link.nv");
  Write(target, "old");
  fs::create_symlink(target, link);
  ASSERT_TRUE(WriteOutputFile(link, "new", "nvram").ok());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Read(target), "new");
}

TEST_F(OutputTest, ALinkPlantedAtTheOldTemporaryNameIsNeverFollowed) {
  const std::string f = Path("store.nv"), victim = Path("victim");
  Write(f, "old");
  Write(victim, "precious");
  fs::create_symlink(victim, f + ".tmp");
  ASSERT_TRUE(WriteOutputFile(f, "new", "nvram").ok());
  EXPECT_EQ(Read(victim), "precious");
  EXPECT_EQ(Read(f), "new");
}

// A power loss at each step leaves the old file or the new one, never a mix, and only the
// temporary file (hidden, unique) behind.
TEST_F(OutputTest, ACutAtAnyStepLeavesTheOldOrTheNewFile) {
  const struct {
    ReplaceStep step;
    const char* expected;
  } kCases[] = {
      {ReplaceStep::TempCreated, "old"}, {ReplaceStep::TempWritten, "old"},  {ReplaceStep::TempSynced, "old"},
      {ReplaceStep::Renamed, "new"},     {ReplaceStep::FolderSynced, "new"},
  };
  for (const auto& c : kCases) {
    const std::string f = Path("store" + std::to_string(static_cast<int>(c.step)) + ".nv");
    Write(f, "old");
    auto r = WriteOutputFile(f, "new", "nvram", [&](ReplaceStep s) { return s != c.step; });
    EXPECT_FALSE(r.ok()) << static_cast<int>(c.step);
    EXPECT_EQ(Read(f), c.expected) << "cut after step " << static_cast<int>(c.step);
  }
}

// What a cut replacement leaves (a real one, made by a cut write) goes once its process is gone;
// every other name beside it stays: a live process's, one that only looks like a leftover, a link
// and a folder.
TEST_F(OutputTest, LeftoversOfACutReplacementAreRemovedAndNothingElse) {
  const std::string f = Path("store.nv");
  Write(f, "old");
  // Cut before the file has a name: nothing is left, as after a kill at that moment.
  for (ReplaceStep step : {ReplaceStep::TempCreated, ReplaceStep::TempWritten}) {
    EXPECT_FALSE(WriteOutputFile(f, "new", "nvram", [&](ReplaceStep s) { return s != step; }).ok());
    EXPECT_EQ(Names(), std::vector<std::string>{"store.nv"}) << "cut after step " << static_cast<int>(step);
  }
  for (int i = 0; i < 2; ++i)
    EXPECT_FALSE(
        WriteOutputFile(f, "new", "nvram", [](ReplaceStep s) { return s != ReplaceStep::TempSynced; }).ok());
  std::vector<std::string> leftovers;
  for (const std::string& name : Names())
    if (name.rfind(".store.nv.", 0) == 0) leftovers.push_back(Path(name));
  ASSERT_EQ(leftovers.size(), 2u) << "two cut replacements, two temporary files";
  // A process that is long gone (beyond any process id) left one as well.
  const std::string dead = Path(".store.nv.99999999.Zz09Aa");
  Write(dead, "stale");
  leftovers.push_back(dead);

  const std::string live = "." + std::string("store.nv.") + std::to_string(::getppid()) + ".";
  const std::string kept[] = {
      live + "ABC123",               // a live process's, being written now
      ".store.nv.99999999.ABC12",    // five random characters
      ".store.nv.99999999.ABC1234",  // seven
      ".store.nv.99999999.AB-123",   // not the random alphabet
      ".store.nv.ABC123",            // no process id
      ".store.nv.9x9.ABC123",        // not a number
      "store.nv.99999999.ABC123",    // not hidden
      ".other.nv.99999999.ABC123",   // another file's
  };
  for (const std::string& name : kept) Write(Path(name), "someone's");
  Write(Path("victim"), "precious");
  fs::create_symlink(Path("victim"), Path(".store.nv.99999999.LINK01"));
  fs::create_directory(Path(".store.nv.99999999.DIR001"));

  // This process's own names stay unless asked for (it may be writing the file right now).
  std::vector<std::string> removed = RemoveStaleTemporaries(f);
  EXPECT_EQ(removed, std::vector<std::string>{dead});
  Write(dead, "stale");
  removed = RemoveStaleTemporaries(f, /*ownToo=*/true);
  std::sort(removed.begin(), removed.end());
  std::sort(leftovers.begin(), leftovers.end());
  EXPECT_EQ(removed, leftovers);
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(Path(name))) << name;
  EXPECT_TRUE(fs::is_symlink(Path(".store.nv.99999999.LINK01")));
  EXPECT_TRUE(fs::is_directory(Path(".store.nv.99999999.DIR001")));
  EXPECT_EQ(Read(Path("victim")), "precious");
  EXPECT_EQ(Read(f), "old");

  // Through a link to the store, the leftovers beside its target go.
  const std::string sub = Path("sub");
  fs::create_directory(sub);
  const std::string real = sub + "/real.nv";
  Write(real, "old");
  fs::create_symlink(real, Path("link.nv"));
  EXPECT_FALSE(WriteOutputFile(Path("link.nv"), "new", "nvram", [](ReplaceStep s) {
                 return s != ReplaceStep::TempSynced;
               }).ok());
  EXPECT_EQ(RemoveStaleTemporaries(Path("link.nv"), true).size(), 1u);
  EXPECT_EQ(std::distance(fs::directory_iterator(sub), fs::directory_iterator()), 1)
      << "only real.nv is left";
}

TEST_F(OutputTest, AnOutputFileReplacesTheOldFileOnlyWhenCommitted) {
  const std::string f = Path("t.jsonl");
  Write(f, "old trace");
  {
    OutputFile out;
    auto file = out.Open(f, "trace");
    ASSERT_TRUE(file.ok()) << file.error();
    std::fputs("half a new trace", *file);
    std::fflush(*file);
    // Until it is complete the new file has no name: a kill now leaves nothing behind.
    EXPECT_EQ(Names(), std::vector<std::string>{"t.jsonl"});
    // Dropped without Commit, as a boot that dies would.
  }
  EXPECT_EQ(Read(f), "old trace");
  EXPECT_EQ(Names(), std::vector<std::string>{"t.jsonl"});
  // A durable output is renamed over the old file; the others swap places with it, and the old
  // one goes: either way the folder holds the new file alone, with the old one's access rights.
  ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
  for (bool durable : {true, false}) {
    SCOPED_TRACE(durable ? "durable" : "not durable");
    OutputFile out(durable);
    auto file = out.Open(f, "trace");
    ASSERT_TRUE(file.ok()) << file.error();
    const std::string text = durable ? "new trace" : "newer trace";
    std::fputs(text.c_str(), *file);
    EXPECT_NE(Read(f), text);
    ASSERT_TRUE(out.Commit().ok());
    EXPECT_EQ(Read(f), text);
    EXPECT_EQ(Names(), std::vector<std::string>{"t.jsonl"});
    struct stat st;
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }
  // Without an old file there is nothing to swap with.
  OutputFile fresh(false);
  auto file = fresh.Open(Path("new.jsonl"), "trace");
  ASSERT_TRUE(file.ok()) << file.error();
  std::fputs("first", *file);
  ASSERT_TRUE(fresh.Commit().ok());
  EXPECT_EQ(Read(Path("new.jsonl")), "first");
}

TEST_F(OutputTest, AnOutputThatIsAlsoAnotherUseIsRefused) {
  const std::string f = Path("a.nv");
  Write(f, "x");
  fs::create_symlink(f, Path("alias"));
  fs::create_hard_link(f, Path("hard"));
  const std::string dot = dir_ + "/./a.nv";
  const struct {
    std::vector<FileUse> uses;
    bool ok;
  } kCases[] = {
      {{{f, "--nvram", true}, {f, "--timeline", true}}, false},
      {{{f, "--board", false}, {dot, "--trace", true}}, false},
      {{{f, "--nvram", true}, {Path("alias"), "--trace", true}}, false},
      {{{Path("hard"), "--board", false}, {f, "--trace", true}}, false},
      {{{f, "--board", false}, {Path("alias"), "--fv", false}}, true},  // two inputs may share
      {{{f, "--nvram", true}, {Path("new.jsonl"), "--trace", true}}, true},
  };
  for (const auto& c : kCases) {
    auto r = CheckDistinctFiles(c.uses);
    EXPECT_EQ(r.ok(), c.ok) << c.uses[0].role << " " << c.uses[1].role << ": " << r.error();
    if (!r.ok()) {
      EXPECT_NE(r.error().find(c.uses[1].role), std::string::npos) << r.error();
    }
  }
}

TEST_F(OutputTest, OutputsThatCannotBeWrittenAreRefusedBeforehand) {
  Write(Path("ro"), "x");
  ASSERT_EQ(::chmod(Path("ro").c_str(), 0444), 0);
  Write(Path("linked"), "x");
  fs::create_hard_link(Path("linked"), Path("linked2"));
  fs::create_directory(Path("sub"));
  const struct {
    std::string path;
    const char* says;  // nullptr: accepted
  } kCases[] = {
      {Path("sub"), "is a folder"}, {Path("missing/out.jsonl"), "does not exist"},
      {Path("ro"), "read-only"},    {Path("linked"), "hard links"},
      {"/dev/null", nullptr},       {Path("fresh.jsonl"), nullptr},
  };
  for (const auto& c : kCases) {
    auto r = CheckWritableOutput(c.path, "--trace");
    if (c.says == nullptr) {
      EXPECT_TRUE(r.ok()) << c.path << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_NE(r.error().find(c.says), std::string::npos) << r.error();
      EXPECT_NE(r.error().find(c.path), std::string::npos) << r.error();
    }
  }
}

// Inside a folder a command fills, a link planted at an output's name is replaced, never written
// through.
TEST_F(OutputTest, AReplacedLinkIsNotFollowed) {
  Write(Path("victim"), "precious");
  fs::create_symlink(Path("victim"), Path("console.txt"));
  ASSERT_TRUE(WriteOutputFile(Path("console.txt"), "lines", "console", {}, LinkRule::Replace).ok());
  EXPECT_FALSE(fs::is_symlink(Path("console.txt")));
  EXPECT_EQ(Read(Path("console.txt")), "lines");
  EXPECT_EQ(Read(Path("victim")), "precious");
}

// The build folder holds the inputs of every run: an output there is refused unless it is the
// build's own product, and so is a folder of outputs.
TEST_F(OutputTest, OutputsInTheBuildFolderAreRefused) {
  const std::string build = Path("build");
  fs::create_directories(build + "/fw");
  Write(build + "/fw/x.efi", "image");
  fs::create_directory_symlink(build + "/fw", Path("alias"));
  const struct {
    FileUse use;
    bool ok;
  } kCases[] = {
      {{build + "/fw/x.efi", "--trace", true}, false},
      {{build + "/new.jsonl", "--trace", true}, false},
      {{Path("alias") + "/x.efi", "--timeline", true}, false},
      {{build + "/../build/fw/x.efi", "--out", true}, false},
      {{build + "/fw/x.efi", "--fv", false}, true},  // reading it is what it is for
      {{build + "/fw/x.efi", "--out", true, /*product=*/true}, true},
      {{Path("t.jsonl"), "--trace", true}, true},
  };
  for (const auto& c : kCases) {
    auto r = CheckOutputs({c.use}, build);
    EXPECT_EQ(r.ok(), c.ok) << c.use.path << ": " << r.error();
    if (!r.ok()) {
      EXPECT_NE(r.error().find(c.use.role + " '" + c.use.path + "'"), std::string::npos) << r.error();
    }
  }
  EXPECT_FALSE(CheckOutputFolder(build + "/keep", "--keep", build).ok());
  EXPECT_TRUE(CheckOutputFolder(Path("keep"), "--keep", build).ok());
  EXPECT_FALSE(CheckOutputFolder(Path("missing/keep"), "--keep", build).ok());
}

}  // namespace
}  // namespace corvanix
