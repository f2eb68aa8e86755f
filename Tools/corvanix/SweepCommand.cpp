// corvanix sweep CAMPAIGN --out FILE, sweep merge FILES... --out FILE, sweep summary FILE: campaigns
// over the board's inputs, shardable for job arrays.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "BootOptions.h"
#include "Campaign/Sweep.h"
#include "Campaign/SweepRun.h"
#include "Campaign/SweepSummary.h"
#include "Command.h"
#include "Core/Output.h"
#include "Engine/ModuleCatalog.h"

#ifdef CORVANIX_HAVE_IMAGE_ENGINE
#include "Engine/ImageEngine.h"
#endif

extern char** environ;

namespace corvanix {

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMaxJobs = 256;

const char* const kSweepFooter = R"(
A campaign (CAMPAIGN.json) is axes of settings; every point of their cross product is booted:
  {"axes": {"ec.regs.13": "0..255", "mode": "full,s3,recovery",
            "outside.ec_register_protocol": ["present", "absent", "late", "fail:0x8000000000000015"],
            "dispatch.order": ["volume", "reverse"], "straps": "0..7",
            "faults": [null, {"dxe.fail.AllocatePool": "0x8000000000000009@1"}]},
   "set": {"watchdog.accesses": "20000"}, "sample": 500, "seed": 7}
An axis is a setting (a list, a range A..B or WORD:A..B, choices a,b,c), mode, ready_to_boot, or
a group axis whose values are null or objects of settings (fault rules). "set" applies to every
boot; "sample" boots that many points drawn with "seed" instead of all.

Examples:
  corvanix sweep campaign.json --out r.jsonl             one JSON line a boot, after a header
  corvanix sweep campaign.json --jobs 8 --out r.jsonl    the same in 8 processes
  corvanix sweep campaign.json --shard 3/8 --out r3.jsonl    every 8th point from the 3rd (job arrays)
  corvanix sweep merge r1.jsonl ... r8.jsonl --out r.jsonl    none missing or doubled
  corvanix sweep summary r.jsonl --out repro         outcomes, deciding axes, reproducers
  parallel corvanix sweep campaign.json --shard {}/8 --out r{}.jsonl ::: 1 2 3 4 5 6 7 8
)";

struct SweepOptions {
  CLI::App* merge = nullptr;
  CLI::App* summary = nullptr;
  CLI::Option* summaryEngine = nullptr;
  std::string campaign, out, shard = "1/1", jobs = "1", sample, seed;
  std::string engine =
#ifdef CORVANIX_HAVE_IMAGE_ENGINE
      "image";
#else
      "native";
#endif
  std::vector<std::string> mergeFiles;
  std::string mergeOut;
  std::string summaryFile, summaryOut;
  bool summaryJson = false, noReduce = false;
};

int Refuse(const std::string& why) {
  std::fprintf(stderr, "corvanix: %s\n", why.c_str());
  return 2;
}

EngineKind Engine(const std::string& name) {
  return name == "native" ? EngineKind::Native : EngineKind::Image;
}

std::string ScratchDir() {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp");
}

// Runs shard K/N as `jobs` processes of this program, each shard K + N*(j-1) of N*jobs, and
// merges their files into shard K/N.
int RunJobs(const SweepOptions& o, Shard shard, uint64_t jobs) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> parts;
  std::vector<pid_t> pids;
  for (uint64_t j = 1; j <= jobs; ++j) {
    const Shard part{shard.k + shard.n * (j - 1), shard.n * jobs};
    parts.push_back(ScratchDir() + "/corvanix-sweep-" + std::to_string(::getpid()) + "-" + std::to_string(j) +
                    ".jsonl");
    std::vector<std::string> args = {self,
                                     "sweep",
                                     o.campaign,
                                     "--engine",
                                     o.engine,
                                     "--shard",
                                     std::to_string(part.k) + "/" + std::to_string(part.n),
                                     "--out",
                                     parts.back()};
    if (!o.sample.empty()) args.insert(args.end(), {"--sample", o.sample});
    if (!o.seed.empty()) args.insert(args.end(), {"--seed", o.seed});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      return Refuse("sweep: cannot start a job of '" + self + "'");
    }
    pids.push_back(pid);
  }
  std::string failed;
  for (size_t j = 0; j < pids.size(); ++j) {
    int status = 0;
    waitpid(pids[j], &status, 0);
    if ((!WIFEXITED(status) || WEXITSTATUS(status) != 0) && failed.empty()) {
      failed = "sweep: job " + std::to_string(j + 1) + " of " + std::to_string(jobs) + " failed";
    }
  }
  auto cleanup = [&] {
    for (const std::string& p : parts) std::remove(p.c_str());
  };
  if (!failed.empty()) {
    cleanup();
    return Refuse(failed);
  }
  std::vector<SweepFile> files;
  for (const std::string& p : parts) {
    auto f = ReadSweepFile(p);
    if (!f.ok()) {
      cleanup();
      return Refuse(f.error());
    }
    files.push_back(std::move(*f));
  }
  cleanup();
  auto merged = MergeSweepFiles(files, shard);
  if (!merged.ok()) return Refuse(merged.error());
  if (auto w = WriteOutputFile(o.out, *merged, "sweep result '" + o.out + "'"); !w.ok())
    return Refuse(w.error());
  return 0;
}

