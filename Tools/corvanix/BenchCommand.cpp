#include "BenchCommand.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "Board/Settings.h"
#include "BootCost.h"
#include "Command.h"
#include "Core/Text.h"
#include "Engine/Boot.h"
#include "Engine/Interfaces.h"
#include "Engine/ModuleCatalog.h"
#include "Fv/FirmwareVolume.h"
#include "Image/ImageSize.h"
#include "Image/PeImage.h"
#include "Image/TeImage.h"

#ifdef CORVANIX_HAVE_IMAGE_ENGINE
#include "Engine/ImageEngine.h"
#include "Image/EmulatorFloor.h"
#endif

extern char** environ;

namespace corvanix {

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// The goals the speed table is read against.
constexpr double kOvmfSpeedGoal = 1000.0;   // image engine at least this many times faster than QEMU/OVMF
constexpr double kVolumeBootGoalMs = 15.0;  // a whole-process boot of every module from the volume
constexpr double kTraceCostGoal = 1.5;      // a traced boot against an untraced one
constexpr unsigned kOvmfRuns = 3;           // QEMU takes seconds per run
constexpr uint64_t kMaxRuns = 1000;
constexpr unsigned kRepeatBoots = 20;  // boots of the warm-start process row
constexpr double kHangGoal = 20.0;          // the stuck-EC hang against a normal boot, whole process
constexpr double kHangAccessGoal = 3.0;     // the hang per port access against the same read under the emulator alone
constexpr uint64_t kHangAccesses = 1000000;  // the default watchdog bound the hang row runs into
constexpr double kBatchRateGoal = 3000.0;   // batch boots a second on every usable core
constexpr unsigned kBatchBootsPerJob = 250;  // boots of a batch row, for each process it runs
constexpr unsigned kBatchRuns = 5;          // timed runs of each batch row
constexpr unsigned kBatchBootsBesideOvmf = 1000;  // the per-boot batch row (its start: 1 % of it)

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string Fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

std::string SelfPath() {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string("corvanix");
}

struct Spawned {
  int exit = -1;
  double ms = 0;
  std::string out;  // stdout and stderr, when kept
};

// Runs a program to its end, its output thrown away (or kept in a temporary file), and times the
// whole process: start, run and exit, as a shell user meets it.
Spawned Spawn(const std::vector<std::string>& argv, bool keepOutput = false) {
  Spawned s;
  std::string outPath = "/dev/null";
  if (keepOutput) outPath = "/tmp/corvanix-bench-out-" + std::to_string(::getpid()) + ".txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  Clock::time_point start = Clock::now();
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    s.out = "cannot start " + argv[0];
    return s;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  s.ms = Ms(Clock::now() - start);
  s.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (keepOutput) {
    std::ifstream in(outPath);
    s.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::remove(outPath.c_str());
  }
  return s;
}

// The last non-empty line of a program's output: its one-line reason.
std::string LastLine(const std::string& text) {
  size_t end = text.find_last_not_of("\n ");
  if (end == std::string::npos) return "";
  size_t start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// One timed figure: the median of its runs, or why it could not be taken.
struct Timing {
  std::string key;
  std::string label;
  std::vector<double> samplesMs;
  std::string unavailable;  // non-empty: why there is no figure
  unsigned group = 0;       // rows of one group ran turn about: sample i of each is round i
  double median() const { return Median(samplesMs); }
  bool ok() const { return unavailable.empty() && !samplesMs.empty(); }
};

// One run of a row: its time in milliseconds, or why it failed. `first` is the run that warms the
// caches, not counted; it may keep what it needs for a message.
struct Row {
  std::string key, label;
  std::function<Result<double>(bool first)> run;
};

// Rows timed turn about: every round runs each row once, so that a change in the machine's load
// (other builds on a shared machine) falls on all of them alike and the ratios between them hold.
std::vector<Timing> TurnAbout(const std::vector<Row>& rows, unsigned runs) {
  static unsigned groups = 0;
  const unsigned group = ++groups;
  std::vector<Timing> out;
  for (const Row& r : rows) {
    out.push_back(Timing{r.key, r.label, {}, {}, group});
    auto first = r.run(true);
    if (!first.ok()) out.back().unavailable = first.error();
  }
  for (unsigned i = 0; i < runs; ++i) {
    for (size_t k = 0; k < rows.size(); ++k) {
      if (!out[k].unavailable.empty()) continue;
      auto ms = rows[k].run(false);
      if (ms.ok()) {
        out[k].samplesMs.push_back(*ms);
      } else {
        out[k].unavailable = ms.error() + " (run " + std::to_string(i + 1) + ")";
        out[k].samplesMs.clear();
      }
    }
  }
  return out;
}

Row InProcess(const std::string& key, const std::string& label, const BootRequest& request) {
  return Row{key, label, [request](bool) -> Result<double> {
               Clock::time_point start = Clock::now();
               BootResult r = RunBoot(request);
               double ms = Ms(Clock::now() - start);
               if (r.exitCode != 0) return Fail("the boot failed: " + r.outcome);
               return ms;
             }};
}

Row WholeProcess(const std::string& key, const std::string& label, const std::vector<std::string>& argv,
                 int expectedExit = 0) {
  return Row{key, label, [argv, expectedExit](bool first) -> Result<double> {
               Spawned s = Spawn(argv, first);
               if (s.exit != expectedExit) {
                 return Fail("'" + argv[1] + "' ended with exit " + std::to_string(s.exit) +
                             (first ? ": " + LastLine(s.out) : std::string()));
               }
               return s.ms;
             }};
}

double LoadAverage() {
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  return load;
}

// --- Table 2: simulator speed ---

struct Speed {
  std::vector<Timing> rows;
  Json ratios = Json::array();
  std::vector<std::string> lines;  // the ratios as sentences

  const Timing* Find(const std::string& key) const {
    for (const Timing& t : rows)
      if (t.key == key) return &t;
    return nullptr;
  }
  // A ratio of two rows, quoted against a goal when there is one: the median of the ratios round
  // by round when the two ran turn about (paired), else the ratio of their medians.
  static std::optional<double> PairedRatio(const Timing& a, const Timing& b) {
    if (a.group != b.group || a.samplesMs.size() != b.samplesMs.size() || a.samplesMs.empty()) return std::nullopt;
    std::vector<double> each;
    for (size_t i = 0; i < a.samplesMs.size(); ++i) {
      if (b.samplesMs[i] <= 0) return std::nullopt;
      each.push_back(a.samplesMs[i] / b.samplesMs[i]);
    }
    return Median(each);
  }
  void Ratio(const std::string& key, const std::string& text, const std::string& top,
             const std::string& bottom, std::optional<double> atLeast = {},
             std::optional<double> atMost = {}) {
    const Timing* a = Find(top);
    const Timing* b = Find(bottom);
    Json j = {{"key", key}, {"of", top}, {"to", bottom}};
    if (a == nullptr || b == nullptr || !a->ok() || !b->ok() || b->median() <= 0) {
      std::string why = a != nullptr && !a->unavailable.empty()   ? a->unavailable
                        : b != nullptr && !b->unavailable.empty() ? b->unavailable
                                                                  : "no figure";
      j["ratio"] = nullptr;
      j["unavailable"] = why;
      lines.push_back(text + ": unavailable (" + why + ")");
      ratios.push_back(j);
      return;
    }
    const std::optional<double> paired = PairedRatio(*a, *b);
    double r = paired ? *paired : a->median() / b->median();
    j["ratio"] = r;
    j["paired"] = paired.has_value();
    std::string line = text + ": " + Fixed(r, r < 10 ? 2 : 0) + "x";
    if (!paired) line += " (unpaired: a ratio of medians)";
    if (atLeast) {
      j["goal_at_least"] = *atLeast;
      j["met"] = r >= *atLeast;
      line += r >= *atLeast ? " (goal >= " + Fixed(*atLeast, 1) + "x: met)"
                            : " (goal >= " + Fixed(*atLeast, 1) + "x: NOT met)";
    }
    if (atMost) {
      j["goal_at_most"] = *atMost;
      j["met"] = r <= *atMost;
      line += r <= *atMost ? " (goal <= " + Fixed(*atMost, 1) + "x: met)"
                           : " (goal <= " + Fixed(*atMost, 1) + "x: NOT met)";
    }
    lines.push_back(line);
    ratios.push_back(j);
  }
  // The median, round by round, of f(a_i, b_i) for two rows that ran turn about.
  std::optional<double> PairedMedian(const std::string& top, const std::string& bottom,
                                     const std::function<double(double, double)>& f) const {
    const Timing* a = Find(top);
    const Timing* b = Find(bottom);
    if (a == nullptr || b == nullptr || !a->ok() || !b->ok() || a->group != b->group ||
        a->samplesMs.size() != b->samplesMs.size())
      return std::nullopt;
    std::vector<double> each;
    for (size_t i = 0; i < a->samplesMs.size(); ++i) each.push_back(f(a->samplesMs[i], b->samplesMs[i]));
    return Median(each);
  }
};

BootRequest Request(EngineKind engine, const std::optional<std::string>& fv = {}) {
  BootRequest r;
  r.engine = engine;
  r.fvPath = fv;
  return r;
}

// Whether this corvanix lists an `ovmf` subcommand in its help.
bool HasOvmfCommand(const std::string& self) {
  Spawned help = Spawn({self, "--help"}, true);
  if (help.exit != 0) return false;
  size_t start = 0;
  while (start < help.out.size()) {
    size_t end = help.out.find('\n', start);
    std::string line = help.out.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t word = line.find_first_not_of(' ');
    if (word != std::string::npos && line.compare(word, 5, "ovmf ") == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

// How many processors this process may run on (its affinity, as taskset sets it).
unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// A batch file of `boots` requests, each with settings of its own: the mode in turn, the strap
// bits, one EC register and a policy token, so that no two neighbours boot alike.
Result<void> WriteBatchFile(const std::string& path, unsigned boots) {
  std::ofstream out(path, std::ios::trunc);
  static const char* const kModes[] = {"full", "s3", "recovery"};
  for (unsigned i = 0; i < boots; ++i) {
    Json request = {{"mode", kModes[i % 3]},
                    {"set",
                     {{"straps", std::to_string(i % 8)},
                      {"ec.regs." + std::to_string(32 + i % 160), Hex(i % 256)},
                      {"tokens.platform.1631", i % 2 == 0 ? "00" : "01"}}},
                    {"id", i}};
    out << request.dump() << "\n";
  }
  out.close();
  if (!out) return Fail("cannot write the batch file " + path);
  return Ok{};
}

// One `corvanix batch` over a file of `boots` different requests in `jobs` processes; the row's
// figure is the whole process's wall time, or that time per boot.
Row BatchRow(const std::string& key, const std::string& label, const std::string& self, const std::string& file,
             const std::string& out, unsigned boots, unsigned jobs, bool perBoot) {
  Row row = WholeProcess(key, label, {self, "batch", file, "--jobs", std::to_string(jobs), "--out", out});
  if (perBoot) {
    auto whole = row.run;
    row.run = [whole, boots](bool first) -> Result<double> {
      auto ms = whole(first);
      if (!ms.ok()) return ms;
      return *ms / boots;
    };
  }
  return row;
}

Speed MeasureSpeed(unsigned runs) {
  Speed s;
  const std::string self = SelfPath();
  const std::string volume = FindBuildPaths().Volume();
  const std::string scratch = "/tmp/corvanix-bench-" + std::to_string(::getpid());
  const std::string tracePath = scratch + ".jsonl";

  auto add = [&](std::vector<Timing> timed) {
    for (Timing& t : timed) s.rows.push_back(std::move(t));
  };
  BootRequest traced = Request(EngineKind::Image, volume);
  traced.tracePath = tracePath;
  auto signals = [&](unsigned n) {
    BootRequest r = Request(EngineKind::Image, volume);
    r.readyToBoot = n;
    return InProcess(
        "ready_to_boot_" + std::to_string(n),
        "image engine, from the volume, " + std::to_string(n) + " ready-to-boot signal" + (n == 1 ? "" : "s"),
        r);
  };
  std::vector<Row> rows = {
      InProcess("warm_image_fv", "image engine, from the volume, in one process", Request(EngineKind::Image, volume)),
      InProcess("warm_image_fv_traced", "image engine, from the volume, trace written", traced),
      InProcess("warm_image", "image engine, images one by one, in one process", Request(EngineKind::Image)),
      InProcess("warm_native", "native engine, in one process", Request(EngineKind::Native)),
      signals(1),
      signals(10),
      signals(100)};
  // The warm start keeps its emulators and files only while its own row runs: every other
  // in-process row boots as without one.
#ifdef CORVANIX_HAVE_IMAGE_ENGINE
  ImageWarmStart warm;
  warm.Pause();
  {
    Row inner = InProcess("warm_start_image_fv", "image engine, from the volume, warm start (emulators kept)",
                          Request(EngineKind::Image, volume));
    rows.push_back(Row{inner.key, inner.label, [inner, &warm](bool first) {
                         warm.Resume();
                         auto ms = inner.run(first);
                         warm.Pause();
                         return ms;
                       }});
  }
  // The floors: the emulator's own costs, with no board and no module code.
  rows.push_back(Row{"floor_emulators", "floor: the two emulators set up and closed, in one process",
                     [](bool) { return OpenBothEmulatorsMs(); }});
  rows.push_back(Row{"floor_port_hook", "floor: 10^6 reads under a port hook that counts (ns a read)",
                     [](bool) { return PortHookNs(1'000'000); }});
  rows.push_back(Row{"floor_port_call", "floor: 10^6 reads as module code makes them (ns a read)",
                     [](bool) { return PortCallNs(1'000'000); }});
#endif
  // Cold: a whole process per boot. What a user pays for --trace is the same command with the
  // trace written over the file the run before it wrote, as a user running it again meets it.
  const std::string repeatText = std::to_string(kRepeatBoots);
  const std::string emptyStatic = self.substr(0, self.rfind('/') + 1) + "corvanix-empty-static";
  std::vector<Row> cold = {
      WholeProcess("process_true", "floor: process start alone (/bin/true)", {"/bin/true"}),
      WholeProcess("process_start", "corvanix start, libraries and emulator loaded, no boot", {self, "settings"}),
      WholeProcess("cold_image_fv", "corvanix boot, image engine, from the volume", {self, "boot", "--fv", volume}),
      WholeProcess("cold_image_fv_traced", "corvanix boot, image engine, from the volume, --trace",
                   {self, "boot", "--fv", volume, "--trace", tracePath}),
      WholeProcess("cold_image", "corvanix boot, image engine, the default load", {self, "boot"}),
      WholeProcess("cold_native", "corvanix boot, native engine", {self, "boot", "--engine", "native"}),
      WholeProcess("cold_repeat_image_fv", "corvanix boot --repeat " + repeatText + ", image engine, from the volume",
                   {self, "boot", "--fv", volume, "--repeat", repeatText}),
      WholeProcess("cold_hang", "corvanix boot, EC stuck: the hang at the default bound",
                   {self, "boot", "--fv", volume, "--set", "ec.status=stuck:0x00"}, 1)};
  // Built beside the program; a copy of the program alone has no such floor.
  const bool haveStatic = ::access(emptyStatic.c_str(), X_OK) == 0;
  if (haveStatic)
    cold.insert(cold.begin() + 1, WholeProcess("process_static", "floor: an empty static C++ program", {emptyStatic}));
  rows.insert(rows.end(), cold.begin(), cold.end());
  add(TurnAbout(rows, runs));
  std::remove(tracePath.c_str());

  // Batch boots, each with settings of its own: per boot in one process beside OVMF, and boots a
  // second on 1, 4, 8 and every usable core.
  const unsigned cores = UsableCores();
  const std::string batchOut = scratch + "-batch-out.jsonl";
  std::vector<unsigned> jobCounts = {1, 4, 8};
  if (cores > 8) jobCounts.push_back(cores);
  while (jobCounts.size() > 1 && jobCounts.back() > cores) jobCounts.pop_back();
  if (jobCounts.back() != cores) jobCounts.push_back(cores);
  const std::string batchFile = scratch + "-batch.jsonl";
  auto written = WriteBatchFile(batchFile, kBatchBootsBesideOvmf);
  std::vector<std::string> batchFiles;
  std::vector<Row> throughput;
  for (unsigned jobs : jobCounts) {
    const std::string file = scratch + "-batch-" + std::to_string(jobs) + ".jsonl";
    if (written.ok()) written = WriteBatchFile(file, kBatchBootsPerJob * jobs);
    batchFiles.push_back(file);
    throughput.push_back(BatchRow("batch_jobs_" + std::to_string(jobs),
                                  "corvanix batch, " + std::to_string(kBatchBootsPerJob * jobs) +
                                      " different boots, --jobs " + std::to_string(jobs),
                                  self, file, batchOut, kBatchBootsPerJob * jobs, jobs, false));
  }
  if (written.ok()) {
    add(TurnAbout(throughput, std::min(runs, kBatchRuns)));
  } else {
    for (const Row& r : throughput) s.rows.push_back(Timing{r.key, r.label, {}, written.error()});
  }

  // OVMF under QEMU loading the 23 DXE images: the QEMU process from start to shutdown, as
  // `corvanix ovmf --json` measures it (the comparison with the simulator is not counted), turn
  // about with a whole-process boot and a batch boot.
  if (HasOvmfCommand(self)) {
    auto label = std::make_shared<std::string>();
    Row ovmf{"ovmf", "QEMU/OVMF loading the DXE images (corvanix ovmf), whole process", [self, label](bool) -> Result<double> {
               Spawned run = Spawn({self, "ovmf", "--json"}, true);
               Json answer =
                   Json::parse(run.out.substr(std::min(run.out.find('{'), run.out.size())), nullptr, false);
               if (run.exit != 0 || answer.is_discarded() || !answer.contains("ovmf_seconds"))
                 return Fail("corvanix ovmf ended with exit " + std::to_string(run.exit) + ": " + LastLine(run.out));
               if (answer.contains("drivers") && answer["drivers"].is_number())
                 *label = "QEMU/OVMF loading the " + std::to_string(answer["drivers"].get<unsigned>()) +
                          " DXE images (corvanix ovmf), whole process";
               return answer["ovmf_seconds"].get<double>() * 1000.0;
             }};
    std::vector<Row> beside = {
        ovmf, WholeProcess("ovmf_cold_image_fv", "corvanix boot, image engine, from the volume, beside OVMF",
                           {self, "boot", "--fv", volume})};
    if (written.ok())
      beside.push_back(BatchRow("ovmf_batch_per_boot",
                                "corvanix batch, " + std::to_string(kBatchBootsBesideOvmf) +
                                    " different boots, one process, per boot",
                                self, batchFile, batchOut, kBatchBootsBesideOvmf, 1, true));
    std::vector<Timing> timed = TurnAbout(beside, std::min(runs, kOvmfRuns));
    if (!label->empty()) timed.front().label = *label;
    add(std::move(timed));
  } else {
    s.rows.push_back(Timing{"ovmf",
                            "corvanix ovmf: the DXE images in OVMF under QEMU",
                            {},
                            "this corvanix has no 'ovmf' command (the OVMF runner is not built in)"});
  }
  std::remove(batchOut.c_str());
  std::remove(batchFile.c_str());
  for (const std::string& f : batchFiles) std::remove(f.c_str());

  s.Ratio("ovmf_vs_image", "OVMF under QEMU against the image engine from the volume, whole process", "ovmf",
          "ovmf_cold_image_fv");
  s.Ratio("ovmf_vs_batch", "OVMF under QEMU against a batch boot with settings of its own, per boot", "ovmf",
          "ovmf_batch_per_boot", kOvmfSpeedGoal);
  s.Ratio("native_vs_image", "native engine against the image engine from the volume, whole process",
          "cold_native", "cold_image_fv");
  s.Ratio("default_vs_volume", "corvanix boot (default load) against boot --fv, whole process", "cold_image",
          "cold_image_fv");
  s.Ratio("warm_files_vs_volume", "images one by one against the volume, in one process", "warm_image",
          "warm_image_fv");
  s.Ratio("trace_cost", "trace written against no trace, image engine, whole process", "cold_image_fv_traced",
          "cold_image_fv", std::nullopt, kTraceCostGoal);
  s.Ratio("trace_cost_in_process", "trace written against no trace, image engine, in one process",
          "warm_image_fv_traced", "warm_image_fv");
  s.Ratio("ready_to_boot_10", "10 ready-to-boot signals against 1", "ready_to_boot_10", "ready_to_boot_1");
  s.Ratio("ready_to_boot_100", "100 ready-to-boot signals against 1", "ready_to_boot_100", "ready_to_boot_1");
  s.Ratio("start_share", "corvanix start (no boot) against a whole boot from the volume", "process_start",
          "cold_image_fv");
  s.Ratio("start_vs_true", "corvanix start (no boot) against /bin/true", "process_start", "process_true");
  if (haveStatic)
    s.Ratio("start_vs_static", "corvanix start (no boot) against an empty static C++ program", "process_start",
            "process_static");
  s.Ratio("cold_vs_warm", "whole process against a boot in a running process, emulators made anew",
          "cold_image_fv", "warm_image_fv");
  s.Ratio("cold_vs_warm_start", "whole process against a boot of a warm start (emulators and code kept)",
          "cold_image_fv", "warm_start_image_fv");
  s.Ratio("warm_start_vs_warm", "a boot in a running process, emulators made anew against kept",
          "warm_image_fv", "warm_start_image_fv");
  s.Ratio("cold_vs_emulators", "whole process against opening the two emulators", "cold_image_fv",
          "floor_emulators");
  s.Ratio("hang_vs_boot", "the stuck-EC hang against a boot, whole process", "cold_hang", "cold_image_fv",
          std::nullopt, kHangGoal);
  // What a warm start gains: N boots as N processes against one boot --repeat N, round by round.
  if (auto r = s.PairedMedian("cold_image_fv", "cold_repeat_image_fv",
                              [](double one, double repeat) { return kRepeatBoots * one / repeat; })) {
    const Timing* repeat = s.Find("cold_repeat_image_fv");
    s.lines.push_back(std::to_string(kRepeatBoots) + " boots as " + std::to_string(kRepeatBoots) +
                      " processes against one boot --repeat " + std::to_string(kRepeatBoots) + ": " + Fixed(*r, 2) +
                      "x (" + Fixed(repeat->median() / kRepeatBoots, 2) + " ms a boot)");
    s.ratios.push_back({{"key", "repeat_gain"},
                        {"of", "cold_image_fv"},
                        {"times", kRepeatBoots},
                        {"to", "cold_repeat_image_fv"},
                        {"ratio", *r},
                        {"paired", true}});
  }
  if (auto us = s.PairedMedian("ready_to_boot_100", "ready_to_boot_1",
                               [](double hundred, double one) { return (hundred - one) * 1000.0 / 99.0; })) {
    s.lines.push_back("each further ready-to-boot signal: " + Fixed(*us, 1) + " us (paired)");
    s.ratios.push_back({{"key", "ready_to_boot_per_signal_us"}, {"value", *us}, {"paired", true}});
  }
  // The hang's cost per port access, beyond the boot it replaces, against the emulator's own
  // port hook: each stuck poll costs the module's code around the IN as well as the IN.
  if (auto ns = s.PairedMedian("cold_hang", "cold_image_fv", [](double hang, double boot) {
        return (hang - boot) * 1e6 / static_cast<double>(kHangAccesses);
      })) {
    std::string line = "the hang per port access: " + Fixed(*ns, 1) + " ns (paired against the boot)";
    Json j = {{"key", "hang_ns_per_access"}, {"value", *ns}, {"paired", true}};
    // Two floors: the bare hook (an `in` in a loop), and the same read made as module code makes
    // it (a call, its argument and return address on the stack, which is device memory). The goal
    // is read against the second: it is what the emulator alone charges for that code.
    const Timing* hook = s.Find("floor_port_hook");
    if (hook != nullptr && hook->ok() && hook->median() > 0) {
      line += ", " + Fixed(*ns / hook->median(), 1) + "x the emulator's bare port hook (" +
              Fixed(hook->median(), 1) + " ns)";
      j["floor_ns"] = hook->median();
    }
    const Timing* call = s.Find("floor_port_call");
    if (call != nullptr && call->ok() && call->median() > 0) {
      const double times = *ns / call->median();
      line += ", " + Fixed(times, 1) + "x the same read made as module code makes it (" + Fixed(call->median(), 1) +
              " ns; goal <= " + Fixed(kHangAccessGoal, 0) + "x: " + (times <= kHangAccessGoal ? "met" : "NOT met") +
              ")";
      j["call_floor_ns"] = call->median();
      j["goal_at_most"] = kHangAccessGoal;
      j["met"] = times <= kHangAccessGoal;
    }
    s.lines.push_back(line);
    s.ratios.push_back(j);
  }
  for (unsigned jobs : jobCounts) {
    const Timing* t = s.Find("batch_jobs_" + std::to_string(jobs));
    if (t == nullptr || !t->ok() || t->median() <= 0) continue;
    const double perSecond = kBatchBootsPerJob * jobs * 1000.0 / t->median();
    std::string line = "batch boots a second on " + std::to_string(jobs) + " core" + (jobs == 1 ? "" : "s") + ": " +
                       Fixed(perSecond, 0);
    Json j = {{"key", "batch_boots_per_second_" + std::to_string(jobs)}, {"value", perSecond}, {"jobs", jobs}};
    if (jobs == cores) {
      line += std::string(" (goal >= ") + Fixed(kBatchRateGoal, 0) + ": " + (perSecond >= kBatchRateGoal ? "met" : "NOT met") + ")";
      j["goal_at_least"] = kBatchRateGoal;
      j["met"] = perSecond >= kBatchRateGoal;
    }
    s.lines.push_back(line);
    s.ratios.push_back(j);
  }
  const Timing* coldBoot = s.Find("cold_image_fv");
  if (coldBoot != nullptr && coldBoot->ok()) {
    bool met = coldBoot->median() < kVolumeBootGoalMs;
    s.lines.push_back("whole-process boot of every module from the volume: " + Fixed(coldBoot->median(), 2) +
                      " ms (goal < " + Fixed(kVolumeBootGoalMs, 0) + " ms: " + (met ? "met" : "NOT met") + ")");
    s.ratios.push_back({{"key", "volume_boot_ms"},
                        {"value", coldBoot->median()},
                        {"goal_below", kVolumeBootGoalMs},
                        {"met", met}});
  }
  return s;
}

// --- Table 3: image size against its floor ---

// What an image in the volume needs and takes. A TE image (the PEI modules' form in flash) is
// measured from its own header; a PE32/PE32+ image by the PE measure.
struct StoredSize {
  std::string name;
  std::string form;          // PE32, PE32+, TE
  uint64_t efiBytes = 0;     // the linker's file in build/fw
  uint64_t storedBytes = 0;  // the image section's bytes in the volume
  uint64_t headerBytes = 0;  // up to the first section's data, as stored
  uint64_t floor = 0;
  uint64_t excess = 0;
  bool over = false;
  std::string why;
};

// As the volume stores a TE image: the TE header and section table, then the sections where they
// lie when the image runs in place.
Result<StoredSize> MeasureTe(const std::string& name, std::span<const uint8_t> te) {
  auto image = ParseTeImage(te);
  if (!image.ok()) return Fail(name + ": " + image.error());
  StoredSize s;
  s.name = name;
  s.form = "TE";
  s.storedBytes = te.size();
  uint64_t firstData = te.size();
  uint64_t padding = 0;
  for (const PeSection& section : image->sections) {
    if (section.rawSize != 0) firstData = std::min(firstData, image->FileOffset(section.rawOffset));
    s.floor += std::min(section.rawSize, section.virtualSize);
    padding += section.rawSize - std::min(section.rawSize, section.virtualSize);
  }
  const size_t sections = image->sections.size();
  s.headerBytes = firstData;
  s.excess = s.storedBytes > s.floor ? s.storedBytes - s.floor : 0;
  s.over = s.excess > kImageExcessBudget;
  if (s.over)
    s.why = std::to_string(s.headerBytes) + " header bytes (" +
            std::to_string(kTeHeaderSize + sections * kPeSectionHeaderSize) + " used) for " +
            std::to_string(sections) + " sections, " + std::to_string(padding) +
            " bytes of section alignment";
  return s;
}

Result<StoredSize> MeasureStored(const std::string& name, std::span<const uint8_t> image) {
  if (IsTeImage(image)) return MeasureTe(name, image);
  auto pe = MeasureImage(name, image);
  if (!pe.ok()) return Fail(pe.error());
  auto headers = ParsePeImage(image);
  if (!headers.ok()) return Fail(name + ": " + headers.error());
  StoredSize s;
  s.name = name;
  s.form = headers->pe32Plus ? "PE32+" : "PE32";
  s.storedBytes = pe->fileSize;
  s.headerBytes = pe->headerBytes;
  s.floor = pe->floor;
  s.excess = pe->excess;
  s.over = pe->over;
  s.why = pe->why;
  return s;
}

struct Sizes {
  std::vector<StoredSize> images;
  uint64_t volumeLength = 0, volumeUsed = 0, imageBytes = 0, floorBytes = 0;
};

Result<Sizes> MeasureSizes() {
  BuildPaths paths = FindBuildPaths();
  auto volume = fv::ReadVolumeFile(paths.Volume());
  if (!volume.ok()) return Fail(volume.error());
  Sizes out;
  Json report = fv::VolumeReport(*volume);
  out.volumeLength = report.value("volume_size", uint64_t{0});
  for (const fv::File& f : volume->files) {
    const fv::Section* image = f.Image();
    if (image == nullptr) continue;
    // The module files, from the volume header on; the pad and the top file after them are the
    // flash part's, not the modules'.
    out.volumeUsed = std::max<uint64_t>(out.volumeUsed, uint64_t{f.offset} + f.size);
    auto size = MeasureStored(f.name, image->data);
    if (!size.ok()) return Fail(paths.Volume() + ": " + size.error());
    std::ifstream efi(paths.Image(f.name), std::ios::binary | std::ios::ate);
    size->efiBytes = efi ? static_cast<uint64_t>(efi.tellg()) : 0;
    out.imageBytes += size->storedBytes;
    out.floorBytes += size->floor;
    out.images.push_back(*size);
  }
  return out;
}

// --- Output ---

std::string SpeedTable(const Speed& s, unsigned runs) {
  std::string out = "Simulator speed: medians of " + std::to_string(runs) + " runs (batch: " +
                    std::to_string(std::min(runs, kBatchRuns)) + ", OVMF: " + std::to_string(std::min(runs, kOvmfRuns)) +
                    "), wall time; the rows of each group run turn about, and each ratio is the median of its "
                    "round-by-round ratios\n";
  char line[256];
  std::snprintf(line, sizeof line, "  %-66s %10s %10s\n", "run", "median ms", "per second");
  out += line;
  for (const Timing& t : s.rows) {
    if (!t.ok()) {
      std::snprintf(line, sizeof line, "  %-66s %s\n", t.label.c_str(),
                    ("unavailable: " + t.unavailable).c_str());
    } else {
      std::snprintf(line, sizeof line, "  %-66s %10.3f %10.1f\n", t.label.c_str(), t.median(),
                    1000.0 / t.median());
    }
    out += line;
  }
  for (const std::string& l : s.lines) out += "  " + l + "\n";
  return out;
}

std::string SizeTable(const Sizes& z) {
  std::string out =
      "Image size against its floor (the bytes its code, data and relocations need), as the volume "
      "stores each image\n";
  char line[512];
  std::snprintf(line, sizeof line, "  %-22s %-6s %6s %7s %7s %6s %6s  %s\n", "image", "form", ".efi",
                "stored", "header", "floor", "excess", "within 512?");
  out += line;
  unsigned over = 0;
  for (const StoredSize& s : z.images) {
    over += s.over ? 1 : 0;
    std::snprintf(line, sizeof line, "  %-22s %-6s %6llu %7llu %7llu %6llu %6llu  %s\n", s.name.c_str(),
                  s.form.c_str(), static_cast<unsigned long long>(s.efiBytes),
                  static_cast<unsigned long long>(s.storedBytes),
                  static_cast<unsigned long long>(s.headerBytes), static_cast<unsigned long long>(s.floor),
                  static_cast<unsigned long long>(s.excess), s.over ? ("no: " + s.why).c_str() : "yes");
    out += line;
  }
  out += "  volume: " + std::to_string(z.volumeLength) + " bytes, the module files take the first " +
         std::to_string(z.volumeUsed) + "; images " + std::to_string(z.imageBytes) +
         " bytes over a floor of " + std::to_string(z.floorBytes) + "; " +
         std::to_string(z.images.size() - over) + " of " + std::to_string(z.images.size()) +
         " images within 512 bytes of their floor\n";
  return out;
}

Json SizesJson(const Sizes& z) {
  Json images = Json::array();
  for (const StoredSize& s : z.images) {
    Json j = {{"name", s.name},
              {"form", s.form},
              {"efi_bytes", s.efiBytes},
              {"stored_bytes", s.storedBytes},
              {"header_bytes", s.headerBytes},
              {"floor", s.floor},
              {"excess", s.excess},
              {"over", s.over}};
    if (s.over) j["why"] = s.why;
    images.push_back(j);
  }
  return {{"budget", kImageExcessBudget},  {"images", images},
          {"volume_size", z.volumeLength}, {"volume_used", z.volumeUsed},
          {"image_bytes", z.imageBytes},   {"floor_bytes", z.floorBytes}};
}

}  // namespace

int RunBenchCommand(const BenchCommand& command) {
  auto runs = ParseInteger(command.runs);
  if (!runs.ok() || *runs == 0 || *runs > kMaxRuns) {
    std::fprintf(stderr, "corvanix: --runs '%s' is not a number from 1 to %llu\n", command.runs.c_str(),
                 static_cast<unsigned long long>(kMaxRuns));
    return 2;
  }
  const unsigned n = static_cast<unsigned>(*runs);
  const unsigned cores = std::thread::hardware_concurrency();

  auto costs = MeasureBootPaths(EngineKind::Image);
  if (!costs.ok()) {
    std::fprintf(stderr, "corvanix: %s\n", costs.error().c_str());
    return 1;
  }
  auto sizes = MeasureSizes();
  if (!sizes.ok()) {
    std::fprintf(stderr, "corvanix: %s\n", sizes.error().c_str());
    return 2;
  }
  const uint64_t ioCostNs = Settings().Uint("cost.io_ns");
  const double loadBefore = LoadAverage();
  Speed speed = MeasureSpeed(n);
  const double loadAfter = LoadAverage();

  if (command.json) {
    Json paths = Json::array();
    for (const PathCost& p : *costs) paths.push_back(PathCostJson(p));
    Json rows = Json::array();
    for (const Timing& t : speed.rows) {
      Json j = {{"key", t.key}, {"label", t.label}, {"runs", t.samplesMs.size()}};
      if (t.ok()) {
        j["median_ms"] = t.median();
        j["samples_ms"] = t.samplesMs;
      } else {
        j["median_ms"] = nullptr;
        j["unavailable"] = t.unavailable;
      }
      rows.push_back(j);
    }
    Json out = {{"machine",
                 {{"cores", cores}, {"load_average_before", loadBefore}, {"load_average_after", loadAfter}}},
                {"boot_cost", {{"engine", "image"}, {"cost_io_ns", ioCostNs}, {"paths", paths}}},
                {"speed", {{"rows", rows}, {"ratios", speed.ratios}}},
                {"size", SizesJson(*sizes)}};
    std::printf("%s\n", out.dump(2).c_str());
    return 0;
  }
  std::printf("Machine: %u cores, load average %.1f before the timed runs, %.1f after\n\n", cores, loadBefore,
              loadAfter);
  std::printf(
      "Boot cost on the board (simulated, image engine, default cost model: %llu ns per port, MMIO or PCI "
      "access)\n\n",
      static_cast<unsigned long long>(ioCostNs));
  for (const PathCost& p : *costs) std::printf("%s\n", PathCostTable(p).c_str());
  std::fputs(SpeedTable(speed, n).c_str(), stdout);
  std::printf("\n");
  std::fputs(SizeTable(*sizes).c_str(), stdout);
  return 0;
}

Command AddBenchCommand(CLI::App& parent) {
  auto bench = std::make_shared<BenchCommand>();
  CLI::App* app = parent.add_subcommand("bench", "run the benchmarks and print their tables");
  app->add_flag("--json", bench->json, "machine-readable output");
  app->add_option("--runs", bench->runs, "timed runs per row (the median is quoted)")->capture_default_str();
  return {app, [bench] { return RunBenchCommand(*bench); }};
}

}  // namespace corvanix
