// corvanix fuzz: libFuzzer drives boots of the real images on warm engines. Each input is decoded
// into board inputs (Campaign/FuzzInput.h); the feedback is the basic blocks the emulator ran,
// hashed as edges into libFuzzer's extra counters (the host program's own code is not
// instrumented and gives none). A finding is written as a --board file that `corvanix boot
// --board F` replays with the same diagnosis.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "BootOptions.h"
#include "Campaign/FuzzInput.h"
#include "Campaign/SweepRun.h"
#include "Command.h"
#include "Core/Output.h"
#include "Engine/ImageEngine.h"
#include "Engine/ModuleCatalog.h"
#include "Image/ImageMachine.h"

extern "C" int LLVMFuzzerRunDriver(int* argc, char*** argv,
                                   int (*callback)(const uint8_t* data, size_t size));
// Present when the program runs under a sanitizer: called when it reports an error and dies.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace {

// Edges between basic blocks, hashed into this many counters. libFuzzer finds the section by
// its name and clears it before each input.
constexpr size_t kCounters = 1 << 16;
__attribute__((used, section("__libfuzzer_extra_counters"))) uint8_t gCounters[kCounters];

uint64_t gPreviousBlock = 0;

void OnBlock(uint64_t address) {
  const uint64_t h = (address ^ (address >> 13)) * 0x9E3779B97F4A7C15ull >> 48;
  uint8_t& c = gCounters[(h ^ gPreviousBlock) & (kCounters - 1)];
  if (c != 0xFF) ++c;
  gPreviousBlock = h >> 1;
}

// The scenario paths, as seeds: each a mode and its settings.
struct Seed {
  const char* name;
  const char* mode;
  std::vector<std::string> settings;
};
const Seed kSeeds[] = {
    {"normal-boot", "full", {}},
    {"s3-resume", "s3", {}},
    {"recovery", "recovery", {}},
    {"power-event", "full", {"ec.regs.13=0x04"}},
    {"lan-wake", "full", {"ec.regs.13=0x04", "tokens.platform.1144=07"}},
    {"stuck-ec", "full", {"ec.status=stuck:0x00"}},
    {"ec-route-absent", "full", {"outside.ec_register_protocol=absent"}},
    {"token-registry-absent", "full", {"outside.token_registry=absent"}},
    {"token-store-late", "full", {"outside.token_store=late"}},
    {"pool-fails-once", "full", {"dxe.fail.AllocatePool=0x8000000000000009@1"}},
    {"straps-5", "full", {"straps=5"}},
    {"mfg-flags", "full", {"tokens.mfg.1281=41000080"}},
};

struct FuzzState {
  std::string out;
  uint64_t boots = 0;
  std::map<std::string, std::string> findings;  // key -> board file
  std::map<std::string, int> unconfirmed;       // key -> candidates the default bound cleared
  size_t written = 0;                           // finding files
  std::vector<uint8_t> everHit = std::vector<uint8_t>(kCounters, 0);
  std::chrono::steady_clock::time_point start;
  const corvanix::FuzzCase* current = nullptr;
  bool stuckEcIsAFinding = false;  // the test-only switch below
};
FuzzState* gState = nullptr;

// TEST ONLY, never for a real campaign: CORVANIX_TEST_ONLY_STUCK_EC_IS_A_FINDING=1 in the
// environment makes a stuck EC status no longer ask for its hang. The scenario seed `stuck-ec`
// then is a finding of a known kind, and a test can follow a finding from the fuzzer to its
// replay with `boot --board`. The boot and the board file written are the real ones; only the
// judgement of that one setting changes, and the run says so when it starts.
constexpr const char* kStuckEcIsAFindingSwitch = "CORVANIX_TEST_ONLY_STUCK_EC_IS_A_FINDING";

corvanix::FuzzVerdict Judge(const corvanix::FuzzCase& c, const nlohmann::ordered_json& result) {
  if (!gState->stuckEcIsAFinding) return corvanix::JudgeFuzzBoot(c, result);
  corvanix::FuzzCase judged = c;
  judged.board.erase("ec.status");
  return corvanix::JudgeFuzzBoot(judged, result);
}

std::string BoardText(const corvanix::FuzzCase& c) { return c.board.dump(2) + "\n"; }

std::string ReplayLine(const std::string& file, const std::string& mode) {
  return "corvanix boot --board " + file + (mode == "full" ? "" : " --mode " + mode);
}

