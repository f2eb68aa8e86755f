#include "BootOptions.h"

#include <cstdio>
#include <optional>

#include <CLI/CLI.hpp>

#include "Engine/Operations.h"
#include "Engine/Platform.h"
#include "Help.h"

namespace corvanix {

namespace {

// The most ready-to-boot signals one command asks for: far beyond any use, and a bound on what a
// typing slip can cost.
constexpr uint64_t kMaxReadyToBoot = 10000;

}  // namespace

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

bool ParseBounded(const std::string& option, const std::string& text, uint64_t max, uint64_t* out) {
  auto v = ParseInteger(text);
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

namespace {

// Refuses, before anything runs, an output that would overwrite an input or another output, and
// an output that cannot be written. `extraOutputs` are the command's own outputs (--timeline).
bool CheckFiles(const BootOptions& o, const std::vector<FileUse>& extraOutputs) {
  std::vector<FileUse> uses;
  if (!o.board.empty()) uses.push_back({o.board, "--board", false});
  if (!o.fv.empty()) uses.push_back({o.fv, "--fv", false});
  if (!o.nvram.empty()) uses.push_back({o.nvram, "--nvram", true});
  if (!o.trace.empty()) uses.push_back({o.trace, "--trace", true});
  for (const auto& e : extraOutputs) uses.push_back(e);
  auto distinct = CheckDistinctFiles(uses);
  if (!distinct.ok()) {
    std::fprintf(stderr, "corvanix: %s\n", distinct.error().c_str());
    return false;
  }
  for (const auto& u : uses) {
    if (!u.output) continue;
    auto writable = CheckWritableOutput(u.path, u.role);
    if (!writable.ok()) {
      std::fprintf(stderr, "corvanix: %s\n", writable.error().c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

bool MakeRequest(const BootOptions& o, BootRequest* r, const std::vector<FileUse>& extraOutputs) {
  auto mode = ParseBootMode(o.mode);
  if (!mode.ok()) {
    std::fprintf(stderr, "corvanix: --mode %s\n", mode.error().c_str());
    return false;
  }
  r->bootMode = *mode;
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
    r->fvPath = FindBuildPaths().Volume();
  }
  uint64_t ready = 0;
  if (!ParseBounded("--ready-to-boot", o.readyToBoot, kMaxReadyToBoot, &ready)) return false;
  r->readyToBoot = static_cast<unsigned>(ready);
  if (!o.smi.empty()) {
    std::optional<uint64_t> times;
    if (o.smi == "y2k") {
      times = 1;
    } else if (o.smi.rfind("y2k:", 0) == 0) {
      auto v = ParseInteger(o.smi.substr(4));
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
    std::fprintf(stderr, "corvanix: %s\n", WithSuggestion(result.outcome).c_str());
    return result.exitCode;
  }
  if (printLog) std::fputs(result.log.c_str(), stdout);
  if (result.exitCode != 0) std::fprintf(stderr, "corvanix: %s\n", result.outcome.c_str());
  return result.exitCode;
}

std::string OneLine(const nlohmann::ordered_json& object) {
  std::string out = "{";
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it != object.begin()) out += ", ";
    out += nlohmann::ordered_json(it.key()).dump() + ": " + it.value().dump();
  }
  return out + "}";
}

}  // namespace corvanix
