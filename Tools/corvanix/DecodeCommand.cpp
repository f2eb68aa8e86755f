#include "DecodeCommand.h"

#include <cstdio>

#include "Decode/Decode.h"
#include "Engine/BootLog.h"
#include "Help.h"
#include "Engine/Interfaces.h"
#include "Engine/Operations.h"

namespace corvanix {

namespace {

using Json = nlohmann::ordered_json;

int BootFailed(const BootResult& result) {
  std::fprintf(stderr, "corvanix: %s\n", result.outcome.c_str());
  return result.exitCode != 0 ? result.exitCode : 1;
}

}  // namespace

int RunDecodedDump(const std::string& targetName, const std::string& phase, BootRequest r) {
  auto guid = InterfaceGuid(targetName);
  if (!guid.ok()) {
    std::fprintf(stderr, "corvanix: %s\n", UnknownInterface(targetName).c_str());
    return 2;
  }
  // A GUID names its interface as the boot log does.
  auto target = FindDecodeTarget(InterfaceName(guid->ToString()));
  if (!target.ok()) {
    std::fprintf(stderr, "corvanix: %s\n", target.error().c_str());
    return 2;
  }
  const Phase lives = target->phase;
  if (!phase.empty() && phase != (lives == Phase::Pei ? "pei" : "dxe")) {
    std::fprintf(stderr, "corvanix: %s is published in %s; --phase %s has no such structure\n", target->name,
                 lives == Phase::Pei ? "PEI" : "DXE", phase.c_str());
    return 2;
  }

  std::string text;
  if (lives == Phase::Pei) {
    // The PEI side may be another process: ask it for the fixed views the layout needs.
    const std::vector<DecodeView> views = FixedViews(*target->layout, 4);
    r.until = BootRequest::Until::PeiEnd;
    r.peiOps = Json::array();
    for (const DecodeView& v : views) {
      r.peiOps.push_back(
          Json{{"op", "dump"}, {"target", target->name}, {"path", v.path}, {"length", v.length}});
    }
    BootResult result = RunBoot(r);
    if (result.exitCode != 0 || result.setupFailed) return BootFailed(result);
    std::vector<std::pair<DecodeView, std::vector<uint8_t>>> read;
    for (size_t i = 0; i < views.size() && i < result.peiOps.size(); ++i) {
      const Json& answer = result.peiOps.at(i);
      if (!answer.value("ok", false)) {
        std::fprintf(stderr, "corvanix: %s\n", answer.value("error", std::string("dump failed")).c_str());
        return 1;
      }
      read.push_back({views[i], answer["bytes"].get<std::vector<uint8_t>>()});
    }
    auto decoded = DecodeTargetText(*target, ViewReader(std::move(read)));
    if (!decoded.ok()) {
      std::fprintf(stderr, "corvanix: %s\n", decoded.error().c_str());
      return 1;
    }
    text = *decoded;
  } else {
    r.until = BootRequest::Until::DxeDispatchEnd;
    const Guid interfaceGuid = *guid;
    const DecodeTarget t = *target;
    r.dxeOp = [&](Platform&, DxeCore& core, Machine& m) -> Result<Json> {
      if (!core.IsInstalled(interfaceGuid))
        return Fail(std::string(t.name) + " is not installed after DXE dispatch");
      const Addr root = core.LocateProtocol(interfaceGuid);
      auto decoded = DecodeTargetText(t, [&](const std::vector<uint64_t>& path, size_t length) {
        return DumpBytes(m, root, path, length);
      });
      if (!decoded.ok()) return Fail(decoded.error());
      return Json(*decoded);
    };
    BootResult result = RunBoot(r);
    if (result.exitCode != 0 || result.setupFailed) return BootFailed(result);
    text = result.dxeAnswer->get<std::string>();
  }
  std::fputs(text.c_str(), stdout);
  return 0;
}

}  // namespace corvanix
