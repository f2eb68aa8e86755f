// Runs ended from outside. SIGINT, SIGTERM and SIGHUP end a boot with exit 128 + the signal, the
// 32-bit helper gone with it, nothing left in the temporary folder and its outputs as they were.
// SIGKILL, which no program can catch, at any moment of a boot on either engine with a trace, a
// timeline and an NV store: no process is left, the temporary folder holds nothing, and each
// output is the old file or the new one whole. The one name a kill can leave in an output folder
// (a finished file in the instant before it is renamed into place) names the killed process, and
// the next run that writes that output removes it.
// A fault of module code on the native engine (host code: the run cannot go on) ends the run with
// one line naming the signal, the address and the module, from whichever half it happened in.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CliKill.h"

namespace {

namespace fs = std::filesystem;

class CliKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "corvanix-kill-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    dir_ = t;
    fs::create_directory(Tmp());
    fs::create_directory(Out());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Tmp() const { return dir_ + "/tmp"; }
  std::string Out() const { return dir_ + "/out"; }
  std::string Output(const std::string& name) const { return Out() + "/" + name; }
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir_;
};

// The boot's outputs, in the output folder.
const char* const kOutputs[] = {"store.nv", "t.jsonl", "tl.json"};

std::vector<std::string> BootArgs(const std::string& engine, const std::string& out) {
  return {"boot",       "--engine",       engine,    "--trace",        out + "/t.jsonl",
          "--timeline", out + "/tl.json", "--nvram", out + "/store.nv"};
}

// Whether `name` is the temporary name a kill of one of `killed` may leave beside an output:
// ".OUTPUT.PID.XXXXXX".
bool LeftBesideOutput(const std::string& name, const std::set<pid_t>& killed) {
  for (const char* output : kOutputs)
    for (pid_t pid : killed) {
      const std::string prefix = "." + std::string(output) + "." + std::to_string(pid) + ".";
      if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) return true;
    }
  return false;
}

TEST_F(CliKillTest, EndingSignalsEndTheHelperAndLeaveTheOutputsAsTheyWere) {
  KilledRuns runs(Tmp());
  for (const char* engine : {"native", "image"}) {
    ASSERT_EQ(KilledRuns::Wait(runs.Start(BootArgs(engine, Out()))), 0) << engine;
    const std::string store = Slurp(Output("store.nv"));
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::string(engine) + " " + strsignal(sig));
      std::ofstream(Output("t.jsonl")) << "old trace";
      std::ofstream(Output("tl.json")) << "old timeline";
      // A hang in PEI (the native engine runs it in the helper), far longer than the test waits.
      std::vector<std::string> args = BootArgs(engine, Out());
      for (const char* set :
           {"ec.status=stuck:0x00", "watchdog.accesses=1000000000", "watchdog.time_us=1000000000"}) {
        args.push_back("--set");
        args.push_back(set);
      }
      const pid_t pid = runs.Start(args);
      ASSERT_GT(pid, 0);
      // Well into the hang: a tenth of a second of CPU time, the helper's included.
      while (KilledRuns::TreeCpuTime(pid) < std::chrono::milliseconds(100) && ::kill(pid, 0) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (std::string(engine) == "native") {
        const std::string running = Joined(runs.Survivors(std::chrono::milliseconds(0)));
        ASSERT_NE(running.find("corvanix-pei32"), std::string::npos)
            << "the helper is not running: " << running;
      }
      ASSERT_EQ(::kill(pid, sig), 0);
      const int status = KilledRuns::Wait(pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig)
          << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                  : "exit " + std::to_string(WEXITSTATUS(status)));
      EXPECT_EQ(Joined(runs.Survivors()), "(nothing)");
      EXPECT_EQ(Joined(NamesIn(Tmp())), "(nothing)");
      EXPECT_EQ(Joined(NamesIn(Out())), "store.nv, t.jsonl, tl.json");
      EXPECT_EQ(Slurp(Output("t.jsonl")), "old trace");
      EXPECT_EQ(Slurp(Output("tl.json")), "old timeline");
      EXPECT_EQ(Slurp(Output("store.nv")), store);
    }
  }
}

