#include "Outside/PeiOutside.h"

#include <nlohmann/json.hpp>

#include "Core/Depex.h"
#include "Engine/Platform.h"
#include "Outside/OutsideComponent.h"
#include "Outside/OutsideComponents.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include "Pei/PeiCore.h"
#include "Trace/Trace.h"

namespace corvanix {

namespace {
const Guid& G(const char* name) { return KnownGuid(name); }
}  // namespace

PeiOutside::PeiOutside(Platform& platform, PeiCore& core) : platform_(platform), core_(core) {}

void PeiOutside::Install(const char* component, void (PeiOutside::*install)(), bool late) {
  if (InstallsNow(platform_.settings, component, late)) (this->*install)();
}

void PeiOutside::InstallAll(bool late) {
  static const std::map<std::string, void (PeiOutside::*)(), std::less<>> kInstallers = {
      {"token_store", &PeiOutside::InstallTokenStore},
      {"platform_info", &PeiOutside::InstallPlatformInfo},
      {"platform_policy", &PeiOutside::InstallPlatformPolicy},
      {"resume_trigger", &PeiOutside::InstallResumeTrigger},
  };
  for (const OutsideComponentInfo& c : OutsideComponents()) {
    if (c.phase != Phase::Pei) continue;
    auto it = kInstallers.find(c.name);
    if (it == kInstallers.end()) {
      std::fprintf(stderr, "corvanix: PEI outside component %s has no installer\n", c.name);
      std::abort();
    }
    Install(c.name, it->second, late);
  }
}

void PeiOutside::InstallEarly() { InstallAll(false); }

bool PeiOutside::InstallLate() {
  size_t before = core_.Ppis().size();
  InstallAll(true);
  return core_.Ppis().size() != before;
}

// TOKEN_STORE_PPI: SetToken (PeiServices, Token, Space, Size, Buffer) and GetToken (PeiServices,
// Token, Space, *Size, Buffer), over the board's token store. Every call is traced.
void PeiOutside::InstallTokenStore() {
  Machine& m = core_.machine();
  const std::optional<uint64_t> failure = FailureStatus(platform_.settings, "token_store");
  const bool failing = failure.has_value();
  const uint64_t failStatus = failure.value_or(0);
  const unsigned p = m.PointerSize();
  // The functions outlive this object (modules call them after the PEI phase, e.g. `corvanix
  // call`): they hold the platform, never `this`.
  Platform& platform = platform_;

  auto space = [&m](Addr guid, TokenSpace* out) {
    if (guid == 0) return false;
    Guid g = ReadGuid(m, guid);
    if (g == G("gPlatformTokenSpaceGuid")) {
      *out = TokenSpace::Platform;
      return true;
    }
    if (g == G("gMfgModeTokenSpaceGuid")) {
      *out = TokenSpace::Mfg;
      return true;
    }
    return false;
  };
  auto trace = [&platform](const std::string& module, const char* op, const char* spaceName, uint64_t token,
                           uint64_t size, uint64_t st, const std::vector<uint8_t>& bytes) {
    platform.board.Emit("token", module,
                        {{"op", op},
                         {"space", spaceName},
                         {"token", token},
                         {"size", size},
                         {"status", st},
                         {"bytes", FormatHexBytes(bytes.data(), bytes.size())}});
  };

  Addr ppi = m.Allocate(2 * p, 16);
  m.WriteNative(ppi,
                m.MakeHostFunction("TokenStore.SetToken", [=, &platform, &m](const HostCall& c) -> uint64_t {
                  std::string who = platform.stack.Caller(m, c.returnAddress);
                  uint64_t token = c.Arg(1);
                  uint64_t size = c.Arg(3);
                  Addr buffer = c.Arg(4);
                  TokenSpace s = TokenSpace::Platform;
                  bool known = space(c.Arg(2), &s);
                  const char* name = known ? TokenSpaceName(s) : "unknown";
                  std::vector<uint8_t> bytes;
                  uint64_t st;
                  if (failing) {
                    st = failStatus;
                  } else if (!known || (buffer == 0 && size != 0)) {
                    st = m.Error(status::kInvalidParameter);
                  } else {
                    bytes = m.ReadVector(buffer, size);
                    const TokenStatus stored = platform.tokens.Set(s, static_cast<uint32_t>(token), bytes);
                    st = PeiStatus(stored);
                  }
                  trace(who, "set", name, token, size, st, bytes);
                  return st;
                }));
  m.WriteNative(ppi + p,
                m.MakeHostFunction("TokenStore.GetToken", [=, &platform, &m](const HostCall& c) -> uint64_t {
                  std::string who = platform.stack.Caller(m, c.returnAddress);
                  uint64_t token = c.Arg(1);
                  Addr sizePtr = c.Arg(3);
                  Addr buffer = c.Arg(4);
                  TokenSpace s = TokenSpace::Platform;
                  bool known = space(c.Arg(2), &s);
                  const char* name = known ? TokenSpaceName(s) : "unknown";
                  uint64_t size = sizePtr != 0 ? m.ReadNative(sizePtr) : 0;
                  std::vector<uint8_t> bytes;
                  uint64_t st;
                  if (failing) {
                    st = failStatus;
                  } else if (!known || sizePtr == 0 || buffer == 0) {
                    st = m.Error(status::kInvalidParameter);
                  } else {
                    TokenRead r = platform.tokens.Get(s, static_cast<uint32_t>(token), size);
                    st = PeiStatus(r.status);
                    if (r.status == TokenStatus::Ok) {
                      bytes = r.value;
                      if (!bytes.empty()) m.Write(buffer, bytes.data(), bytes.size());
                      m.WriteNative(sizePtr, r.size);
                    } else if (r.status == TokenStatus::BufferTooSmall) {
                      m.WriteNative(sizePtr, r.size);
                    }
                  }
                  trace(who, "get", name, token, size, st, bytes);
                  return st;
                }));
  core_.InstallHostPpi(G("gTokenStorePpiGuid"), ppi, "core");
}

// PLATFORM_INFO_PPI: a record of chipset bases. Offset 0 holds a revision nobody reads.
void PeiOutside::InstallPlatformInfo() {
  Machine& m = core_.machine();
  Addr record = m.Allocate(16, 16);
  m.Write32(record, 1);
  m.Write32(record + 4, static_cast<uint32_t>(platform_.settings.Uint("platform.rcba_base")));
  m.Write16(record + 8, static_cast<uint16_t>(platform_.settings.Uint("platform.pm_base")));
  m.Write16(record + 10, static_cast<uint16_t>(platform_.settings.Uint("platform.gpio_base")));
  core_.InstallHostPpi(G("gPlatformInfoPpiGuid"), record, "core");
}

// PLATFORM_POLICY_PPI: a structure whose bytes 5..8 hold the 32-bit address of the policy record.
// The record starts with the provider's own bytes (kPolicyRecordFill + offset), so a byte that a
// module writes, or leaves alone, shows.
void PeiOutside::InstallPlatformPolicy() {
  Machine& m = core_.machine();
  Addr record = m.Allocate(kPolicyRecordSize, 16);
  for (size_t i = 0; i < kPolicyRecordSize; ++i)
    m.Write8(record + i, static_cast<uint8_t>(kPolicyRecordFill + i));
  Addr ppi = m.Allocate(16, 16);
  m.Write8(ppi, 1);
  m.Write32(ppi + 5, static_cast<uint32_t>(record));
  core_.InstallHostPpi(G("gPlatformPolicyPpiGuid"), ppi, "core");
}

// RESUME_TRIGGER_PPI appears only on the S3 resume path; nothing reads its interface.
void PeiOutside::InstallResumeTrigger() {
  if (platform_.bootMode != bootmode::kS3Resume) return;
  Machine& m = core_.machine();
  core_.InstallHostPpi(G("gResumeTriggerPpiGuid"), m.Allocate(8, 8), "core");
}

}  // namespace corvanix