int RunSweep(const SweepOptions& o) {
  if (o.campaign.empty())
    return Refuse("sweep: give a campaign file (sweep CAMPAIGN.json --out FILE), or merge/summary");
  if (o.out.empty()) return Refuse("sweep: --out FILE is needed: where the result lines go");
  if (o.engine != "image" && o.engine != "native")
    return Refuse("--engine '" + o.engine + "': image or native");
  if (auto files =
          CheckOutputs({{o.campaign, "campaign", false}, {o.out, "--out", true}}, FindBuildPaths().buildDir);
      !files.ok()) {
    return Refuse(files.error());
  }
  auto campaign = LoadCampaign(o.campaign);
  if (!campaign.ok()) return Refuse(campaign.error());
  uint64_t v = 0;
  if (!o.sample.empty()) {
    if (!ParseBounded("--sample", o.sample, kMaxSweepPoints, &v)) return 2;
    if (v == 0) return Refuse("--sample: 0 points is none; give at least 1");
    campaign->sample = v;
  }
  if (!o.seed.empty()) {
    if (!ParseBounded("--seed", o.seed, UINT64_MAX, &v)) return 2;
    campaign->seed = v;
  }
  campaign->digest = CampaignDigest(*campaign);
  auto shard = ParseShard(o.shard);
  if (!shard.ok()) return Refuse(shard.error());
  uint64_t jobs = 1;
  if (!ParseBounded("--jobs", o.jobs, kMaxJobs, &jobs)) return 2;
  if (jobs == 0) return Refuse("--jobs: 0 jobs run nothing; give at least 1");
  auto indices = CampaignPoints(*campaign);
  if (!indices.ok()) return Refuse(indices.error());

  const Clock::time_point start = Clock::now();
  const uint64_t boots = ShardSize(indices->size(), *shard);
  int status = 0;
  if (jobs > 1) {
    status = RunJobs(o, *shard, jobs);
  } else {
#ifdef CORVANIX_HAVE_IMAGE_ENGINE
    ImageWarmStart warm;
    warm.LeaveEmulatorsToProcessExit();
#endif
    auto ran = RunSweepShard(*campaign, *indices, *shard, Engine(o.engine), o.out, {});
    if (!ran.ok()) return Refuse(ran.error());
  }
  if (status != 0) return status;
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  std::fprintf(stderr, "corvanix: sweep: %llu boots (shard %s of %zu points) in %.2f s, %.0f boots/s\n",
               static_cast<unsigned long long>(boots), o.shard.c_str(), indices->size(), s,
               s > 0 ? static_cast<double>(boots) / s : 0.0);
  return 0;
}

int RunMerge(const SweepOptions& o) {
  if (o.mergeOut.empty()) return Refuse("sweep merge: --out FILE is needed");
  std::vector<FileUse> uses;
  for (const std::string& f : o.mergeFiles) uses.push_back({f, "shard", false});
  uses.push_back({o.mergeOut, "--out", true});
  if (auto files = CheckOutputs(uses, FindBuildPaths().buildDir); !files.ok()) return Refuse(files.error());
  std::vector<SweepFile> files;
  for (const std::string& p : o.mergeFiles) {
    auto f = ReadSweepFile(p);
    if (!f.ok()) return Refuse(f.error());
    files.push_back(std::move(*f));
  }
  auto merged = MergeSweepFiles(files, Shard{1, 1});
  if (!merged.ok()) return Refuse("sweep merge: " + merged.error());
  if (auto w = WriteOutputFile(o.mergeOut, *merged, "sweep result '" + o.mergeOut + "'"); !w.ok()) {
    return Refuse(w.error());
  }
  return 0;
}