// The number of kills per engine: CORVANIX_KILLS sets another (a long probe), else 25.
int Kills() {
  const char* n = std::getenv("CORVANIX_KILLS");
  return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 25;
}

TEST_F(CliKillTest, SigkillAtAnyMomentOfABootLeavesNothingBehind) {
  KilledRuns runs(Tmp());
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("random seed " + std::to_string(seed));
  std::mt19937 random(seed);
  for (const char* engine : {"native", "image"}) {
    SCOPED_TRACE(engine);
    const std::vector<std::string> args = BootArgs(engine, Out());
    // How long a run takes: the fastest of three (the first one also fills the caches).
    auto runTime = std::chrono::microseconds::max();
    for (int i = 0; i < 3; ++i) {
      auto start = std::chrono::steady_clock::now();
      ASSERT_EQ(KilledRuns::Wait(runs.Start(args)), 0);
      runTime = std::min(runTime, std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::steady_clock::now() - start));
    }
    std::uniform_int_distribution<int64_t> moment(0, runTime.count() * 6 / 5);
    int killed = 0;
    std::set<pid_t> killedPids;  // a kill may leave a name; the next run that gets far enough removes it
    std::set<std::string> leftBeside;
    for (int i = 0; i < Kills(); ++i) {
      const int64_t at = moment(random);
      const pid_t pid = runs.Start(args);
      ASSERT_GT(pid, 0);
      std::this_thread::sleep_for(std::chrono::microseconds(at));
      ::kill(pid, SIGKILL);
      const int status = KilledRuns::Wait(pid);
      killed += WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      killedPids.insert(pid);
      const std::string when = "kill " + std::to_string(i) + " at " + std::to_string(at) + " us";
      ASSERT_EQ(Joined(runs.Survivors()), "(nothing)") << when;
      ASSERT_EQ(Joined(NamesIn(Tmp())), "(nothing)") << when;
      for (const std::string& name : NamesIn(Out())) {
        const bool output = name == "store.nv" || name == "t.jsonl" || name == "tl.json";
        ASSERT_TRUE(output || LeftBesideOutput(name, killedPids)) << when << ": " << name;
        if (!output) leftBeside.insert(name);
      }
      // Whole files only: the trace ends with its end record, the timeline is one JSON value.
      const std::string trace = Slurp(Output("t.jsonl"));
      ASSERT_NE(trace.rfind("{\"seq\""), std::string::npos) << when;
      EXPECT_NE(trace.find("\"kind\":\"end\"", trace.rfind("{\"seq\"")), std::string::npos) << when;
      const std::string timeline = Slurp(Output("tl.json"));
      EXPECT_FALSE(nlohmann::json::parse(timeline, nullptr, false).is_discarded()) << when;
    }
    EXPECT_GT(killed, 0) << "no run was killed before it ended";
    // The next run takes the store and removes what a kill left beside an output.
    ASSERT_EQ(KilledRuns::Wait(runs.Start(args)), 0);
    EXPECT_EQ(Joined(NamesIn(Out())), "store.nv, t.jsonl, tl.json")
        << leftBeside.size() << " names were left beside";
    EXPECT_EQ(Joined(NamesIn(Tmp())), "(nothing)");
    // The figures of a long probe (scripts/kill-probe adds them up).
    std::printf("kills %s: %d runs, %d ended by the kill, %zu names left beside an output and removed\n",
                engine, Kills(), killed, leftBeside.size());
  }
}

// A program the run starts for itself (genhtml, under coverage) goes with the run: SIGTERM ends
// it and the run exits 128 + 15; SIGKILL of the run, which it cannot catch, takes it too.
TEST_F(CliKillTest, AProgramTheRunStartedGoesWithIt) {
  fs::create_directory(dir_ + "/bin");
  const std::string genhtml = dir_ + "/bin/genhtml";
  std::ofstream(genhtml) << "#!/bin/sh\nexec sleep 600\n";
  fs::permissions(genhtml, fs::perms::owner_all);
  KilledRuns runs(Tmp(), dir_ + "/bin");
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    const pid_t pid = runs.Start({"coverage", "--out", Out() + "/cov"});
    ASSERT_GT(pid, 0);
    bool started = false;
    for (int i = 0; i < 500 && !started; ++i) {
      for (const std::string& p : runs.Survivors(std::chrono::milliseconds(0)))
        started = started || p.find(" sleep") != std::string::npos;
      if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(started) << "genhtml never ran";
    ASSERT_EQ(::kill(pid, sig), 0);
    const int status = KilledRuns::Wait(pid);
    if (sig == SIGTERM) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
    }
    EXPECT_EQ(Joined(runs.Survivors()), "(nothing)");
    EXPECT_EQ(Joined(NamesIn(Tmp())), "(nothing)");
  }
}

