// Power lost while the NV store is written: the write cut short after each of its steps, and the
// corvanix process killed with SIGKILL at random moments of runs that change the store. Every
// token afterwards holds its old or its new value (the whole store is one or the other, never a
// mix), and the next boot accepts the store.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Engine/Boot.h"
#include "Engine/ImageEngine.h"
#include "Outside/TokenStore.h"

extern char** environ;

namespace corvanix {
namespace {

namespace fs = std::filesystem;

class PowerLoss : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "corvanix-powerloss-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    dir_ = t;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

// A boot on `engine` over the NV file; the one line of how it ended.
BootResult BootOver(EngineKind engine, const std::string& nvram) {
  RegisterImageEngineFactories();
  BootRequest r;
  r.engine = engine;
  r.nvram = nvram;
  return RunBoot(r);
}

// The old state and a new one that differs in a token of every kind the file keeps: a token that
// lives in "Setup" (1144), one that becomes unset (1042), a platform record (1113) and a
// manufacturing record (1280).
struct States {
  TokenStore::Values before, after;
};
States TwoStates() {
  TokenStore store(Settings{});
  store.Set(TokenSpace::Platform, 1144, {0x07});
  store.Set(TokenSpace::Mfg, 1280, {0x01, 0x12, 0, 0, 0x34, 0, 0});
  States s;
  s.before = store.Current();
  store.Set(TokenSpace::Platform, 1144, {0x01});
  store.Set(TokenSpace::Platform, 1113, {0x01});
  store.Set(TokenSpace::Mfg, 1280, {0x02, 0x12, 0x56, 0, 0x34, 0x78, 0});
  s.after = store.Current();
  s.after.unset.insert(1042);
  return s;
}

TEST_F(PowerLoss, AWriteCutAfterAnyStepLeavesTheOldOrTheNewStoreAndTheNextBootTakesIt) {
  const States s = TwoStates();
  ASSERT_NE(s.before, s.after);
  const struct {
    ReplaceStep step;
    const char* name;
    bool renamed;
    bool leftover;  // the new file has a name of its own only once it is complete
  } kCuts[] = {
      {ReplaceStep::TempCreated, "temporary file created, nothing written", false, false},
      {ReplaceStep::TempWritten, "temporary file written, not synced", false, false},
      {ReplaceStep::TempSynced, "temporary file synced and named, not renamed", false, true},
      {ReplaceStep::Renamed, "renamed, folder not synced", true, false},
      {ReplaceStep::FolderSynced, "folder synced", true, false},
  };
  for (const auto& cut : kCuts) {
    SCOPED_TRACE(std::string("cut after: ") + cut.name);
    const std::string nv = Path(std::string("store-") + std::to_string(static_cast<int>(cut.step)) + ".nv");
    TokenStore writer(s.before);
    ASSERT_TRUE(writer.Save(nv).ok());
    writer.Adopt(s.after);
    auto saved = writer.Save(nv, [&](ReplaceStep step) { return step != cut.step; });
    EXPECT_FALSE(saved.ok()) << "a cut write is not reported as saved";

    TokenStore reader(Settings{});
    auto loaded = reader.Load(nv);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_TRUE(reader.Current() == (cut.renamed ? s.after : s.before))
        << "the store after the cut is neither the whole old nor the whole new state";

    // What a crash leaves behind (the temporary file) does not stop the next boots, and the first
    // of them removes it.
    const std::string temporary = "." + fs::path(nv).filename().string() + ".";
    auto leftovers = [&] {
      size_t n = 0;
      for (const auto& e : fs::directory_iterator(dir_))
        n += e.path().filename().string().rfind(temporary, 0) == 0;
      return n;
    };
    EXPECT_EQ(leftovers(), cut.leftover ? 1u : 0u) << "the temporary file a cut before the rename leaves";
    for (EngineKind engine : {EngineKind::Native, EngineKind::Image}) {
      BootResult b = BootOver(engine, nv);
      EXPECT_EQ(b.exitCode, 0) << EngineName(engine) << ": " << b.outcome;
      EXPECT_EQ(leftovers(), 0u) << EngineName(engine) << ": the boot left the temporary file";
    }
  }
}

// Runs `corvanix ARGS...` and kills it with SIGKILL after `delay` (or lets it finish when the
// delay is negative). True when it was killed before it ended.
bool RunAndKill(const std::vector<std::string>& args, std::chrono::microseconds delay) {
  const std::string program = std::string(CORVANIX_BUILD_DIR) + "/bin/corvanix";
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  if (delay.count() >= 0) {
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// The count byte of the event record in the NV file (LogEvent adds one per call); -1 when the
// file is refused or has no record.
int EventCount(const std::string& nv, std::string* why) {
  TokenStore store(Settings{});
  auto loaded = store.Load(nv);
  if (!loaded.ok()) {
    *why = loaded.error();
    return -1;
  }
  TokenRead r = store.Get(TokenSpace::Mfg, 1280, 7);
  return r.status == TokenStatus::Ok && !r.value.empty() ? r.value[0] : -1;
}

// Each run logs one manufacturing event, so the count in the store goes up by one per finished
// run. Killed at a random moment, a run leaves the count it found or one more, never a damaged file.
TEST_F(PowerLoss, KillingTheProcessAtRandomMomentsNeverDamagesTheStore) {
  // The runs' temporary folder, which a kill must leave as it found it.
  const std::string tmp = Path("tmp");
  fs::create_directory(tmp);
  struct TemporaryFolderFor {
    std::optional<std::string> was;
    explicit TemporaryFolderFor(const std::string& dir) {
      if (const char* t = std::getenv("TMPDIR")) was = t;
      ::setenv("TMPDIR", dir.c_str(), 1);
    }
    ~TemporaryFolderFor() { was ? ::setenv("TMPDIR", was->c_str(), 1) : ::unsetenv("TMPDIR"); }
  } runsIn(tmp);
  for (EngineKind engine : {EngineKind::Native, EngineKind::Image}) {
    SCOPED_TRACE(EngineName(engine));
    const std::string nv = Path(std::string("killed-") + EngineName(engine) + ".nv");
    const std::vector<std::string> args = {
        "call",     "MFG_MODE_PPI.LogEvent", "0x12",    "0x34", "--phase", "pei",
        "--engine", EngineName(engine),      "--nvram", nv};
    // One run to the end, to know how long a run takes.
    auto start = std::chrono::steady_clock::now();
    ASSERT_FALSE(RunAndKill(args, std::chrono::microseconds(-1)));
    const auto runTime =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    std::string why;
    int count = EventCount(nv, &why);
    ASSERT_EQ(count, 1) << why;

    std::mt19937 random(17);  // the same moments on every run of the test
    std::uniform_int_distribution<int64_t> moment(0, runTime.count() * 6 / 5);
    int killed = 0;
    for (int i = 0; i < 10; ++i) {
      killed += RunAndKill(args, std::chrono::microseconds(moment(random)));
      int now = EventCount(nv, &why);
      ASSERT_GE(now, 0) << "kill " << i << ": the store is refused: " << why;
      EXPECT_TRUE(now == count || now == count + 1)
          << "kill " << i << ": count " << count << " became " << now;
      count = now;
      EXPECT_TRUE(fs::is_empty(tmp)) << "kill " << i << ": " << fs::directory_iterator(tmp)->path();
    }
    EXPECT_GT(killed, 0) << "no run was killed before it ended";
    BootResult b = BootOver(engine, nv);
    EXPECT_EQ(b.exitCode, 0) << "the boot after the kills: " << b.outcome;
  }
}

}  // namespace
}  // namespace corvanix