int RunSummary(const SweepOptions& o) {
  auto file = ReadSweepFile(o.summaryFile);
  if (!file.ok()) return Refuse(file.error());
  if (!o.summaryOut.empty()) {
    if (auto dir = CheckOutputFolder(o.summaryOut, "--out", FindBuildPaths().buildDir); !dir.ok()) {
      return Refuse(dir.error());
    }
  }
#ifdef CORVANIX_HAVE_IMAGE_ENGINE
  ImageWarmStart warm;
  warm.LeaveEmulatorsToProcessExit();
#endif
  // The reproducers are booted on the engine the campaign's boots had, unless told otherwise.
  std::string engineName = o.engine;
  if (o.summaryEngine->count() == 0 && file->header["sweep"].contains("engine") &&
      file->header["sweep"]["engine"].is_string()) {
    engineName = file->header["sweep"]["engine"].get<std::string>();
  }
  if (engineName != "image" && engineName != "native")
    return Refuse("--engine '" + engineName + "': image or native");
  const EngineKind engine = Engine(engineName);
  SweepReboot reboot;
  if (!o.noReduce) reboot = [engine](const SweepBoot& b) { return BootSweepSettings(b, engine); };
  auto summary = SummarizeSweep(*file, reboot);
  if (!summary.ok()) return Refuse(summary.error());
  std::vector<std::pair<int, std::string>> paths;
  if (!o.summaryOut.empty()) {
    std::filesystem::create_directories(o.summaryOut);
    for (Json& outcome : (*summary)["outcomes"]) {
      if (!outcome.contains("reproducer")) continue;
      const int n = outcome["outcome"].get<int>();
      const std::string path = o.summaryOut + "/outcome-" + std::to_string(n) + ".json";
      if (auto w = WriteOutputFile(path, outcome["reproducer"]["board"].dump(2) + "\n",
                                   "reproducer '" + path + "'");
          !w.ok()) {
        return Refuse(w.error());
      }
      outcome["reproducer"]["file"] = path;
      paths.emplace_back(n, path);
    }
  }
  if (o.summaryJson) {
    std::printf("%s\n", summary->dump(2).c_str());
  } else {
    std::fputs(FormatSweepSummary(*summary, paths).c_str(), stdout);
  }
  return 0;
}

}  // namespace

Command AddSweepCommand(CLI::App& parent) {
  auto o = std::make_shared<SweepOptions>();
  CLI::App* app = parent.add_subcommand("sweep", "boot every point of a campaign over the board's settings");
  app->footer(kSweepFooter);
  app->add_option("campaign", o->campaign, "the campaign (JSON: axes of settings)");
  app->add_option("--out", o->out, "where the result lines go (one JSON line a boot, a header first)");
  app->add_option("--shard", o->shard, "take shard K of N: every Nth point from the Kth, e.g. --shard 3/8")
      ->capture_default_str();
  app->add_option("--jobs", o->jobs, "run the shard as N processes here")->capture_default_str();
  app->add_option("--sample", o->sample, "a seeded sample of N points instead of the whole cross product");
  app->add_option("--seed", o->seed, "the sample's seed (default: the campaign's, else 1)");
  app->add_option("--engine", o->engine, "image (the real images) or native")->capture_default_str();
  o->merge = app->add_subcommand("merge", "join the shards of one campaign, none missing or doubled");
  o->merge->add_option("files", o->mergeFiles, "the shards' result files")->required();
  o->merge->add_option("--out", o->mergeOut, "the merged result file")->required();
  o->summary = app->add_subcommand("summary", "group a campaign's boots by behaviour, with reproducers");
  o->summary->add_option("file", o->summaryFile, "a result file of sweep or sweep merge")->required();
  o->summary->add_option("--out", o->summaryOut,
                         "write each outcome's reproducer as DIR/outcome-N.json (a --board file)");
  o->summary->add_flag("--json", o->summaryJson, "print the summary as JSON");
  o->summary->add_flag("--no-reduce", o->noReduce,
                       "give reproducers as the boots had them, without re-booting");
  o->summaryEngine = o->summary->add_option(
      "--engine", o->engine, "the engine that re-boots to reduce reproducers (default: the campaign's)");
  return {app, [o] {
            if (*o->merge) return RunMerge(*o);
            if (*o->summary) return RunSummary(*o);
            return RunSweep(*o);
          }};
}

}  // namespace corvanix