// A module that writes through a wild pointer, standing in for one of the build's modules in a
// build folder of links to the real one: in DXE the run dies by SIGSEGV, in PEI the 32-bit helper
// does and the run ends with exit 1 naming the signal. Both say which module faulted and where,
// and leave nothing in the temporary folder.
TEST_F(CliKillTest, AFaultOfNativeModuleCodeIsReportedNamingTheModule) {
  const fs::path build = CORVANIX_BUILD_DIR, fake = dir_ + "/build";
  fs::create_directories(fake / "host32" / "bin");
  for (const auto& e : fs::directory_iterator(build)) {
    const std::string name = e.path().filename().string();
    if (name != "modules" && name != "host32") fs::create_directory_symlink(e.path(), fake / name);
  }
  fs::create_symlink(build / "host32" / "bin" / "corvanix-pei32", fake / "host32" / "bin" / "corvanix-pei32");
  for (const char* folder : {"modules", "host32/modules"}) {
    fs::create_directories(fake / folder);
    for (const auto& e : fs::directory_iterator(build / folder))
      fs::create_symlink(e.path(), fake / folder / e.path().filename());
  }
  struct Case {
    const char* module;
    const char* object;    // where the build keeps it
    const char* faulting;  // the stand-in
    const char* program;   // the program whose line names the fault
  };
  const Case cases[] = {
      {"BoardIdDxe", "modules/BoardIdDxe.so", "FaultingModule64.so", "corvanix"},
      {"SioEcPei", "host32/modules/SioEcPei.so", "FaultingModule32.so", "corvanix-pei32"},
  };
  // A run that dies by a fault writes no core file wherever the test runs.
  const struct rlimit noCore = {0, 0};
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &noCore), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    fs::remove(fake / c.object);
    fs::copy_file(fs::path(CORVANIX_FAULTING_MODULE_DIR) / c.faulting, fake / c.object);
    KilledRuns runs(Tmp());
    runs.SetEnv("CORVANIX_BUILD_DIR=" + fake.string());
    // Under the address sanitizer its own handler would take the signal handed back, report and
    // exit 1; the run is checked as it ends without one.
    const char* asan = std::getenv("ASAN_OPTIONS");
    runs.SetEnv(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0");
    const std::string err = dir_ + "/err.txt", trace = Output("t.jsonl");
    const pid_t pid = runs.Start({"boot", "--engine", "native", "--trace", trace}, err);
    ASSERT_GT(pid, 0);
    const int status = KilledRuns::Wait(pid);
    const std::string said = Slurp(err);
    EXPECT_NE(
        said.find(std::string(c.program) + ": SIGSEGV (bad memory access) at address 0x10 while module " +
                  c.module + " ran on the native engine"),
        std::string::npos)
        << said;
    EXPECT_NE(said.find("`--engine image` diagnoses faults of module code"), std::string::npos) << said;
    if (std::string(c.program) == "corvanix") {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
      EXPECT_FALSE(fs::exists(trace)) << "the trace is written only by a run that ends";
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
      EXPECT_NE(said.find("corvanix: the 32-bit PEI helper died by signal 11 (SIGSEGV)"), std::string::npos)
          << said;
      std::string last, line;
      std::ifstream in(trace);
      while (std::getline(in, line)) last = line;
      EXPECT_NE(last.find("\"kind\":\"end\",\"result\":\"fault\""), std::string::npos) << last;
    }
    EXPECT_EQ(Joined(runs.Survivors()), "(nothing)");
    EXPECT_EQ(Joined(NamesIn(Tmp())), "(nothing)");
    fs::remove(fake / c.object);
    fs::create_symlink(build / c.object, fake / c.object);
  }
}

}  // namespace
