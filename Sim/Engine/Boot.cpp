#include "Engine/Boot.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

#include "Core/Files.h"
#include "Core/Signals.h"
#include "Engine/BootLog.h"
#include "Engine/BootSummary.h"
#include "Engine/HandOver.h"
#include "Engine/Interfaces.h"
#include "Engine/Platform.h"
#include "Engine/Timeline.h"
#include "Engine/PeiRun.h"
#include "Engine/Published.h"
#include "Outside/SmmOutside.h"

extern char** environ;

namespace corvanix {

namespace {

// Both factories stay empty until RegisterImageEngine is called; RunBoot tests them before it
// accepts a boot with the image engine.
PeiEngineFactory gImagePei;
DxeEngineFactory gImageDxe;

// Closes a descriptor when it goes out of scope.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// The native engine runs PEI in the 32-bit helper. The request and the answer go through files
// without a name that the helper inherits as descriptors 3 and 4, so a run ended any way at all
// (SIGKILL, a power cut) leaves nothing in the temporary folder. The helper runs in its own
// process group, which the signal policy ends with the run, and dies with its parent. The answer's
// events go to `trace` as they are read. `diedBySignal`: the helper ran and was ended by a signal
// (a fault of module code, or a kill from outside): a failure of the boot, not of its setup.
Result<nlohmann::ordered_json> RunPeiInHelper(const nlohmann::ordered_json& request, Trace& trace,
                                              bool* diedBySignal) {
  std::string helper = FindBuildPaths().Host32Helper();
  if (access(helper.c_str(), X_OK) != 0) {
    return Fail("the 32-bit PEI helper '" + helper + "' is missing (build the project first)");
  }
  constexpr int kRequestFd = 3, kAnswerFd = 4;
  Descriptor req{CreateAnonymousFile()};
  Descriptor answer{CreateAnonymousFile()};
  if (req.fd < 0 || answer.fd < 0)
    return Fail(std::string("cannot make a file for the 32-bit PEI helper's request: ") +
                std::strerror(errno));
  const std::string text = request.dump();
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(req.fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return Fail(std::string("cannot write the 32-bit PEI helper's request: ") + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  const std::string parent = std::to_string(::getpid());
  std::vector<std::string> args = {helper,     "--fds", std::to_string(kRequestFd), std::to_string(kAnswerFd),
                                   "--parent", parent};
  // The helper counts its accesses, time and module in a page this process shares, so the
  // progress line follows the PEI half too. Without one it runs all the same, unseen.
  constexpr int kActivityFd = 5;
  const int activity = gBoardActivity.ShareableDescriptor();
  if (activity >= 0) {
    args.push_back("--activity");
    args.push_back(std::to_string(kActivityFd));
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, req.fd, kRequestFd);
  posix_spawn_file_actions_adddup2(&actions, answer.fd, kAnswerFd);
  if (activity >= 0) posix_spawn_file_actions_adddup2(&actions, activity, kActivityFd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid;
  const int spawned = posix_spawn(&pid, helper.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0)
    return Fail("cannot start the 32-bit PEI helper '" + helper + "': " + std::strerror(spawned));
  const int group = RegisterChildGroup(pid);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ForgetChildGroup(group);
  if (WIFSIGNALED(status)) {
    // A fault of a module's code: the helper's own line before this one names the module.
    const int sig = WTERMSIG(status);
    *diedBySignal = true;
    const char* name = sigabbrev_np(sig);
    return Fail("the 32-bit PEI helper died by signal " + std::to_string(sig) +
                (name != nullptr ? std::string(" (SIG") + name + ")" : std::string()) +
                (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE
                     ? "; its line above names the module whose code faulted, and `--engine image` "
                       "diagnoses faults of module code"
                     : ""));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Fail("the 32-bit PEI helper failed (exit " + std::to_string(WEXITSTATUS(status)) + ")");
  return ReadHandOver(answer.fd, trace);
}

// The files a boot names: none of its outputs is one of its inputs, another output or a file of
// the build (the default volume is one), and each can be written, before anything runs.
Result<void> CheckBootFiles(const BootRequest& request) {
  std::vector<FileUse> uses;
  if (request.boardFile) uses.push_back({*request.boardFile, "--board", false});
  if (request.fvPath) uses.push_back({*request.fvPath, "--fv", false});
  if (request.nvram) uses.push_back({*request.nvram, "--nvram", true});
  if (request.tracePath) uses.push_back({*request.tracePath, "--trace", true});
  if (request.timelinePath) uses.push_back({*request.timelinePath, "--timeline", true});
  return CheckOutputs(uses, FindBuildPaths().buildDir);
}

// Token settings are the values a new store starts from: given with an --nvram file that already
// exists, they would change nothing, so they are refused (naming the command that changes a
// store) instead of being ignored. Call under the store's lock.
Result<void> CheckTokenSettingsTakeEffect(const BootRequest& request, const Settings& settings) {
  struct stat st;
  if (::stat(request.nvram->c_str(), &st) != 0 && errno == ENOENT) return Ok{};
  for (const char* space : {"platform", "mfg"}) {
    for (const SettingValue& v : settings.ValuesUnder(std::string("tokens.") + space)) {
      if (!v.isExplicit || v.indices.size() != 1) continue;
      bool fromSet = false;
      for (const std::string& set : request.sets) fromSet = fromSet || set.substr(0, set.find('=')) == v.key;
      const std::string token = (std::string(space) == "mfg" ? "mfg." : "") + std::to_string(v.indices[0]);
      return Fail((fromSet ? "--set " : "the board file's ") + v.key + "=" + v.value +
                  " would be ignored: token settings only give a new store its values, and '" +
                  *request.nvram + "' exists; change it with `corvanix nvram set " + *request.nvram + " " +
                  token + "=" + (v.value == "absent" ? "absent" : v.value) +
                  "` or start it over with --reset-nvram");
    }
  }
  return Ok{};
}

// Marks a result as failed but keeps what it has gathered so far, such as the blocked list. Setup
// failures exit with 2, failures of the boot itself with 1.
BootResult Failed(BootResult r, std::string why, bool setup) {
  r.exitCode = setup ? 2 : 1;
  r.outcome = std::move(why);
  r.setupFailed = setup;
  return r;
}

// A boot the machine stopped.
BootResult Stopped(BootResult r, const MachineStop& stop) {
  r.exitCode = ExitStatus(stop);
  r.outcome = stop.reason;
  r.stop = stop;
  return r;
}

// The end record's name for how a finished run ended.
std::string EndResult(const BootRequest& request, const BootResult& r) {
  if (r.setupFailed) return "refused";
  if (r.stop) return StopKindName(r.stop->kind);
  if (r.exitCode != 0) return "fault";
  return request.until == BootRequest::Until::Full ? "ready_to_boot" : "stopped";
}

// The request the PEI phase runs from: the board's settings and the DXE half's state.
nlohmann::ordered_json PeiRequest(const BootRequest& request, const Settings& settings, Platform& platform) {
  nlohmann::ordered_json peiRequest = {
      {"settings", settings.ToJson()},
      {"boot_mode", request.bootMode},
      {"tokens", TokensToJson(platform.tokens)},
      {"t_ns", 0},
      {"seq", platform.trace.NextSeq()},
      {"trace_kinds", platform.trace.WantsAll() ? nlohmann::ordered_json(nullptr)
                                                : nlohmann::ordered_json(platform.trace.WantedKinds())},
      {"ops", request.until == BootRequest::Until::PeiEnd ? request.peiOps
              : request.keepPublished && request.until == BootRequest::Until::Full
                  ? PublishedPeiOps()
                  : nlohmann::ordered_json::array()}};
  // A bounded trace file needs only the events that fit in it: past those the helper hands over
  // what the other consumers take.
  if (auto room = platform.trace.FileRoom())
    peiRequest["trace_room"] = {{"bytes", *room}, {"kinds", platform.trace.SinkKinds()}};
  if (request.fvPath) peiRequest["fv"] = *request.fvPath;
  return peiRequest;
}

// DXE on the state PEI handed over, then ready-to-boot as many times as asked (or the request's
// DXE op instead). Returns the result to finish.
BootResult RunDxeHalf(const BootRequest& request, const std::vector<ModuleDescription>& catalog,
                      Platform& platform, BootResult result) {
  std::unique_ptr<DxeEngine> engine =
      request.engine == EngineKind::Native ? NativeDxeEngine()(platform) : gImageDxe(platform);
  std::unique_ptr<DxeCore> core = MakeDxeCore(platform, engine->machine());
  auto loadedDrivers = engine->LoadDrivers(catalog, request.fvPath.value_or(""));
  if (!loadedDrivers.ok()) return Failed(std::move(result), loadedDrivers.error(), true);
  const std::vector<DxeDriver>& drivers = *loadedDrivers;
  std::unique_ptr<SmmOutside> smm = MakeSmmOutside(platform, *core, *engine, catalog);
  DispatchReport report = RunDxePhase(platform, *core, drivers, smm.get());
  for (const BlockedDriver& b : report.blocked) {
    std::string why = b.error.empty() ? "dependency never satisfied: " + b.depex : b.error;
    result.blocked.push_back(b.name + ": " + why);
  }
  if (report.stop) return Stopped(std::move(result), *report.stop);
  if (request.smiY2k > 0) {
    try {
      smm->RaiseIchnSmi(ichn::kY2kRollover, request.smiY2k);
    } catch (const MachineStop& stop) {
      return Stopped(std::move(result), stop);
    }
  }
  if (request.until == BootRequest::Until::DxeDispatchEnd) {
    if (request.dxeOp) {
      // The op's own failure, a stop inside it included, is the boot's failure (exit 1).
      try {
        auto answer = request.dxeOp(platform, *core, engine->machine());
        if (!answer.ok()) return Failed(std::move(result), answer.error(), false);
        result.dxeAnswer = *answer;
      } catch (const MachineStop& stop) {
        return Failed(std::move(result), stop.reason, false);
      }
    }
    result.outcome = "stopped after DXE dispatch";
    return result;
  }

  // The boot manager: ready-to-boot, as many times as asked.
  for (unsigned i = 0; i < request.readyToBoot; ++i) {
    std::optional<MachineStop> stop = core->SignalReadyToBoot(1);
    if (stop) return Stopped(std::move(result), *stop);
  }
  if (request.keepPublished) {
    try {
      result.published["dxe"] = PublishedDxe(*core, engine->machine());
    } catch (const MachineStop& stop) {
      result.published["dxe"] = "unreadable: " + stop.reason;
    }
  }
  // Without a signal nothing of ready-to-boot ran: the result must not read as if it had.
  result.outcome = request.readyToBoot == 0
                       ? "DXE dispatch done; ready-to-boot not signalled (--ready-to-boot 0)"
                       : "ready to boot (ready-to-boot signalled " + std::to_string(request.readyToBoot) +
                             " time" + (request.readyToBoot == 1 ? "" : "s") + ")";
  return result;
}

}  // namespace

int ExitStatus(const MachineStop& stop) { return stop.kind == MachineStop::Kind::PoweredOff ? 0 : 1; }

const char* EngineName(EngineKind kind) { return kind == EngineKind::Native ? "native" : "image"; }

Result<uint32_t> ParseBootMode(const std::string& text) {
  if (text == "full") return bootmode::kFullConfiguration;
  if (text == "s3") return bootmode::kS3Resume;
  if (text == "recovery") return bootmode::kRecovery;
  auto v = ParseInteger(text);
  if (!v.ok() || *v > 0xFFFFFFFFu)
    return Fail("'" + text + "' is not full, s3, recovery or a boot mode number");
  return static_cast<uint32_t>(*v);
}

void RegisterImageEngine(PeiEngineFactory pei, DxeEngineFactory dxe) {
  gImagePei = std::move(pei);
  gImageDxe = std::move(dxe);
}

BootResult RunBoot(const BootRequest& request) {
  // The build's files are looked at once in a boot, however many checks read them.
  FileSignatureScope signatures;
  BootResult result;
  if (auto files = CheckBootFiles(request); !files.ok())
    return Failed(std::move(result), files.error(), true);
  auto settings = Settings::Layered(request.boardFile, request.sets);
  if (!settings.ok()) return Failed(std::move(result), settings.error(), true);
  if (request.engine == EngineKind::Image && (!gImagePei || !gImageDxe)) {
    return Failed(std::move(result), "the image engine is not part of this program", true);
  }
  auto catalog = LoadCatalog(FindBuildPaths().Manifest());
  if (!catalog.ok()) return Failed(std::move(result), catalog.error(), true);

  // The DXE half's platform owns the trace file and the token store for the whole boot; the PEI
  // half starts from its state and hands back its own. The consumers outlive the platform.
  BootLog bootLog(EngineName(request.engine), request.bootMode, request.verboseLog);
  TimelineWriter timeline;
  BootSummary summary;
  Platform platform(*settings, request.bootMode);
  if (request.keepBoardAtStart) result.boardAtStart = platform.board.SaveState();
  // Boots that share an NV store take turns: each one loads what the one before it saved.
  std::optional<FolderLock> nvramLock;
  if (request.nvram) {
    nvramLock.emplace(*request.nvram);
    // Under the lock no other boot is saving this store, so a temporary file of it is one that a
    // save cut short (a power loss, a kill) left behind; the store itself is the old or the new one.
    if (nvramLock->held()) RemoveStaleTemporaries(*request.nvram, /*ownToo=*/true);
  }
  if (request.nvram) {
    if (!request.resetNvram) {
      auto kept = CheckTokenSettingsTakeEffect(request, *settings);
      if (!kept.ok()) return Failed(std::move(result), kept.error(), true);
    }
    auto loaded = request.resetNvram ? platform.tokens.ResetNvram(*request.nvram)
                                     : platform.tokens.Load(*request.nvram);
    if (!loaded.ok()) return Failed(std::move(result), loaded.error(), true);
  }
  platform.trace.KeepEvents(request.keepEvents);
  if (request.tracePath) {
    auto opened = platform.trace.Open(*request.tracePath);
    if (!opened.ok()) return Failed(std::move(result), opened.error(), true);
    platform.trace.SetMaxFileBytes(settings->Uint("trace.max_bytes"));
  }
  if (request.timelinePath) {
    timeline.CountInstructions(request.instructions);
    auto opened = timeline.Open(*request.timelinePath);
    if (!opened.ok()) {
      platform.trace.Abandon();
      return Failed(std::move(result), opened.error(), true);
    }
    platform.trace.AddSink(&timeline);
  }
  platform.trace.AddSink(&bootLog);
  if (request.keepSummary) platform.trace.AddSink(&summary);
  // A refused run leaves every output as it was: the store unsaved, the old trace and timeline.
  // A run that ran writes them all; a write that fails is reported, after the run's own failure
  // when it had one.
  auto finish = [&](BootResult r) {
    auto report = [&](const Result<void>& written) {
      if (written.ok()) return;
      if (r.exitCode == 0) {
        r.exitCode = 1;
        r.outcome = written.error();
      } else {
        r.outcome += "; " + written.error();
      }
    };
    r.result = EndResult(request, r);
    if (r.setupFailed) {
      platform.trace.Abandon();
    } else {
      if (request.nvram) report(platform.tokens.Save(*request.nvram));
      r.result = EndResult(request, r);
      platform.trace.End(r.result, r.outcome, r.exitCode);
      if (auto cut = platform.trace.CutAtSeq()) {
        bootLog.NoteAtEnd("trace '" + *request.tracePath + "' cut at trace.max_bytes=" +
                          std::to_string(settings->Uint("trace.max_bytes")) + ": the events from seq " +
                          std::to_string(*cut) + " to " + std::to_string(platform.trace.NextSeq() - 2) +
                          " are left out, the end record follows");
      }
      report(platform.trace.Close());
      report(timeline.Finish(platform.trace));
    }
    if (request.keepEvents) r.events = platform.trace.Events();
    r.eventCount = platform.trace.NextSeq() - 1;
    r.board = platform.board.SaveState();
    r.log = bootLog.Finish(r.blocked, r.outcome, platform.trace.LastTimeNs());
    if (request.keepSummary) r.summary = summary.ToJson(platform.trace.LastTimeNs());
    platform.trace.RemoveSink(&bootLog);
    platform.trace.RemoveSink(&summary);
    platform.trace.RemoveSink(&timeline);
    return r;
  };

  // PEI.
  if (request.fvPath && request.engine != EngineKind::Image)
    return finish(
        Failed(std::move(result), "--fv boots the images in the volume: it needs --engine image", true));
  const nlohmann::ordered_json peiRequest = PeiRequest(request, *settings, platform);
  nlohmann::ordered_json answer;
  if (request.engine == EngineKind::Native) {
    bool diedBySignal = false;
    auto helped = RunPeiInHelper(peiRequest, platform.trace, &diedBySignal);
    if (!helped.ok()) return finish(Failed(std::move(result), helped.error(), !diedBySignal));
    answer = std::move(*helped);
  } else {
    answer = RunPeiRequest(peiRequest, gImagePei, platform.trace);
  }
  auto pei = ReadPeiAnswer(answer);
  if (!pei.ok()) return finish(Failed(std::move(result), pei.error(), true));
  platform.board.LoadState(pei->board);
  TokensFromJson(pei->tokens, platform.tokens);
  if (request.keepPublished && request.until == BootRequest::Until::Full && !pei->stop) {
    result.published["pei"] = PublishedPei(pei->ops);
    // The policy record PolicyUpdatePei fills in the outside component's PPI.
    if (pei->policyRecord) result.published["pei"]["PLATFORM_POLICY_PPI record"] = *pei->policyRecord;
  }
  result.peiOps = std::move(pei->ops);
  if (pei->policyRecord) {
    result.policyRecord = *pei->policyRecord;
    bootLog.NoteUnder("PolicyUpdatePei", PolicyRecordNote(result.policyRecord));
  }
  for (const DispatchRecord& m : pei->modules) {
    if (!m.ran && !m.unmet.empty()) result.blocked.push_back(m.name + ": " + m.unmet);
  }
  if (pei->stop) {
    // What the devices say of how the board was left (LAN wake-up armed or not).
    if (pei->stop->kind == MachineStop::Kind::PoweredOff) {
      for (const std::string& note : platform.board.PowerOffNotes()) bootLog.NoteAtEnd(note);
    }
    return finish(Stopped(std::move(result), *pei->stop));
  }
  if (request.until == BootRequest::Until::PeiEnd) {
    result.outcome = "stopped after PEI dispatch";
    return finish(std::move(result));
  }
  return finish(RunDxeHalf(request, *catalog, platform, std::move(result)));
}

}  // namespace corvanix
