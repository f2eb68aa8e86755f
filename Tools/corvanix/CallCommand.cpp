// corvanix call: boot, then call a published function as an outside caller.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "BootOptions.h"
#include "Command.h"
#include "Engine/Interfaces.h"
#include "Engine/OutsideRequests.h"

namespace corvanix {

namespace {

using Json = nlohmann::ordered_json;

struct CallOptions {
  BootOptions boot;
  std::string member, phase;
  std::vector<std::string> args;
};

int RunCall(const CallOptions& o) {
  BootRequest r;
  if (!MakeRequest(o.boot, &r)) return 2;
  auto form = FindMember(o.member);
  if (!form.ok()) {
    std::fprintf(stderr, "corvanix: %s\n", form.error().c_str());
    return 2;
  }
  auto parsed = ParseArguments(*form, o.args);
  if (!parsed.ok()) {
    std::fprintf(stderr, "corvanix: %s\n", parsed.error().c_str());
    return 2;
  }
  // A PPI lives in PEI and a protocol in DXE: the other phase never has it.
  if (!o.phase.empty() && (o.phase == "pei") != (form->phase == Phase::Pei)) {
    std::fprintf(stderr, "corvanix: %s is called in %s, not --phase %s\n", o.member.c_str(),
                 form->phase == Phase::Pei ? "PEI" : "DXE", o.phase.c_str());
    return 2;
  }
  const bool pei = o.phase.empty() ? form->phase == Phase::Pei : o.phase == "pei";
  OutsideAnswer called = CallAfterBoot(std::move(r), o.member, *form, *parsed, pei ? Phase::Pei : Phase::Dxe);
  if (!called.booted()) return Report(called.boot, false);
  if (called.poweredOff) {
    // A function that turns the board off (LAN_WAKE_PPI.ArmWakeAndPowerOff) ends as it means to,
    // without a status to return.
    std::printf("%s\n", OneLine(Json{{"status", nullptr}, {"stop", called.answer.error()}}).c_str());
    return 0;
  }
  if (!called.answer.ok()) {
    std::fprintf(stderr, "corvanix: %s\n", called.answer.error().c_str());
    return 1;
  }
  std::printf("%s\n", OneLine(*called.answer).c_str());
  return 0;
}

}  // namespace

Command AddCallCommand(CLI::App& parent) {
  auto o = std::make_shared<CallOptions>();
  CLI::App* app = parent.add_subcommand("call", "boot, then call a published function as an outside caller");
  app->add_option("member", o->member, "INTERFACE.MEMBER, e.g. EC_REGISTER_PPI.Read")->required();
  app->add_option("args", o->args, "integer arguments");
  AddBootOptions(app, o->boot);
  app->add_option("--phase", o->phase, "pei or dxe (default: the member's)")
      ->check(CLI::IsMember({"pei", "dxe"}));
  return {app, [o] { return RunCall(*o); }};
}

}  // namespace corvanix
