// corvanix call: boot, then call a published function as an outside caller.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "BootOptions.h"
#include "Command.h"
#include "Engine/Interfaces.h"
#include "Engine/Operations.h"
#include "Outside/TokenRegistry.h"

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
  const std::vector<uint64_t> ints = *parsed;
  std::string phase = o.phase.empty() ? (form->phase == Phase::Pei ? "pei" : "dxe") : o.phase;
  Json answer;
  if (phase == "pei") {
    r.until = BootRequest::Until::PeiEnd;
    r.peiOps = Json::array({Json{{"op", "call"}, {"member", o.member}, {"args", ints}}});
    BootResult result = RunBoot(r);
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
    r.dxeOp = [&](Platform& platform, DxeCore& core, Machine& m) -> Result<Json> {
      Addr iface = 0;
      if (form->interface == "TOKEN_HANDLER_RECORD") {
        iface = RegisteredTokenHandlerRecord(core);
        if (iface == 0) return Fail("no TOKEN_HANDLER_RECORD was registered with the token registry");
      } else {
        auto guid = InterfaceGuid(form->interface);
        if (!guid.ok()) return Fail(guid.error());
        if (!core.IsInstalled(*guid)) return Fail(form->interface + " is not installed after DXE dispatch");
        iface = core.LocateProtocol(*guid);
      }
      return CallMember(m, *form, iface, iface, ints, [&](Addr fn, const std::vector<uint64_t>& args) {
        return CallPublishedDxe(platform, m, "", fn, args);
      });
    };
    BootResult result = RunBoot(r);
    if (result.exitCode != 0 || result.setupFailed) return Report(result, false);
    answer = *result.dxeAnswer;
  }
  std::printf("%s\n", OneLine(answer).c_str());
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
