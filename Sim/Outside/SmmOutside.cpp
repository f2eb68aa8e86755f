#include "Outside/SmmOutside.h"

#include <Protocol/SmmBase.h>
#include <Protocol/SmmIchnDispatch.h>
#include <Protocol/SmmLocator.h>

#include <nlohmann/json.hpp>

#include "Board/Board.h"
#include "Core/Depex.h"
#include "Core/ModuleStack.h"
#include "Outside/OutsideComponent.h"

namespace corvanix {

namespace {
static_assert(ichn::kY2kRollover == IchnY2KRollover && ichn::kTypeCount == NUM_ICHN_TYPES);
constexpr size_t kSmmBaseSize = sizeof(EFI_SMM_BASE_PROTOCOL);
constexpr size_t kSmmBaseRegister = offsetof(EFI_SMM_BASE_PROTOCOL, Register);
constexpr size_t kSmmBaseInSmm = offsetof(EFI_SMM_BASE_PROTOCOL, InSmm);
constexpr size_t kSmmBaseGetSmstLocation = offsetof(EFI_SMM_BASE_PROTOCOL, GetSmstLocation);
constexpr uint64_t kSmstSignature = 0x54534D53;  // "SMST"
constexpr size_t kSmstSize = 0x100;              // opaque to the package; header only
constexpr size_t kMaxPathBytes = 4096;           // a longer path is not one the board hands out

// Keeps the board's trace phase at `smm` while SMM code runs, back to what it was afterwards.
class SmmPhase {
 public:
  explicit SmmPhase(Board& board) : board_(board), before_(board.phase()) { board_.SetPhase(Phase::Smm); }
  ~SmmPhase() { board_.SetPhase(before_); }
  SmmPhase(const SmmPhase&) = delete;
  SmmPhase& operator=(const SmmPhase&) = delete;

