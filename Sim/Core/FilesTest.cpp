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
