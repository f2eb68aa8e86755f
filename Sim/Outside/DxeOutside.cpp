#include "Outside/DxeOutside.h"

#include <nlohmann/json.hpp>

#include "Board/SuperIoEc.h"
#include "Core/Depex.h"
#include "Dxe/DxeCore.h"
#include "Engine/Platform.h"
#include "Outside/OutsideComponent.h"
#include "Outside/OutsideComponents.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include "Outside/TokenRegistry.h"

namespace corvanix {

DxeOutside::DxeOutside(Platform& platform, DxeCore& core) : platform_(platform), core_(core) {}

void DxeOutside::Install(const char* component, void (DxeOutside::*install)(), bool late) {
  if (InstallsNow(platform_.settings, component, late)) (this->*install)();
}

void DxeOutside::InstallAll(bool late) {
  static const std::map<std::string, void (DxeOutside::*)(), std::less<>> kInstallers = {
      {"status_code", &DxeOutside::InstallStatusCode},
      {"ec_register_protocol", &DxeOutside::InstallEcRegister},
      {"token_registry", &DxeOutside::InstallTokenRegistry},
  };
  for (const OutsideComponentInfo& c : OutsideComponents()) {
    if (c.phase != Phase::Dxe) continue;
    auto it = kInstallers.find(c.name);
    if (it == kInstallers.end()) {
      std::fprintf(stderr, "corvanix: DXE outside component %s has no installer\n", c.name);
      std::abort();
    }
    Install(c.name, it->second, late);
  }
}

void DxeOutside::InstallEarly() { InstallAll(false); }

bool DxeOutside::InstallLate() {
  size_t before = core_.InstalledProtocols().size();
  InstallAll(true);
  return core_.InstalledProtocols().size() != before;
}

// EFI_STATUS_CODE_RUNTIME_PROTOCOL: ReportStatusCode accepts every report; the package reports
// nothing, so nothing needs recording.
void DxeOutside::InstallStatusCode() {
  Machine& m = core_.machine();
  uint64_t st = FailureStatus(platform_.settings, "status_code").value_or(status::kSuccess);
  Addr iface = m.Allocate(8, 8);
  m.WriteNative(iface,
                m.MakeHostFunction("StatusCode.ReportStatusCode", [st](const HostCall&) { return st; }));
  Addr handle = 0;
  core_.InstallProtocol(KnownGuid("gEfiStatusCodeRuntimeProtocolGuid"), iface, &handle);
}

// EC_REGISTER_PROTOCOL: slot 0 unused, slot 1 WriteRegister (Register, Value). The write reaches
// the EC's register file at once, in call order, and is traced as an `ec` event.
void DxeOutside::InstallEcRegister() {
  Machine& m = core_.machine();
  Platform& platform = platform_;  // the functions outlive this object; they are called at ready-to-boot
  const std::optional<uint64_t> failure = FailureStatus(platform_.settings, "ec_register_protocol");
  const bool failing = failure.has_value();
  const uint64_t failStatus = failure.value_or(0);
  Addr iface = m.Allocate(24, 8);
  m.WriteNative(iface, m.MakeHostFunction("EcRegister.Reserved",
                                          [&m](const HostCall&) { return m.Error(status::kUnsupported); }));
  m.WriteNative(
      iface + 8,
      m.MakeHostFunction("EcRegister.WriteRegister", [=, &platform, &m](const HostCall& c) -> uint64_t {
        if (failing) return failStatus;
        uint16_t reg = static_cast<uint16_t>(c.Arg(0));
        uint8_t value = static_cast<uint8_t>(c.Arg(1));
        std::string who = platform.stack.Caller(m, c.returnAddress);
        if (SuperIoEc* ec = SuperIoEc::On(platform.board)) ec->SetRegister(reg, value);
        platform.board.Emit("ec", who, {{"dir", "write"}, {"reg", reg}, {"value", value}});
        return status::kSuccess;
      }));
  Addr handle = 0;
  core_.InstallProtocol(KnownGuid("gEcRegisterProtocolGuid"), iface, &handle);
}

}  // namespace corvanix

namespace corvanix {
void DxeOutside::InstallTokenRegistry() { corvanix::InstallTokenRegistry(platform_, core_); }
}  // namespace corvanix