// A sanitizer report ends the process: the board of the input that caused it is kept first.
void KeepBoardOnDeath() {
  if (gState == nullptr || gState->current == nullptr) return;
  const std::string path = gState->out + "/sanitizer-board.json";
  if (std::FILE* f = std::fopen(path.c_str(), "w")) {
    std::fputs(BoardText(*gState->current).c_str(), f);
    std::fclose(f);
    std::fprintf(stderr, "corvanix fuzz: the board of the input is in %s (mode %s)\n", path.c_str(),
                 gState->current->mode.c_str());
  }
}

nlohmann::ordered_json BootCase(const corvanix::FuzzCase& c) {
  corvanix::SweepBoot boot{c.mode, 1, {}};
  for (auto it = c.board.begin(); it != c.board.end(); ++it) {
    boot.sets.push_back(it.key() + "=" + it.value().get<std::string>());
  }
  auto batch = corvanix::SweepBatchBoot(boot, corvanix::EngineKind::Image, "", false, false);
  return batch.ok() ? corvanix::RunBatchBoot(*batch) : corvanix::RefusedBatchBoot(batch.error());
}

// Candidates of one kind that the default watchdog bound showed to be no finding: after a few,
// that kind is not booted again.
constexpr int kMaxUnconfirmed = 3;

int OneInput(const uint8_t* data, size_t size) {
  FuzzState& s = *gState;
  const corvanix::FuzzCase c = corvanix::DecodeFuzzInput({data, size});
  s.current = &c;
  gPreviousBlock = 0;
  const nlohmann::ordered_json result = BootCase(c);
  ++s.boots;
  for (size_t i = 0; i < kCounters; ++i) s.everHit[i] |= gCounters[i] != 0;
  const corvanix::FuzzVerdict v = Judge(c, result);
  if (v.finding && !s.findings.count(v.key) && s.unconfirmed[v.key] < kMaxUnconfirmed) {
    // The finding is the boot at the default watchdog bound: its board replays it as it is.
    corvanix::FuzzCase confirm = c;
    confirm.board.erase("watchdog.accesses");
    const corvanix::FuzzVerdict cv = Judge(confirm, BootCase(confirm));
    if (!cv.finding) {
      ++s.unconfirmed[v.key];
    } else if (!s.findings.count(cv.key)) {
      const std::string stem = s.out + "/finding-" + std::to_string(++s.written);
      const std::string board = stem + ".json";
      s.findings[cv.key] = board;
      s.findings.emplace(v.key, board);
      auto written = corvanix::WriteOutputFile(board, BoardText(confirm), "finding '" + board + "'");
      const std::string note = cv.diagnosis + "\nreplay: " + ReplayLine(board, c.mode) + "\n";
      auto noted = corvanix::WriteOutputFile(stem + ".txt", note, "finding note");
      std::fprintf(stderr, "corvanix fuzz: FINDING %s\n    replay: %s%s\n", cv.diagnosis.c_str(),
                   ReplayLine(board, c.mode).c_str(),
                   written.ok() && noted.ok() ? "" : " (could not be written)");
    }
  }
  s.current = nullptr;
  return 0;
}

// libFuzzer ends the process itself when its time is up; this prints the figures then, and makes
// the exit status 1 when there were findings.
void AtExit() {
  if (gState == nullptr) return;
  corvanix::ImageMachine::ObserveBlocks(nullptr);
  const FuzzState& s = *gState;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - s.start).count();
  size_t hit = 0;
  for (uint8_t b : s.everHit) hit += b;
  std::fprintf(stderr,
               "corvanix fuzz: %llu boots in %.1f s (%.0f boots/s), %zu edge counters of %zu reached, %zu "
               "finding%s%s%s\n",
               static_cast<unsigned long long>(s.boots), secs,
               secs > 0 ? static_cast<double>(s.boots) / secs : 0.0, hit, kCounters, s.written,
               s.written == 1 ? "" : "s", s.written == 0 ? "" : " in ", s.written == 0 ? "" : s.out.c_str());
  std::fflush(stderr);
  std::fflush(stdout);
  if (s.written != 0) std::_Exit(1);
}

struct FuzzOptions {
  std::string seconds = "60";
  std::string runs;
  std::string corpus;
  std::string out = "fuzz-out";
  std::string seed = "1";
};

