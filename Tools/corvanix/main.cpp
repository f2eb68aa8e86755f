// corvanix: powers on the simulated Corvanix 4500 and runs its firmware.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "Core/Files.h"
#include "Engine/Boot.h"
#include "Engine/BootLog.h"
#include "Engine/Interfaces.h"
#include "Engine/Operations.h"
#include "Engine/Platform.h"
#include "BenchCommand.h"
#include "Engine/Timeline.h"
#include "DecodeCommand.h"
#include "FvCommand.h"
#include "Help.h"
#include "LogStyle.h"
#include "RepeatCommand.h"
#include "Outside/TokenRegistry.h"
#include "Trace/Trace.h"

#ifdef CORVANIX_HAVE_IMAGE_ENGINE
#include "Engine/ImageEngine.h"
#endif
#ifdef CORVANIX_HAVE_OVMF
#include "OvmfCommand.h"
#endif

namespace {

using corvanix::BootRequest;
using corvanix::BootResult;
using corvanix::EngineKind;
using Json = nlohmann::ordered_json;

struct BootOptions {
  std::string mode = "full";
  std::string board;
  std::vector<std::string> sets;
  std::string nvram;
  bool resetNvram = false;
  std::string trace;
  std::string fv;
  std::string readyToBoot = "1";
  std::string smi;  // y2k or y2k:N
  std::string engine =
#ifdef CORVANIX_HAVE_IMAGE_ENGINE
      "image";
#else
      "native";
#endif
};

void AddBootOptions(CLI::App* app, BootOptions& o) {
  app->add_option("--mode", o.mode, "boot mode: full, s3 (S3 resume), recovery or a number, e.g. --mode 0x11")
      ->capture_default_str();
  app->add_option("--board", o.board,
                  "board settings file (JSON, dotted or nested keys), e.g. --board lab.json");
  app->add_option(
      "--set", o.sets,
      "one board setting KEY=VALUE, repeatable, e.g. --set ec.regs.13=0x04 (see corvanix settings)");
  app->add_option("--nvram", o.nvram,
                  "NV store file kept across boots (made when missing), e.g. --nvram nv.json");
  app->add_flag("--reset-nvram", o.resetNvram, "start the --nvram file over from the factory values");
  app->add_option("--trace", o.trace, "write every access (JSON lines) to this file, e.g. --trace t.jsonl");
  app->add_option(
      "--fv", o.fv,
      "boot the modules of this firmware volume (image engine; default: the build's), e.g. --fv other.fv");
  app->add_option("--engine", o.engine, "image (the real images, emulated) or native (the host builds)")
      ->check(CLI::IsMember({"native", "image"}))
      ->capture_default_str();
}

// The most ready-to-boot signals and dump bytes one command asks for: far beyond any use, and a
// bound on what a typing slip can cost.
constexpr uint64_t kMaxReadyToBoot = 10000;
constexpr uint64_t kMaxDumpLength = 1 << 20;
constexpr uint64_t kMaxRepeat = 100000;

// A strictly spelt number no larger than `max`, or a message naming the option.
bool ParseBounded(const std::string& option, const std::string& text, uint64_t max, uint64_t* out) {
  auto v = corvanix::ParseInteger(text);
  if (!v.ok()) {
    std::fprintf(stderr, "corvanix: %s: %s\n", option.c_str(), v.error().c_str());
    return false;
  }
  if (*v > max) {
    std::fprintf(stderr, "corvanix: %s: %s is more than the %llu allowed\n", option.c_str(), text.c_str(),
                 static_cast<unsigned long long>(max));
    return false;
  }
  *out = *v;
  return true;
}

// Refuses, before anything runs, an output that would overwrite an input or another output, and
// an output that cannot be written. `extraOutputs` are the command's own outputs (--timeline).
bool CheckFiles(const BootOptions& o, const std::vector<corvanix::FileUse>& extraOutputs) {
  std::vector<corvanix::FileUse> uses;
  if (!o.board.empty()) uses.push_back({o.board, "--board", false});
  if (!o.fv.empty()) uses.push_back({o.fv, "--fv", false});
  if (!o.nvram.empty()) uses.push_back({o.nvram, "--nvram", true});
  if (!o.trace.empty()) uses.push_back({o.trace, "--trace", true});
  for (const auto& e : extraOutputs) uses.push_back(e);
  auto distinct = corvanix::CheckDistinctFiles(uses);
  if (!distinct.ok()) {
    std::fprintf(stderr, "corvanix: %s\n", distinct.error().c_str());
    return false;
  }
  for (const auto& u : uses) {
    if (!u.output) continue;
    auto writable = corvanix::CheckWritableOutput(u.path, u.role);
    if (!writable.ok()) {
      std::fprintf(stderr, "corvanix: %s\n", writable.error().c_str());
      return false;
    }
  }
  return true;
}

// Fills a boot request from the options; false with a message on a bad value.
bool MakeRequest(const BootOptions& o, BootRequest* r,
                 const std::vector<corvanix::FileUse>& extraOutputs = {}) {
  if (o.mode == "full") {
    r->bootMode = corvanix::bootmode::kFullConfiguration;
  } else if (o.mode == "s3") {
    r->bootMode = corvanix::bootmode::kS3Resume;
  } else if (o.mode == "recovery") {
    r->bootMode = corvanix::bootmode::kRecovery;
  } else {
    auto v = corvanix::ParseInteger(o.mode);
    if (!v.ok() || *v > 0xFFFFFFFFu) {
      std::fprintf(stderr, "corvanix: --mode '%s' is not full, s3, recovery or a boot mode number\n",
                   o.mode.c_str());
      return false;
    }
    r->bootMode = static_cast<uint32_t>(*v);
  }
  r->engine = o.engine == "native" ? EngineKind::Native : EngineKind::Image;
  if (!o.board.empty()) r->boardFile = o.board;
  r->sets = o.sets;
  if (!o.nvram.empty()) r->nvram = o.nvram;
  if (o.resetNvram && o.nvram.empty()) {
    std::fprintf(stderr, "corvanix: --reset-nvram needs --nvram FILE\n");
    return false;
  }
  r->resetNvram = o.resetNvram;
  if (!o.trace.empty()) r->tracePath = o.trace;
  if (!o.fv.empty()) {
    r->fvPath = o.fv;
  } else if (r->engine == EngineKind::Image) {
    // The real images boot as the board boots them: from the firmware volume the build packed.
    r->fvPath = corvanix::FindBuildPaths().Volume();
  }
  uint64_t ready = 0;
  if (!ParseBounded("--ready-to-boot", o.readyToBoot, kMaxReadyToBoot, &ready)) return false;
  r->readyToBoot = static_cast<unsigned>(ready);
  if (!o.smi.empty()) {
    std::optional<uint64_t> times;
    if (o.smi == "y2k") {
      times = 1;
    } else if (o.smi.rfind("y2k:", 0) == 0) {
      auto v = corvanix::ParseInteger(o.smi.substr(4));
      if (v.ok() && *v <= kMaxReadyToBoot) times = *v;
    }
    if (!times) {
      std::fprintf(stderr, "corvanix: --smi '%s' is not y2k or y2k:N (N up to 10000)\n", o.smi.c_str());
      return false;
    }
    r->smiY2k = static_cast<unsigned>(*times);
  }
  return CheckFiles(o, extraOutputs);
}

int Report(const BootResult& result, bool printLog) {
  if (result.setupFailed) {
    std::fprintf(stderr, "corvanix: %s\n", corvanix::WithSuggestion(result.outcome).c_str());
    return result.exitCode;
  }
  if (printLog) std::fputs(result.log.c_str(), stdout);
  if (result.exitCode != 0) std::fprintf(stderr, "corvanix: %s\n", result.outcome.c_str());
  return result.exitCode;
}

std::vector<uint64_t> ParsePath(const std::string& text, bool* ok) {
  std::vector<uint64_t> out;
  *ok = true;
  size_t start = 0;
  while (!text.empty() && start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    auto v = corvanix::ParseInteger(piece);
    if (!v.ok()) {
      std::fprintf(stderr, "corvanix: --path: %s\n", v.error().c_str());
      *ok = false;
      return {};
    }
    out.push_back(*v);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// {"status": 0, "result": 7}: one object, spaced for reading.
std::string OneLine(const Json& object) {
  std::string out = "{";
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it != object.begin()) out += ", ";
    out += Json(it.key()).dump() + ": " + it.value().dump();
  }
  return out + "}";
}

// Which phase an interface lives in when --phase is not given.
std::string DefaultPhase(const std::string& name) {
  return name.size() > 4 && name.compare(name.size() - 4, 4, "_PPI") == 0 ? "pei" : "dxe";
}

}  // namespace

