#include "Outside/DxeOutside.h"

#include <Protocol/EcRegister.h>
#include <Uefi/SystemTable.h>

#include <nlohmann/json.hpp>

#include "Board/Board.h"
#include "Board/SuperIoEc.h"
#include "Core/Depex.h"
#include "Core/ModuleStack.h"
#include "Dxe/DxeCore.h"
#include "Outside/OutsideComponent.h"
#include "Outside/TokenRegistry.h"

namespace corvanix {

DxeOutside::DxeOutside(OutsideContext context, DxeCore& core) : context_(context), core_(core) {}

bool DxeOutside::InstallAll(const OutsideRound& round) {
  static constexpr OutsideInstaller<DxeOutside> kInstallers[] = {
      {"status_code", &DxeOutside::InstallStatusCode},
      {"ec_register_protocol", &DxeOutside::InstallEcRegister},
      {"token_registry", &DxeOutside::InstallTokenRegistry},
  };
  return InstallOutsideRows<DxeOutside>(*this, context_.settings, Phase::Dxe, round, arrived_, kInstallers);
}

void DxeOutside::InstallEarly() { InstallAll({OutsideRound::Kind::Early}); }

bool DxeOutside::InstallLate() { return InstallAll({OutsideRound::Kind::Late}); }

bool DxeOutside::InstallAfter(size_t dispatched) {
  return InstallAll({OutsideRound::Kind::After, dispatched});
}

// EFI_STATUS_CODE_RUNTIME_PROTOCOL: ReportStatusCode accepts every report; the package reports
// nothing, so nothing needs recording.
void DxeOutside::InstallStatusCode() {
  Machine& m = core_.machine();
  uint64_t st = FailureStatus(context_.settings, "status_code").value_or(status::kSuccess);
  Addr iface = m.Allocate(sizeof(EFI_STATUS_CODE_RUNTIME_PROTOCOL), 8);
  m.WriteNative(iface + offsetof(EFI_STATUS_CODE_RUNTIME_PROTOCOL, ReportStatusCode),
                m.MakeHostFunction("StatusCode.ReportStatusCode", [st](const HostCall&) { return st; }));
  Addr handle = 0;
  core_.InstallProtocol(KnownGuid("gEfiStatusCodeRuntimeProtocolGuid"), iface, &handle);
}

// EC_REGISTER_PROTOCOL: the reserved slot answers EFI_UNSUPPORTED; WriteRegister (Register, Value)
// reaches the EC's register file at once, in call order, and is traced as an `ec` event.
void DxeOutside::InstallEcRegister() {
  Machine& m = core_.machine();
  // The functions outlive this object (they are called at ready-to-boot): they hold a copy of the
  // context, never `this`.
  const OutsideContext ctx = context_;
  const std::optional<uint64_t> failure = FailureStatus(context_.settings, "ec_register_protocol");
  const bool failing = failure.has_value();
  const uint64_t failStatus = failure.value_or(0);
  // The fixed members and a spare slot for members a provider may add.
  Addr iface = m.Allocate(sizeof(EC_REGISTER_PROTOCOL) + sizeof(VOID*), 8);
  m.WriteNative(iface + offsetof(EC_REGISTER_PROTOCOL, Reserved),
                m.MakeHostFunction("EcRegister.Reserved",
                                   [&m](const HostCall&) { return m.Error(status::kUnsupported); }));
  m.WriteNative(iface + offsetof(EC_REGISTER_PROTOCOL, WriteRegister),
                m.MakeHostFunction("EcRegister.WriteRegister", [=, &m](const HostCall& c) -> uint64_t {
                  if (failing) return failStatus;
                  uint16_t reg = static_cast<uint16_t>(c.Arg(0));
                  uint8_t value = static_cast<uint8_t>(c.Arg(1));
                  std::string who = ctx.stack.Caller(m, c.returnAddress);
                  if (SuperIoEc* ec = SuperIoEc::On(ctx.board)) ec->SetRegister(reg, value);
                  ctx.board.Emit("ec", who, {{"dir", "write"}, {"reg", reg}, {"value", value}});
                  return status::kSuccess;
                }));
  Addr handle = 0;
  core_.InstallProtocol(KnownGuid("gEcRegisterProtocolGuid"), iface, &handle);
}

void DxeOutside::InstallTokenRegistry() { corvanix::InstallTokenRegistry(context_, core_); }

}  // namespace corvanix
