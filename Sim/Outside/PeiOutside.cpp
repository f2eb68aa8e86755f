#include "Outside/PeiOutside.h"

#include <Ppi/PlatformInfo.h>
#include <Ppi/PlatformPolicy.h>
#include <Ppi/TokenStore.h>

#include <nlohmann/json.hpp>

#include "Board/Board.h"
#include "Board/Settings.h"
#include "Core/Depex.h"
#include "Core/ModuleStack.h"
#include "Core/Text.h"
#include "Outside/OutsideComponent.h"
#include "Outside/TokenStore.h"
#include "Pei/PeiCore.h"

namespace corvanix {

namespace {
const Guid& G(const char* name) { return KnownGuid(name); }

// Where the interfaces' members lie: a function table is counted in pointers of the phase.
constexpr unsigned kSetTokenSlot = offsetof(TOKEN_STORE_PPI, SetToken) / sizeof(VOID*);
constexpr unsigned kGetTokenSlot = offsetof(TOKEN_STORE_PPI, GetToken) / sizeof(VOID*);
constexpr unsigned kTokenStoreSlots = sizeof(TOKEN_STORE_PPI) / sizeof(VOID*);

// The data PPIs take a whole 16-byte block each, so what the board allocates after them stays
// where it always was.
constexpr size_t kDataPpiBytes = 16;
static_assert(sizeof(PLATFORM_INFO_PPI) <= kDataPpiBytes && sizeof(PLATFORM_POLICY_PPI) <= kDataPpiBytes);
}  // namespace

PeiOutside::PeiOutside(OutsideContext context, PeiCore& core) : context_(context), core_(core) {}

bool PeiOutside::InstallAll(const OutsideRound& round) {
  static constexpr OutsideInstaller<PeiOutside> kInstallers[] = {
      {"token_store", &PeiOutside::InstallTokenStore},
      {"platform_info", &PeiOutside::InstallPlatformInfo},
      {"platform_policy", &PeiOutside::InstallPlatformPolicy},
      {"resume_trigger", &PeiOutside::InstallResumeTrigger},
  };
  return InstallOutsideRows<PeiOutside>(*this, context_.settings, Phase::Pei, round, arrived_, kInstallers);
}

void PeiOutside::InstallEarly() { InstallAll({OutsideRound::Kind::Early}); }

bool PeiOutside::InstallLate() { return InstallAll({OutsideRound::Kind::Late}); }

bool PeiOutside::InstallAfter(size_t dispatched) {
  return InstallAll({OutsideRound::Kind::After, dispatched});
}

// TOKEN_STORE_PPI: SetToken (PeiServices, Token, Space, Size, Buffer) and GetToken (PeiServices,
// Token, Space, *Size, Buffer), over the board's token store. Every call is traced.
void PeiOutside::InstallTokenStore() {
  Machine& m = core_.machine();
  const std::optional<uint64_t> failure = FailureStatus(context_.settings, "token_store");
  const bool failing = failure.has_value();
  const uint64_t failStatus = failure.value_or(0);
  // The status of a GetToken that answers a value (`tokens.answer_status`): success, a warning, or
  // an error that comes with the value written.
  const uint64_t answerStatus = context_.settings.Uint("tokens.answer_status");
  const unsigned p = m.PointerSize();
  // The functions outlive this object (modules call them after the PEI phase, e.g. `corvanix
  // call`): they hold a copy of the context, never `this`.
  const OutsideContext ctx = context_;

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
  auto trace = [ctx](const std::string& module, const char* op, const char* spaceName, uint64_t token,
                     uint64_t size, uint64_t st, const std::vector<uint8_t>& bytes) {
    ctx.board.Emit("token", module,
                   {{"op", op},
                    {"space", spaceName},
                    {"token", token},
                    {"size", size},
                    {"status", st},
                    {"bytes", FormatHexBytes(bytes.data(), bytes.size())}});
  };

  Addr ppi = m.Allocate(kTokenStoreSlots * p, 16);
  m.WriteNative(ppi + kSetTokenSlot * p,
                m.MakeHostFunction("TokenStore.SetToken", [=, &m](const HostCall& c) -> uint64_t {
                  std::string who = ctx.stack.Caller(m, c.returnAddress);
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
                    const TokenStatus stored = ctx.tokens.Set(s, static_cast<uint32_t>(token), bytes);
                    st = PeiStatus(stored);
                  }
                  trace(who, "set", name, token, size, st, bytes);
                  return st;
                }));
  m.WriteNative(ppi + kGetTokenSlot * p,
                m.MakeHostFunction("TokenStore.GetToken", [=, &m](const HostCall& c) -> uint64_t {
                  std::string who = ctx.stack.Caller(m, c.returnAddress);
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
                    TokenRead r = ctx.tokens.Get(s, static_cast<uint32_t>(token), size);
                    st = PeiStatus(r.status);
                    if (r.status == TokenStatus::Ok) {
                      st = answerStatus;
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

// PLATFORM_INFO_PPI: a record of chipset bases. Its reserved first field holds a revision nobody
// reads.
void PeiOutside::InstallPlatformInfo() {
  Machine& m = core_.machine();
  const Settings& s = context_.settings;
  Addr record = m.Allocate(kDataPpiBytes, 16);
  m.Write32(record + offsetof(PLATFORM_INFO_PPI, Reserved), 1);
  m.Write32(record + offsetof(PLATFORM_INFO_PPI, RcbaBase),
            static_cast<uint32_t>(s.Uint("platform.rcba_base")));
  m.Write16(record + offsetof(PLATFORM_INFO_PPI, PmBase), static_cast<uint16_t>(s.Uint("platform.pm_base")));
  m.Write16(record + offsetof(PLATFORM_INFO_PPI, GpioBase),
            static_cast<uint16_t>(s.Uint("platform.gpio_base")));
  core_.InstallHostPpi(G("gPlatformInfoPpiGuid"), record, "core");
}

// PLATFORM_POLICY_PPI: a structure whose PolicyRecord field holds the 32-bit address of the policy
// record; the bytes before it are the provider's own (a revision). The record starts with the
// provider's own bytes (kPolicyRecordFill + offset), so a byte that a module writes, or leaves
// alone, shows.
void PeiOutside::InstallPlatformPolicy() {
  Machine& m = core_.machine();
  Addr record = m.Allocate(kPolicyRecordSize, 16);
  for (size_t i = 0; i < kPolicyRecordSize; ++i)
    m.Write8(record + i, static_cast<uint8_t>(kPolicyRecordFill + i));
  Addr ppi = m.Allocate(kDataPpiBytes, 16);
  m.Write8(ppi, 1);
  m.Write32(ppi + offsetof(PLATFORM_POLICY_PPI, PolicyRecord), static_cast<uint32_t>(record));
  core_.InstallHostPpi(G("gPlatformPolicyPpiGuid"), ppi, "core");
}

// RESUME_TRIGGER_PPI appears only on the S3 resume path; nothing reads its interface.
void PeiOutside::InstallResumeTrigger() {
  if (context_.bootMode != BOOT_ON_S3_RESUME) return;
  Machine& m = core_.machine();
  core_.InstallHostPpi(G("gResumeTriggerPpiGuid"), m.Allocate(8, 8), "core");
}

}  // namespace corvanix