int main(int argc, char** argv) {
#ifdef CORVANIX_HAVE_IMAGE_ENGINE
  corvanix::RegisterImageEngineFactories();
#endif
  CLI::App app{"corvanix: the Corvanix 4500 board simulator"};
  app.require_subcommand(1);

  BootOptions boot;
  CLI::App* bootCmd = app.add_subcommand("boot", "power on and run the firmware");
  AddBootOptions(bootCmd, boot);
  bootCmd->add_option("--ready-to-boot", boot.readyToBoot, "how many times to signal ready-to-boot")
      ->capture_default_str();
  bootCmd->add_option("--smi", boot.smi, "raise the Y2K-rollover SMI after DXE: y2k (once) or y2k:N");
  corvanix::LogStyle logStyle;
  corvanix::AddLogOptions(bootCmd, logStyle);
  std::string timeline;
  bootCmd->add_option("--timeline", timeline, "write a Chrome trace-event timeline (JSON) of the boot");
  std::string repeat = "1";
  bootCmd->add_option("--repeat", repeat, "boot N times in this process (a warm start), e.g. --repeat 100")
      ->capture_default_str();

  BootOptions dumpBoot;
  std::string dumpTarget, dumpPhase, dumpPath;
  std::string dumpLength = "16";
  CLI::App* dumpCmd = app.add_subcommand("dump", "boot, then print the bytes of a published interface");
  dumpCmd->add_option("target", dumpTarget, "interface name (TOKEN_MAP_PROTOCOL) or GUID")->required();
  AddBootOptions(dumpCmd, dumpBoot);
  dumpCmd->add_option("--phase", dumpPhase, "pei or dxe (default: from the name)")
      ->check(CLI::IsMember({"pei", "dxe"}));
  dumpCmd->add_option("--path", dumpPath, "pointer offsets to follow, OFF[,OFF...]");
  dumpCmd->add_option("--length", dumpLength, "bytes to print")->capture_default_str();
  bool dumpDecode = false;
  dumpCmd->add_flag("--decode", dumpDecode, "print the structure as named fields and rows instead of bytes")
      ->excludes("--path")
      ->excludes("--length");

  BootOptions callBoot;
  std::string callMember, callPhase;
  std::vector<std::string> callArgs;
  CLI::App* callCmd = app.add_subcommand("call", "boot, then call a published function as an outside caller");
  callCmd->add_option("member", callMember, "INTERFACE.MEMBER, e.g. EC_REGISTER_PPI.Read")->required();
  callCmd->add_option("args", callArgs, "integer arguments");
  AddBootOptions(callCmd, callBoot);
  callCmd->add_option("--phase", callPhase, "pei or dxe (default: the member's)")
      ->check(CLI::IsMember({"pei", "dxe"}));

  corvanix::FvCommand fv;
  CLI::App* fvCmd = app.add_subcommand("fv", "build the firmware volume from the images, or list one");
  fvCmd->add_option("--out", fv.out, "where to write the volume (default: build/fw/Corvanix4500.fv)");
  fvCmd->add_option("--list", fv.list, "list the files of this volume instead");
  fvCmd->add_option("--report", fv.report, "json: print the image and volume sizes")
      ->check(CLI::IsMember({"json"}));
  fvCmd->add_option("--board", fv.board, "board settings file (JSON); fv.top places the volume");
  fvCmd->add_option("--set", fv.sets, "a board setting KEY=VALUE, e.g. fv.top=0xFFF00000");

  std::string settingsKey;
  CLI::App* settingsCmd = app.add_subcommand(
      "settings",
      "list every board setting with its default and what reads it, or explain one: settings KEY");
  settingsCmd->add_option("key", settingsKey, "a setting to explain, e.g. ec.regs.13");

  corvanix::BenchCommand bench;
  CLI::App* benchCmd = app.add_subcommand("bench", "run the benchmarks and print their tables");
  benchCmd->add_flag("--json", bench.json, "machine-readable output");
  benchCmd->add_option("--runs", bench.runs, "timed runs per row (the median is quoted)")
      ->capture_default_str();

#ifdef CORVANIX_HAVE_OVMF
  corvanix::OvmfCommand ovmf;
  corvanix::AddOvmfCommand(app, ovmf);
#endif

  CLI::App* traceCmd = app.add_subcommand("trace", "work with traces");
  traceCmd->require_subcommand(1);
  std::string traceA, traceB;
  CLI::App* diffCmd = traceCmd->add_subcommand("diff", "compare two traces event by event");
  diffCmd->add_option("a", traceA)->required();
  diffCmd->add_option("b", traceB)->required();

  corvanix::AddExamples(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help answers with exit 0; every other mistake is one line and exit 2.
    if (e.get_exit_code() == 0) return app.exit(e);
    std::fprintf(stderr, "corvanix: %s (see corvanix --help)\n",
                 corvanix::ExplainParseError(app, e.what(), argc, argv).c_str());
    return 2;
  }

  if (*bootCmd) {
    BootRequest r;
    std::vector<corvanix::FileUse> outputs;
    if (!timeline.empty()) outputs.push_back({timeline, "--timeline", true});
    if (!MakeRequest(boot, &r, outputs)) return 2;
    if (!timeline.empty()) r.timelinePath = timeline;
    r.verboseLog = logStyle.verbose;
    uint64_t times = 1;
    if (!ParseBounded("--repeat", repeat, kMaxRepeat, &times)) return 2;
    if (times == 0) {
      std::fprintf(stderr, "corvanix: --repeat: 0 boots is none; give at least 1\n");
      return 2;
    }
    return corvanix::RunBootCommand(r, static_cast<unsigned>(times), logStyle);
  }

  if (*dumpCmd) {
    BootRequest r;
    if (!MakeRequest(dumpBoot, &r)) return 2;
    if (dumpDecode) return corvanix::RunDecodedDump(dumpTarget, dumpPhase, std::move(r));
    uint64_t length = 0;
    if (!ParseBounded("--length", dumpLength, kMaxDumpLength, &length)) return 2;
    bool ok;
    std::vector<uint64_t> path = ParsePath(dumpPath, &ok);
    if (!ok) return 2;
    std::string phase = dumpPhase.empty() ? DefaultPhase(dumpTarget) : dumpPhase;
    auto guid = corvanix::InterfaceGuid(dumpTarget);
    if (!guid.ok()) {
      std::fprintf(stderr, "corvanix: %s\n", guid.error().c_str());
      return 2;
    }
    std::vector<uint8_t> bytes;
    if (phase == "pei") {
      r.until = BootRequest::Until::PeiEnd;
      r.peiOps =
          Json::array({Json{{"op", "dump"}, {"target", dumpTarget}, {"path", path}, {"length", length}}});
      BootResult result = corvanix::RunBoot(r);
      if (result.exitCode != 0 || result.setupFailed) return Report(result, false);
      const Json& answer = result.peiOps.at(0);
      if (!answer.value("ok", false)) {
        std::fprintf(stderr, "corvanix: %s\n", answer.value("error", std::string("dump failed")).c_str());
        return 1;
      }
      bytes = answer["bytes"].get<std::vector<uint8_t>>();
    } else {
      r.until = BootRequest::Until::DxeDispatchEnd;
      r.dxeOp = [&](corvanix::Platform&, corvanix::DxeCore& core,
                    corvanix::Machine& m) -> corvanix::Result<Json> {
        if (!core.IsInstalled(*guid))
          return corvanix::Fail(dumpTarget + " is not installed after DXE dispatch");
        auto b = corvanix::DumpBytes(m, core.LocateProtocol(*guid), path, length);
        if (!b.ok()) return corvanix::Fail(b.error());
        return Json(*b);
      };
      BootResult result = corvanix::RunBoot(r);
      if (result.exitCode != 0 || result.setupFailed) return Report(result, false);
      bytes = result.dxeAnswer->get<std::vector<uint8_t>>();
    }
    std::printf("%s\n", corvanix::HexString(bytes).c_str());
    return 0;
  }

  if (*callCmd) {
    BootRequest r;
    if (!MakeRequest(callBoot, &r)) return 2;
    auto form = corvanix::FindMember(callMember);
    if (!form.ok()) {
      std::fprintf(stderr, "corvanix: %s\n", form.error().c_str());
      return 2;
    }
    auto parsed = corvanix::ParseArguments(*form, callArgs);
    if (!parsed.ok()) {
      std::fprintf(stderr, "corvanix: %s\n", parsed.error().c_str());
      return 2;
    }
    const std::vector<uint64_t> ints = *parsed;
    std::string phase = callPhase.empty() ? (form->phase == corvanix::Phase::Pei ? "pei" : "dxe") : callPhase;
    Json answer;
    if (phase == "pei") {
      r.until = BootRequest::Until::PeiEnd;
      r.peiOps = Json::array({Json{{"op", "call"}, {"member", callMember}, {"args", ints}}});
      BootResult result = corvanix::RunBoot(r);
      if (result.exitCode != 0 || result.setupFailed) return Report(result, false);
      const Json& a = result.peiOps.at(0);
      if (a.value("stop", std::string()) == "powered_off") {
        // A function that turns the board off (LAN_WAKE_PPI.ArmWakeAndPowerOff) ends as it means
        // to, without a status to return.
        std::printf("%s\n", OneLine(Json{{"status", nullptr}, {"stop", a["error"]}}).c_str());
        return 0;
      }
      if (!a.value("ok", false)) {
        std::fprintf(stderr, "corvanix: %s\n", a.value("error", std::string("call failed")).c_str());
        return 1;
      }
      answer = a["result"];
    } else {
      r.until = BootRequest::Until::DxeDispatchEnd;
      r.dxeOp = [&](corvanix::Platform& platform, corvanix::DxeCore& core,
                    corvanix::Machine& m) -> corvanix::Result<Json> {
        corvanix::Addr iface = 0;
        if (form->interface == "TOKEN_HANDLER_RECORD") {
          iface = corvanix::RegisteredTokenHandlerRecord(core);
          if (iface == 0)
            return corvanix::Fail("no TOKEN_HANDLER_RECORD was registered with the token registry");
        } else {
          auto guid = corvanix::InterfaceGuid(form->interface);
          if (!guid.ok()) return corvanix::Fail(guid.error());
          if (!core.IsInstalled(*guid))
            return corvanix::Fail(form->interface + " is not installed after DXE dispatch");
          iface = core.LocateProtocol(*guid);
        }
        return corvanix::CallMember(m, *form, iface, iface, ints,
                                    [&](corvanix::Addr fn, const std::vector<uint64_t>& args) {
                                      return corvanix::CallPublishedDxe(platform, m, "", fn, args);
                                    });
      };
      BootResult result = corvanix::RunBoot(r);
      if (result.exitCode != 0 || result.setupFailed) return Report(result, false);
      answer = *result.dxeAnswer;
    }
    std::printf("%s\n", OneLine(answer).c_str());
    return 0;
  }

  if (*fvCmd) return corvanix::RunFvCommand(fv);
#ifdef CORVANIX_HAVE_OVMF
  if (*ovmf.app) return corvanix::RunOvmfCommand(ovmf);
#endif

  if (*settingsCmd) {
    if (!settingsKey.empty()) {
      std::string text;
      const bool known = corvanix::ExplainSetting(settingsKey, &text);
      std::fputs((known ? text : "corvanix: " + text + "\n").c_str(), known ? stdout : stderr);
      return known ? 0 : 2;
    }
    for (const auto& s : corvanix::Settings().List()) {
      std::string readers;
      for (const std::string& reader : s.readers) readers += (readers.empty() ? "" : ", ") + reader;
      std::printf("%-26s %-14s %-24s %s (read by %s)\n", s.key.c_str(), s.defaultValue.c_str(),
                  s.kind.c_str(), s.help.c_str(), readers.c_str());
    }
    return 0;
  }

  if (*benchCmd) return corvanix::RunBenchCommand(bench);

  if (*diffCmd) {
    auto diff = corvanix::DiffTraceFiles(traceA, traceB);
    if (!diff.ok()) {
      std::fprintf(stderr, "corvanix: %s\n", diff.error().c_str());
      return 2;
    }
    if (diff->identical) {
      std::printf("traces are identical\n");
      return 0;
    }
    for (const std::string& line : diff->lines) std::printf("%s\n", line.c_str());
    return 1;
  }
  return 0;
}
