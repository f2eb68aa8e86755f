#include "Engine/OutsideRequests.h"

#include "Dxe/DxeCore.h"
#include "Engine/DxePhase.h"
#include "Engine/Operations.h"
#include "Engine/PeiRun.h"
#include "Outside/TokenRegistry.h"

namespace corvanix {

namespace {

using Json = nlohmann::ordered_json;

// Boots up to the end of PEI with the one op `op` and reads its answer.
OutsideAnswer AskAfterPei(BootRequest request, Json op, const char* fallbackError) {
  OutsideAnswer out;
  request.until = BootRequest::Until::PeiEnd;
  request.peiOps = Json::array({std::move(op)});
  out.boot = RunBoot(request);
  if (!out.booted()) return out;
  if (out.boot.peiOps.empty()) {
    out.answer = Fail(fallbackError);
    return out;
  }
  PeiOpAnswer a = ReadPeiOpAnswer(out.boot.peiOps.at(0), fallbackError);
  out.answer = std::move(a.value);
  out.poweredOff = a.stop == MachineStop::Kind::PoweredOff;
  return out;
}

// Boots up to the end of DXE dispatch and runs `op` there; its failure is the boot's.
OutsideAnswer AskAfterDxe(BootRequest request,
                          std::function<Result<Json>(Platform&, DxeCore&, Machine&)> op) {
  OutsideAnswer out;
  request.until = BootRequest::Until::DxeDispatchEnd;
  request.dxeOp = std::move(op);
  out.boot = RunBoot(request);
  if (out.booted() && out.boot.dxeAnswer) out.answer = *out.boot.dxeAnswer;
  return out;
}

}  // namespace

Result<Addr> LocateDxeInterface(DxeCore& core, const std::string& name) {
  if (name == "TOKEN_HANDLER_RECORD") {
    Addr record = RegisteredTokenHandlerRecord(core);
    if (record == 0) return Fail("no TOKEN_HANDLER_RECORD was registered with the token registry");
    return record;
  }
  auto guid = InterfaceGuid(name);
  if (!guid.ok()) return Fail(guid.error());
  if (!core.IsInstalled(*guid)) return Fail(name + " is not installed after DXE dispatch");
  return core.LocateProtocol(*guid);
}

Result<Json> CallDxeMember(Platform& platform, DxeCore& core, Machine& machine, const MemberForm& form,
                           const std::vector<uint64_t>& ints) {
  auto iface = LocateDxeInterface(core, form.interface);
  if (!iface.ok()) return Fail(iface.error());
  return CallMember(machine, form, *iface, *iface, ints, [&](Addr fn, const std::vector<uint64_t>& args) {
    return CallPublishedDxe(platform, machine, "", fn, args);
  });
}

OutsideAnswer DumpAfterBoot(BootRequest request, const std::string& target, Phase phase,
                            const std::vector<uint64_t>& path, uint64_t length) {
  if (phase == Phase::Pei)
    return AskAfterPei(std::move(request),
                       Json{{"op", "dump"}, {"target", target}, {"path", path}, {"length", length}},
                       "dump failed");
  return AskAfterDxe(std::move(request), [&](Platform&, DxeCore& core, Machine& m) -> Result<Json> {
    auto iface = LocateDxeInterface(core, target);
    if (!iface.ok()) return Fail(iface.error());
    auto bytes = DumpBytes(m, *iface, path, length);
    if (!bytes.ok()) return Fail(bytes.error());
    return Json(*bytes);
  });
}

OutsideAnswer CallAfterBoot(BootRequest request, const std::string& member, const MemberForm& form,
                            const std::vector<uint64_t>& ints, Phase phase) {
  if (phase == Phase::Pei)
    return AskAfterPei(std::move(request), Json{{"op", "call"}, {"member", member}, {"args", ints}},
                       "call failed");
  return AskAfterDxe(std::move(request), [&](Platform& platform, DxeCore& core, Machine& m) {
    return CallDxeMember(platform, core, m, form, ints);
  });
}

}  // namespace corvanix
