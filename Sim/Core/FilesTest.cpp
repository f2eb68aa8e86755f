#include "Core/Files.h"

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

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "corvanix-files-XXXXXX").string();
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

TEST_F(FilesTest, ReplaceKeepsTheModeAndLeavesNoTemporaryFile) {
  const std::string f = Path("store.nv");
  Write(f, "old");
  ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
  ASSERT_TRUE(ReplaceFile(f, "new", "nvram").ok());
  EXPECT_EQ(Read(f), "new");
  struct stat st;
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Names(), std::vector<std::string>{"store.nv"});
}

TEST_F(FilesTest, ReplaceUpdatesASymlinkedFileAtItsTargetAndKeepsTheLink) {
  const std::string target = Path("real.nv"), link = Path("link.nv");
  Write(target, "old");
  fs::create_symlink(target, link);
  ASSERT_TRUE(ReplaceFile(link, "new", "nvram").ok());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Read(target), "new");
}

TEST_F(FilesTest, ALinkPlantedAtTheOldTemporaryNameIsNeverFollowed) {
  const std::string f = Path("store.nv"), victim = Path("victim");
  Write(f, "old");
  Write(victim, "precious");
  fs::create_symlink(victim, f + ".tmp");
  ASSERT_TRUE(ReplaceFile(f, "new", "nvram").ok());
  EXPECT_EQ(Read(victim), "precious");
  EXPECT_EQ(Read(f), "new");
}

// A power loss at each step leaves the old file or the new one, never a mix, and only the
// temporary file (hidden, unique) behind.
TEST_F(FilesTest, ACutAtAnyStepLeavesTheOldOrTheNewFile) {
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
    auto r = ReplaceFile(f, "new", "nvram", [&](ReplaceStep s) { return s != c.step; });
    EXPECT_FALSE(r.ok()) << static_cast<int>(c.step);
    EXPECT_EQ(Read(f), c.expected) << "cut after step " << static_cast<int>(c.step);
  }
}

// What a cut replacement leaves (a real one, made by a cut ReplaceFile) goes; every other name
// beside it stays, also one that only looks like a leftover of another file, a link and a folder.
TEST_F(FilesTest, LeftoversOfACutReplacementAreRemovedAndNothingElse) {
  const std::string f = Path("store.nv");
  Write(f, "old");
  EXPECT_FALSE(
      ReplaceFile(f, "new", "nvram", [](ReplaceStep s) { return s != ReplaceStep::TempWritten; }).ok());
  EXPECT_FALSE(
      ReplaceFile(f, "new", "nvram", [](ReplaceStep s) { return s != ReplaceStep::TempCreated; }).ok());
  std::vector<std::string> leftovers;
  for (const std::string& name : Names())
    if (name.rfind(".store.nv.", 0) == 0) leftovers.push_back(Path(name));
  ASSERT_EQ(leftovers.size(), 2u) << "two cut replacements, two temporary files";

  const std::string kept[] = {
      ".store.nv.ABC12",    // five characters
      ".store.nv.ABC1234",  // seven
      ".store.nv.AB-123",   // not mkstemp's alphabet
      "store.nv.ABC123",    // not hidden
      ".other.nv.ABC123",   // another file's
      ".store.nvABC123",    // no dot before the random part
  };
  for (const std::string& name : kept) Write(Path(name), "someone's");
  Write(Path("victim"), "precious");
  fs::create_symlink(Path("victim"), Path(".store.nv.LINK01"));
  fs::create_directory(Path(".store.nv.DIR001"));

  std::vector<std::string> removed = RemoveReplaceLeftovers(f);
  std::sort(removed.begin(), removed.end());
  std::sort(leftovers.begin(), leftovers.end());
  EXPECT_EQ(removed, leftovers);
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(Path(name))) << name;
  EXPECT_TRUE(fs::is_symlink(Path(".store.nv.LINK01")));
  EXPECT_TRUE(fs::is_directory(Path(".store.nv.DIR001")));
  EXPECT_EQ(Read(Path("victim")), "precious");
  EXPECT_EQ(Read(f), "old");

  // Through a link to the store, the leftovers beside its target go.
  const std::string sub = Path("sub");
  fs::create_directory(sub);
  const std::string real = sub + "/real.nv";
  Write(real, "old");
  fs::create_symlink(real, Path("link.nv"));
  EXPECT_FALSE(ReplaceFile(Path("link.nv"), "new", "nvram", [](ReplaceStep s) {
                 return s != ReplaceStep::TempSynced;
               }).ok());
  EXPECT_EQ(RemoveReplaceLeftovers(Path("link.nv")).size(), 1u);
  EXPECT_EQ(std::distance(fs::directory_iterator(sub), fs::directory_iterator()), 1)
      << "only real.nv is left";
}

TEST_F(FilesTest, APendingOutputReplacesTheOldFileOnlyWhenCommitted) {
  const std::string f = Path("t.jsonl");
  Write(f, "old trace");
  {
    PendingOutput out;
    auto file = out.Open(f, "trace");
    ASSERT_TRUE(file.ok()) << file.error();
    std::fputs("half a new trace", *file);
    // Dropped without Commit, as a boot that dies would.
  }
  EXPECT_EQ(Read(f), "old trace");
  EXPECT_EQ(Names(), std::vector<std::string>{"t.jsonl"});
  // A durable output is renamed over the old file; the others swap places with it, and the old
  // one goes: either way the folder holds the new file alone, with the old one's access rights.
  ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
  for (bool durable : {true, false}) {
    SCOPED_TRACE(durable ? "durable" : "not durable");
    PendingOutput out(durable);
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
  PendingOutput fresh(false);
  auto file = fresh.Open(Path("new.jsonl"), "trace");
  ASSERT_TRUE(file.ok()) << file.error();
  std::fputs("first", *file);
  ASSERT_TRUE(fresh.Commit().ok());
  EXPECT_EQ(Read(Path("new.jsonl")), "first");
}

TEST_F(FilesTest, AnOutputThatIsAlsoAnotherUseIsRefused) {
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

TEST_F(FilesTest, OutputsThatCannotBeWrittenAreRefusedBeforehand) {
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

TEST_F(FilesTest, BoundedReadsRefuseDevicesFoldersAndLongFiles) {
  Write(Path("big"), std::string(100, 'x'));
  EXPECT_NE(ReadFileBounded("/dev/zero", "trace", 1000).error().find("not a regular file"),
            std::string::npos);
  EXPECT_NE(ReadFileBounded(dir_, "trace", 1000).error().find("is a folder"), std::string::npos);
  EXPECT_NE(ReadFileBounded(Path("big"), "trace", 99).error().find("100 bytes"), std::string::npos);
  auto whole = ReadFileBounded(Path("big"), "trace", 100);
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(whole->size(), 100u);
}

TEST_F(FilesTest, AFolderLockKeepsOthersOutUntilItEnds) {
  auto tryLock = [&] {
    int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    bool got = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return got;
  };
  {
    FolderLock lock(Path("store.nv"));
    ASSERT_TRUE(lock.held());
    EXPECT_FALSE(tryLock());
  }
  EXPECT_TRUE(tryLock());
}

}  // namespace
}  // namespace corvanix
