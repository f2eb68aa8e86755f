// corvanix boot: power on and run the firmware.
#include <cstdio>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "BootOptions.h"
#include "Command.h"
#include "Debug/Execution.h"
#include "Debug/GdbStub.h"
#include "Debug/Profile.h"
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
  std::string gdbPort;
  bool gdbWait = false;
  bool profile = false;
  bool images = false;
};

// Functions shown under each module in the profile table.
constexpr size_t kProfileFunctions = 4;

int BootAndServe(const BootCommandOptions& o, BootRequest& r, uint64_t times);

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
  if (o.logStyle.json && times != 1) {
    std::fprintf(stderr, "corvanix: --json: the record of one boot; --repeat %s asks for %s\n",
                 o.repeat.c_str(), o.repeat.c_str());
    return 2;
  }
  if (o.gdbWait && o.gdbPort.empty()) {
    std::fprintf(stderr, "corvanix: --gdb-wait: give the port with --gdb PORT\n");
    return 2;
  }
  if (!o.profile && !o.images) return BootAndServe(o, r, times);
  // The profile: what every boot ran, block by block, summed over the boots of --repeat. The
  // loads: where each image of the boot lies.
  const char* option = o.profile ? "--profile" : "--images";
  if (o.logStyle.json) {
    std::fprintf(stderr, "corvanix: %s prints a table after the boot: leave out --json%s\n", option,
                 o.profile ? "" : " (its module records carry each image's load)");
    return 2;
  }
  if (r.engine != EngineKind::Image) {
    std::fprintf(stderr, "corvanix: %s\n",
                 o.profile ? "--profile counts the instructions of the real images: it needs --engine image"
                           : "--images lists where the real images were loaded: it needs --engine image (the "
                             "native engine's modules are host code)");
    return 2;
  }
  if (o.images && times != 1) {
    std::fprintf(stderr, "corvanix: --images: the loads of one boot (no --repeat)\n");
    return 2;
  }
  ExecutionRecorder recorder(/*countBlocks=*/o.profile);
  SetBootRecorder(&recorder);
  if (o.profile) r.instructions = [&recorder] { return recorder.Instructions(); };
  const int status = BootAndServe(o, r, times);
  SetBootRecorder(nullptr);
  if (status != 2) {
    const std::vector<PhaseRecord> phases = recorder.TakePhases();
    if (o.images) std::fputs(ImageLoadsTable(phases).c_str(), stdout);
    if (o.profile) std::fputs(ProfileTable(MakeProfile(phases), kProfileFunctions).c_str(), stdout);
  }
  return status;
}

// The boots, with the GDB stub when asked for.
int BootAndServe(const BootCommandOptions& o, BootRequest& r, uint64_t times) {
  if (o.gdbPort.empty()) return RunBootCommand(r, static_cast<unsigned>(times), o.logStyle);
  // The GDB stub serves the image engine, one boot, on the loopback interface only.
  uint64_t port = 0;
  if (!ParseBounded("--gdb", o.gdbPort, 65535, &port)) return 2;
  if (port == 0 || r.engine != EngineKind::Image || times != 1) {
    std::fprintf(stderr, "corvanix: --gdb: %s\n",
                 port == 0    ? "the port is 1 to 65535"
                 : times != 1 ? "one boot at a time (no --repeat)"
                              : "the stub runs the real images: it needs --engine image");
    return 2;
  }
  auto server = gdb::Server::Listen(static_cast<uint16_t>(port));
  if (!server.ok()) {
    std::fprintf(stderr, "corvanix: %s\n", server.error().c_str());
    return 2;
  }
  std::fprintf(stderr, "corvanix: GDB stub on 127.0.0.1:%u (PEI: i386, DXE: x86-64, one session each)\n",
               static_cast<unsigned>((*server)->Port()));
  gdb::SetBootServer(server->get(), o.gdbWait);
  // A boot waiting for GDB shows no progress: the debugger says where it is.
  const int status = RunBootCommand(r, 1, o.logStyle, /*progress=*/false);
  gdb::SetBootServer(nullptr, false);
  return status;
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
  app->add_option(
      "--gdb", o->gdbPort,
      "serve the GDB remote protocol on 127.0.0.1:PORT (image engine; PEI then DXE, a session each)");
  app->add_flag("--gdb-wait", o->gdbWait, "with --gdb: wait for GDB before the first module of each phase");
  app->add_flag("--profile", o->profile,
                "after the boot, the instructions and blocks run per module and function (image engine); "
                "with --timeline, each module span gets the instructions of its run");
  app->add_flag("--images", o->images,
                "after the boot, where each image was loaded: base, first byte, end, size, side file (image "
                "engine; boot --json gives the same per module)");
  return {app, [o] { return Boot(*o); }};
}

}  // namespace corvanix
