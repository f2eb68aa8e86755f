#include "BenchCommand.h"

#include <fcntl.h>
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
#include "Engine/Boot.h"
#include "Engine/Interfaces.h"
#include "Engine/ModuleCatalog.h"
#include "Fv/FirmwareVolume.h"
#include "Image/ImageSize.h"
#include "Image/PeImage.h"
#include "Image/TeImage.h"

#ifdef CORVANIX_HAVE_IMAGE_ENGINE
#include "Engine/ImageEngine.h"
#endif

extern char** environ;

namespace corvanix {

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// The goals the speed table is read against.
constexpr double kOvmfSpeedGoal = 1000.0;   // image engine at least this many times faster than QEMU/OVMF
constexpr double kVolumeBootGoalMs = 20.0;  // a whole-process boot of every module from the volume
constexpr double kTraceCostGoal = 1.5;      // a traced boot against an untraced one
constexpr unsigned kOvmfRuns = 3;           // QEMU takes seconds per run
constexpr uint64_t kMaxRuns = 1000;
constexpr unsigned kRepeatBoots = 20;  // boots of the warm-start process row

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
  std::vector<Timing> out;
  for (const Row& r : rows) {
    out.push_back(Timing{r.key, r.label, {}, {}});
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

Row WholeProcess(const std::string& key, const std::string& label, const std::vector<std::string>& argv) {
  return Row{key, label, [argv](bool first) -> Result<double> {
               Spawned s = Spawn(argv, first);
               if (s.exit != 0) {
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
  // A ratio of two medians, quoted against a goal when there is one.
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
    double r = a->median() / b->median();
    j["ratio"] = r;
    std::string line = text + ": " + Fixed(r, r < 10 ? 2 : 0) + "x";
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

Speed MeasureSpeed(unsigned runs) {
  Speed s;
  const std::string self = SelfPath();
  const std::string volume = FindBuildPaths().Volume();
  const std::string tracePath = "/tmp/corvanix-bench-" + std::to_string(::getpid()) + ".jsonl";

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
  // Warm: boots one after another in this process, each with emulators made anew.
  add(TurnAbout(
      {InProcess("warm_image_fv", "image engine, from the volume, in one process",
                 Request(EngineKind::Image, volume)),
       InProcess("warm_image_fv_traced", "image engine, from the volume, trace written", traced),
       InProcess("warm_image", "image engine, images one by one, in one process", Request(EngineKind::Image)),
       InProcess("warm_native", "native engine, in one process", Request(EngineKind::Native)), signals(1),
       signals(10), signals(100)},
      runs));
  std::remove(tracePath.c_str());
  // A warm start holds every boot made while it lives, so its row runs alone.
#ifdef CORVANIX_HAVE_IMAGE_ENGINE
  {
    ImageWarmStart warm;
    add(TurnAbout(
        {InProcess("warm_start_image_fv", "image engine, from the volume, warm start (emulators kept)",
                   Request(EngineKind::Image, volume))},
        runs));
  }
#else
  s.rows.push_back(Timing{"warm_start_image_fv",
                          "image engine, from the volume, warm start (emulators kept)",
                          {},
                          "this corvanix has no image engine"});
#endif

  // Cold: a whole process per boot. What a user pays for --trace is the same command with the
  // trace written over the file the run before it wrote, as a user running it again meets it.
  const std::string repeatText = std::to_string(kRepeatBoots);
  add(TurnAbout(
      {WholeProcess("process_true", "process start alone (/bin/true)", {"/bin/true"}),
       WholeProcess("process_start", "corvanix start, libraries and emulator loaded, no boot",
                    {self, "settings"}),
       WholeProcess("cold_image_fv", "corvanix boot, image engine, from the volume",
                    {self, "boot", "--fv", volume}),
       WholeProcess("cold_image_fv_traced", "corvanix boot, image engine, from the volume, --trace",
                    {self, "boot", "--fv", volume, "--trace", tracePath}),
       WholeProcess("cold_image", "corvanix boot, image engine, the default load", {self, "boot"}),
       WholeProcess("cold_native", "corvanix boot, native engine", {self, "boot", "--engine", "native"}),
       WholeProcess("cold_repeat_image_fv",
                    "corvanix boot --repeat " + repeatText + ", image engine, from the volume",
                    {self, "boot", "--fv", volume, "--repeat", repeatText})},
      runs));
  std::remove(tracePath.c_str());

  // OVMF under QEMU loading the 23 DXE images: the QEMU process from start to shutdown, as
  // `corvanix ovmf --json` measures it (the comparison with the simulator is not counted).
  if (HasOvmfCommand(self)) {
    Timing t{"ovmf", "QEMU/OVMF loading the 23 DXE images (corvanix ovmf), whole process", {}, {}};
    for (unsigned i = 0; i < std::min(runs, kOvmfRuns) && t.unavailable.empty(); ++i) {
      Spawned run = Spawn({self, "ovmf", "--json"}, true);
      Json answer = Json::parse(run.out.substr(std::min(run.out.find('{'), run.out.size())), nullptr, false);
      if (run.exit != 0 || answer.is_discarded() || !answer.contains("ovmf_seconds")) {
        t.unavailable =
            "corvanix ovmf ended with exit " + std::to_string(run.exit) + ": " + LastLine(run.out);
        break;
      }
      t.samplesMs.push_back(answer["ovmf_seconds"].get<double>() * 1000.0);
      if (answer.contains("drivers") && answer["drivers"].is_number())
        t.label = "QEMU/OVMF loading the " + std::to_string(answer["drivers"].get<unsigned>()) +
                  " DXE images (corvanix ovmf), whole process";
    }
    s.rows.push_back(t);
  } else {
    s.rows.push_back(Timing{"ovmf",
                            "corvanix ovmf: the DXE images in OVMF under QEMU",
                            {},
                            "this corvanix has no 'ovmf' command (the OVMF runner is not built in)"});
  }

  s.Ratio("ovmf_vs_image", "OVMF under QEMU against the image engine from the volume, whole process", "ovmf",
          "cold_image_fv", kOvmfSpeedGoal);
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
  s.Ratio("cold_vs_warm", "whole process against a boot in a running process, emulators made anew",
          "cold_image_fv", "warm_image_fv");
  s.Ratio("cold_vs_warm_start", "whole process against a boot of a warm start (emulators and code kept)",
          "cold_image_fv", "warm_start_image_fv");
  s.Ratio("warm_start_vs_warm", "a boot in a running process, emulators made anew against kept",
          "warm_image_fv", "warm_start_image_fv");
  // What a warm start gains: N boots as N processes against one boot --repeat N.
  const Timing* cold1 = s.Find("cold_image_fv");
  const Timing* repeat = s.Find("cold_repeat_image_fv");
  if (cold1 != nullptr && repeat != nullptr && cold1->ok() && repeat->ok() && repeat->median() > 0) {
    const double nCold = kRepeatBoots * cold1->median();
    const double r = nCold / repeat->median();
    s.lines.push_back(std::to_string(kRepeatBoots) + " boots as " + std::to_string(kRepeatBoots) +
                      " processes against one boot --repeat " + std::to_string(kRepeatBoots) + ": " +
                      Fixed(nCold, 1) + " ms against " + Fixed(repeat->median(), 1) + " ms, " + Fixed(r, 2) +
                      "x (" + Fixed(repeat->median() / kRepeatBoots, 2) + " ms a boot)");
    s.ratios.push_back({{"key", "repeat_gain"},
                        {"of", "cold_image_fv"},
                        {"times", kRepeatBoots},
                        {"to", "cold_repeat_image_fv"},
                        {"ratio", r}});
  }

  const Timing* r1 = s.Find("ready_to_boot_1");
  const Timing* r100 = s.Find("ready_to_boot_100");
  if (r1 != nullptr && r100 != nullptr && r1->ok() && r100->ok()) {
    double perSignalUs = (r100->median() - r1->median()) * 1000.0 / 99.0;
    s.lines.push_back("each further ready-to-boot signal: " + Fixed(perSignalUs, 1) + " us");
    s.ratios.push_back({{"key", "ready_to_boot_per_signal_us"}, {"value", perSignalUs}});
  }
  const Timing* cold = s.Find("cold_image_fv");
  if (cold != nullptr && cold->ok()) {
    bool met = cold->median() < kVolumeBootGoalMs;
    s.lines.push_back("whole-process boot of every module from the volume: " + Fixed(cold->median(), 2) +
                      " ms (goal < " + Fixed(kVolumeBootGoalMs, 0) + " ms: " + (met ? "met" : "NOT met") +
                      ")");
    s.ratios.push_back({{"key", "volume_boot_ms"},
                        {"value", cold->median()},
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
  std::string out = "Simulator speed: medians of " + std::to_string(runs) +
                    " runs (OVMF: " + std::to_string(std::min(runs, kOvmfRuns)) +
                    "), wall time; the in-process rows and the whole-process rows each run turn about\n";
  char line[256];
  std::snprintf(line, sizeof line, "  %-62s %10s %10s\n", "run", "median ms", "per second");
  out += line;
  for (const Timing& t : s.rows) {
    if (!t.ok()) {
      std::snprintf(line, sizeof line, "  %-62s %s\n", t.label.c_str(),
                    ("unavailable: " + t.unavailable).c_str());
    } else {
      std::snprintf(line, sizeof line, "  %-62s %10.3f %10.1f\n", t.label.c_str(), t.median(),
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