int RunFuzz(const FuzzOptions& o) {
  uint64_t seconds = 0, runs = 0, seed = 0;
  if (!corvanix::ParseBounded("--seconds", o.seconds, 86400 * 30, &seconds)) return 2;
  if (!o.runs.empty() && !corvanix::ParseBounded("--runs", o.runs, UINT32_MAX, &runs)) return 2;
  if (!corvanix::ParseBounded("--seed", o.seed, UINT32_MAX, &seed)) return 2;
  const std::string corpus = o.corpus.empty() ? o.out + "/corpus" : o.corpus;
  const std::string buildDir = corvanix::FindBuildPaths().buildDir;
  for (const auto& [dir, role] : {std::pair{o.out, "--out"}, std::pair{corpus, "--corpus"}}) {
    if (auto ok = corvanix::CheckOutputFolder(dir, role, buildDir); !ok.ok()) {
      std::fprintf(stderr, "corvanix: %s\n", ok.error().c_str());
      return 2;
    }
    std::filesystem::create_directories(dir);
  }
  // The scenario paths seed the corpus.
  for (const Seed& s : kSeeds) {
    auto bytes = corvanix::EncodeFuzzCase(s.mode, s.settings);
    if (!bytes.ok()) {
      std::fprintf(stderr, "corvanix: fuzz seed %s: %s\n", s.name, bytes.error().c_str());
      return 2;
    }
    const std::string path = corpus + "/seed-" + s.name;
    auto w = corvanix::WriteOutputFile(path, {reinterpret_cast<const char*>(bytes->data()), bytes->size()},
                                       "seed '" + path + "'");
    if (!w.ok()) {
      std::fprintf(stderr, "corvanix: %s\n", w.error().c_str());
      return 2;
    }
  }
  // A boot that cannot run at all (no build, no volume) is said once, before fuzzing.
  {
    corvanix::SweepBoot probe{"full", 1, {}};
    auto batch = corvanix::SweepBatchBoot(probe, corvanix::EngineKind::Image, "", false, false);
    const auto r = batch.ok() ? corvanix::RunBatchBoot(*batch) : corvanix::RefusedBatchBoot(batch.error());
    if (r.value("result", "") == "refused") {
      std::fprintf(stderr, "corvanix: fuzz: a boot cannot run: %s\n", r.value("reason", "").c_str());
      return 2;
    }
  }
  static corvanix::ImageWarmStart warm;
  warm.LeaveEmulatorsToProcessExit();
  static FuzzState state;
  state.out = o.out;
  state.start = std::chrono::steady_clock::now();
  if (const char* sw = std::getenv(kStuckEcIsAFindingSwitch); sw != nullptr && std::string(sw) == "1") {
    state.stuckEcIsAFinding = true;
    std::fprintf(stderr, "corvanix fuzz: %s=1 (test only): a stuck EC status counts as a finding\n",
                 kStuckEcIsAFindingSwitch);
  }
  gState = &state;
  corvanix::ImageMachine::ObserveBlocks(&OnBlock);
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(&KeepBoardOnDeath);
  std::atexit(&AtExit);

  std::vector<std::string> args = {"corvanix-fuzz",
                                   "-max_total_time=" + std::to_string(seconds),
                                   "-seed=" + std::to_string(seed),
                                   "-artifact_prefix=" + o.out + "/",
                                   "-timeout=60",
                                   "-rss_limit_mb=4096",
                                   "-max_len=1024",
                                   "-print_final_stats=1",
                                   "-reload=0"};
  if (!o.runs.empty()) args.push_back("-runs=" + std::to_string(runs));
  args.push_back(corpus);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(args.size());
  char** argvp = argv.data();
  return LLVMFuzzerRunDriver(&argc, &argvp, &OneInput);
}

}  // namespace

namespace corvanix {

Command AddFuzzCommand(CLI::App& parent) {
  auto o = std::make_shared<FuzzOptions>();
  CLI::App* app = parent.add_subcommand("fuzz", "libFuzzer over the board inputs of real image boots");
  app->add_option("--seconds", o->seconds, "how long to fuzz")->capture_default_str();
  app->add_option("--runs", o->runs, "stop after this many inputs instead");
  app->add_option("--corpus", o->corpus,
                  "the corpus folder (default OUT/corpus); seeded from the scenario paths");
  app->add_option("--out", o->out, "where findings go: finding-N.json (a --board file) and finding-N.txt")
      ->capture_default_str();
  app->add_option("--seed", o->seed, "libFuzzer's random seed")->capture_default_str();
  app->footer(R"(
A finding is a guest fault, a hang the input did not ask for (an EC or LAN part scripted as stuck
asks for one), a result and exit status that disagree, or a broken promise (BoardIdDxe ran, yet
BOARD_ID_PROTOCOL is missing after DXE). Each is written once per kind as OUT/finding-N.json, a
--board file; OUT/finding-N.txt gives the diagnosis and the command that replays it:
  corvanix boot --board OUT/finding-1.json [--mode s3]
Exit status 1 when there were findings.

Examples:
  corvanix fuzz --seconds 60 --out /tmp/fuzz
  corvanix fuzz --runs 2000 --corpus /tmp/corpus --out /tmp/fuzz
)");
  return {app, [o] { return RunFuzz(*o); }};
}

}  // namespace corvanix