 private:
  Board& board_;
  Phase before_;
};
}  // namespace

SmmOutside::SmmOutside(OutsideContext context, DxeCore& core, SmmImageLoader loader)
    : context_(context), core_(core), loader_(std::move(loader)) {}

bool SmmOutside::InstallAll(const OutsideRound& round) {
  static constexpr OutsideInstaller<SmmOutside> kInstallers[] = {
      {"smm_base", &SmmOutside::InstallSmmBase},
      {"ichn_dispatch", &SmmOutside::InstallIchnDispatch},
  };
  return InstallOutsideRows<SmmOutside>(*this, context_.settings, Phase::Smm, round, arrived_, kInstallers);
}

void SmmOutside::InstallEarly() {
  InstallAuxiliary();
  InstallAll({OutsideRound::Kind::Early});
}

bool SmmOutside::InstallLate() { return InstallAll({OutsideRound::Kind::Late}); }

bool SmmOutside::InstallAfter(size_t dispatched) {
  return InstallAll({OutsideRound::Kind::After, dispatched});
}

void SmmOutside::Emit(const std::string& module, nlohmann::ordered_json fields) {
  context_.board.Emit("smi", module, fields);
}

// EFI_SMM_BASE_PROTOCOL: Register, InSmm and GetSmstLocation work; the other members answer
// EFI_UNSUPPORTED. A failing component answers its status from every member and loads nothing.
void SmmOutside::InstallSmmBase() {
  Machine& m = core_.machine();
  const std::optional<uint64_t> failure = FailureStatus(context_.settings, "smm_base");
  smst_ = m.Allocate(kSmstSize, 16);
  m.Write64(smst_, kSmstSignature);
  Addr iface = m.Allocate(kSmmBaseSize, 8);
  for (size_t at = 0; at < kSmmBaseSize; at += sizeof(VOID*)) {
    m.WriteNative(iface + at, m.MakeHostFunction("SmmBase.Unsupported", [failure, &m](const HostCall&) {
      return failure.value_or(m.Error(status::kUnsupported));
    }));
  }
  m.WriteNative(iface + kSmmBaseRegister,
                m.MakeHostFunction("SmmBase.Register", [this, failure, iface](const HostCall& c) {
                  return failure ? *failure : Register(c, iface);
                }));
  m.WriteNative(iface + kSmmBaseInSmm,
                m.MakeHostFunction("SmmBase.InSmm", [this, failure, &m](const HostCall& c) {
                  if (failure) return *failure;
                  if (c.Arg(1) == 0) return m.Error(status::kInvalidParameter);
                  m.Write8(c.Arg(1), inSmm_ ? 1 : 0);
                  return status::kSuccess;
                }));
  m.WriteNative(iface + kSmmBaseGetSmstLocation,
                m.MakeHostFunction("SmmBase.GetSmstLocation", [this, failure, &m](const HostCall& c) {
                  if (failure) return *failure;
                  if (c.Arg(1) == 0) return m.Error(status::kInvalidParameter);
                  if (!inSmm_) return m.Error(status::kUnsupported);
                  m.WriteNative(c.Arg(1), smst_);
                  return status::kSuccess;
                }));
  Addr handle = 0;
  core_.InstallProtocol(KnownGuid("gEfiSmmBaseProtocolGuid"), iface, &handle);
}

// Register(This, FilePath, SourceBuffer, SourceSize, ImageHandle*, LegacyIA32Binary).
// EFI_SUCCESS, or the SMM entry's error; EFI_UNSUPPORTED for a legacy or in-memory image;
// EFI_INVALID_PARAMETER without a path or a handle pointer, or with a malformed path;
// EFI_NOT_FOUND when no SMM driver has the path's file name.
uint64_t SmmOutside::Register(const HostCall& c, uint64_t self) {
  Machine& m = core_.machine();
  (void)self;
  const Addr path = c.Arg(1), source = c.Arg(2), handleOut = c.Arg(4);
  const bool legacy = (c.Arg(5) & 0xFF) != 0;
  if (legacy || source != 0) return m.Error(status::kUnsupported);
  if (path == 0 || handleOut == 0) return m.Error(status::kInvalidParameter);
  std::string name = FileNameOf(path);
  if (name.empty()) return m.Error(status::kInvalidParameter);
  auto image = loader_(name);
  if (!image.ok()) return m.Error(status::kNotFound);
  return RunInSmm(*image);
}

uint64_t SmmOutside::RunInSmm(const DxeDriver& image) {
  Machine& m = core_.machine();
  DriverRun run;
  run.name = image.name;
  run.imageHandle = core_.LoadDriver(image.name, image.entry, image.imageBase, image.imageSize);
  SmmPhase phase(context_.board);
  context_.board.Emit("module", image.name, {{"op", "dispatch"}, {"name", image.name}});
  inSmm_ = true;
  {
    ModuleStack::Scope scope(context_.stack, image.name, /*run=*/true);
    try {
      run.status = m.CallModule(image.entry, {run.imageHandle, core_.SystemTable()});
    } catch (...) {
      inSmm_ = false;
      throw;
    }
  }
  inSmm_ = false;
  context_.board.Emit("module", image.name, {{"op", "return"}, {"name", image.name}, {"status", run.status}});
  return run.status;
}

std::string SmmOutside::FileNameOf(Addr path) {
  Machine& m = core_.machine();
  for (Addr node = path; node < path + kMaxPathBytes;) {
    uint8_t type = m.Read8(node), subtype = m.Read8(node + 1);
    uint16_t length = static_cast<uint16_t>(m.Read8(node + 2) | (m.Read8(node + 3) << 8));
    if ((type & 0x7F) == dxe::dp::kEndType && subtype == dxe::dp::kEndEntire) return "";
    if (length < 4) return "";
    if (type == dxe::dp::kMediaType && subtype == dxe::dp::kMediaFilePath) {
      std::string name;
      for (Addr ch = node + 4; ch + 1 < node + length; ch += 2) {
        uint16_t u = static_cast<uint16_t>(m.Read8(ch) | (m.Read8(ch + 1) << 8));
        if (u == 0) break;
        if (u > 0x7E || u < 0x20) return "";
        name.push_back(static_cast<char>(u));
      }
      return name;
    }
    node += length;
  }
  return "";
}

// EFI_SMM_ICHN_DISPATCH_PROTOCOL: Register keeps the handler with a copy of its context;
// UnRegister answers EFI_UNSUPPORTED. A failing component answers its status from both.
void SmmOutside::InstallIchnDispatch() {
  Machine& m = core_.machine();
  const std::optional<uint64_t> failure = FailureStatus(context_.settings, "ichn_dispatch");
  Addr iface = m.Allocate(sizeof(EFI_SMM_ICHN_DISPATCH_PROTOCOL), 8);
  m.WriteNative(iface + offsetof(EFI_SMM_ICHN_DISPATCH_PROTOCOL, Register),
                m.MakeHostFunction("IchnDispatch.Register", [this, failure](const HostCall& c) {
                  return failure ? *failure : IchnRegister(c);
                }));
  m.WriteNative(iface + offsetof(EFI_SMM_ICHN_DISPATCH_PROTOCOL, UnRegister),
                m.MakeHostFunction("IchnDispatch.UnRegister", [failure, &m](const HostCall&) {
                  return failure.value_or(m.Error(status::kUnsupported));
                }));
  Addr handle = 0;
  core_.InstallProtocol(KnownGuid("gEfiSmmIchnDispatchProtocolGuid"), iface, &handle);
}

// Register(This, DispatchFunction, DispatchContext*, DispatchHandle*).
// EFI_SUCCESS; EFI_INVALID_PARAMETER for a NULL argument; EFI_UNSUPPORTED for an unknown source.
uint64_t SmmOutside::IchnRegister(const HostCall& c) {
  Machine& m = core_.machine();
  const Addr fn = c.Arg(1), context = c.Arg(2), handleOut = c.Arg(3);
  if (fn == 0 || context == 0 || handleOut == 0) return m.Error(status::kInvalidParameter);
  uint32_t type = m.Read32(context + offsetof(EFI_SMM_ICHN_DISPATCH_CONTEXT, Type));
  if (type >= ichn::kTypeCount) return m.Error(status::kUnsupported);
  Registration r;
  r.type = type;
  r.function = fn;
  r.context = m.Allocate(sizeof(EFI_SMM_ICHN_DISPATCH_CONTEXT), 4);  // the caller's context may be a local
  m.Write32(r.context + offsetof(EFI_SMM_ICHN_DISPATCH_CONTEXT, Type), type);
  r.handle = m.Allocate(8, 8);
  r.module = context_.stack.Caller(m, c.returnAddress);
  m.WriteNative(handleOut, r.handle);
  registrations_.push_back(r);
  Emit(r.module, {{"op", "register"}, {"type", type}});
  return status::kSuccess;
}

void SmmOutside::RaiseIchnSmi(uint32_t type, unsigned times) {
  Machine& m = core_.machine();
  SmmPhase phase(context_.board);
  for (unsigned i = 0; i < times; ++i) {
    Emit("core", {{"op", "raise"}, {"type", type}});
    for (const Registration& r : registrations_) {
      if (r.type != type) continue;
      Emit(r.module, {{"op", "dispatch"}, {"type", type}});
      context_.board.StartRun(r.module);
      inSmm_ = true;
      ModuleStack::Scope scope(context_.stack, r.module, /*run=*/true);
      try {
        (void)m.CallModule(r.function, {r.handle, r.context});
      } catch (...) {
        inSmm_ = false;
        throw;
      }
      inSmm_ = false;
    }
  }
}

// AUX_SERVICES_PROTOCOL and SMM_LOCATOR_PROTOCOL in the protocol database; SMM_AUX_SERVICES_PROTOCOL
// only through the locator's first member. Their members beyond that answer EFI_UNSUPPORTED.
void SmmOutside::InstallAuxiliary() {
  if (auxiliaryInstalled_) return;
  auxiliaryInstalled_ = true;
  Machine& m = core_.machine();
  auto unsupported = [&m](const HostCall&) { return m.Error(status::kUnsupported); };
  Addr aux = m.Allocate(8, 8);
  m.WriteNative(aux, m.MakeHostFunction("AuxServices.Unsupported", unsupported));
  smmAuxServices_ = m.Allocate(8, 8);
  m.WriteNative(smmAuxServices_, m.MakeHostFunction("SmmAuxServices.Unsupported", unsupported));
  Addr locator = m.Allocate(sizeof(SMM_LOCATOR_PROTOCOL), 8);
  m.WriteNative(locator + offsetof(SMM_LOCATOR_PROTOCOL, LocateProtocol),
                m.MakeHostFunction("SmmLocator.LocateProtocol", [this, &m](const HostCall& c) {
                  if (c.Arg(0) == 0 || c.Arg(2) == 0) return m.Error(status::kInvalidParameter);
                  Guid g;
                  m.ReadBytes(c.Arg(0), g.bytes.data(), g.bytes.size());
                  if (!(g == KnownGuid("gSmmAuxServicesProtocolGuid"))) return m.Error(status::kNotFound);
                  m.WriteNative(c.Arg(2), smmAuxServices_);
                  return status::kSuccess;
                }));
  Addr handle = 0;
  core_.InstallProtocol(KnownGuid("gAuxServicesProtocolGuid"), aux, &handle);
  handle = 0;
  core_.InstallProtocol(KnownGuid("gSmmLocatorProtocolGuid"), locator, &handle);
}

}  // namespace corvanix
