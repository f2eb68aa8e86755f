// corvanix boot: power on and run the firmware.
#include <cstdio>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "BootOptions.h"
#include "Command.h"
#include "LogStyle.h"
#include "RepeatCommand.h"

namespace corvanix {

namespace {

// The most boots one command asks for: far beyond any use, and a bound on what a typing slip can
// cost.
constexpr uint64_t kMaxRepeat = 100000;

struct BootCommandOptions {
  BootOptions boot;
  LogStyle logStyle;
  std::string timeline;
  std::string repeat = "1";
};

int Boot(const BootCommandOptions& o) {
  BootRequest r;
  std::vector<FileUse> outputs;
  if (!o.timeline.empty()) outputs.push_back({o.timeline, "--timeline", true});
  if (!MakeRequest(o.boot, &r, outputs)) return 2;
  if (!o.timeline.empty()) r.timelinePath = o.timeline;
  r.verboseLog = o.logStyle.verbose;
  uint64_t times = 1;
  if (!ParseBounded("--repeat", o.repeat, kMaxRepeat, &times)) return 2;
  if (times == 0) {
    std::fprintf(stderr, "corvanix: --repeat: 0 boots is none; give at least 1\n");
    return 2;
  }
  return RunBootCommand(r, static_cast<unsigned>(times), o.logStyle);
}

}  // namespace

Command AddBootCommand(CLI::App& parent) {
  auto o = std::make_shared<BootCommandOptions>();
  CLI::App* app = parent.add_subcommand("boot", "power on and run the firmware");
  AddBootOptions(app, o->boot);
  app->add_option("--ready-to-boot", o->boot.readyToBoot, "how many times to signal ready-to-boot")
      ->capture_default_str();
  app->add_option("--smi", o->boot.smi, "raise the Y2K-rollover SMI after DXE: y2k (once) or y2k:N");
  AddLogOptions(app, o->logStyle);
  app->add_option("--timeline", o->timeline, "write a Chrome trace-event timeline (JSON) of the boot");
  app->add_option("--repeat", o->repeat, "boot N times in this process (a warm start), e.g. --repeat 100")
      ->capture_default_str();
  return {app, [o] { return Boot(*o); }};
}

}  // namespace corvanix
