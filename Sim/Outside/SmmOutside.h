// The SMM side of the DXE phase, as outside components: the Framework SMM base protocol, the ICHn
// SMI dispatch protocol, and the three auxiliary protocols a dual-mode driver looks up.
//
// The SMM base's Register loads the named driver image again, as a second instance with its own
// copy and globals ("in SMRAM"), and runs its entry there; while it runs, InSmm answers TRUE and
// the trace phase is `smm`. ICHn registrations are kept, with a copy of their context, so the
// board can raise an SMI source later and run every handler registered for it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Core/Machine.h"
#include "Core/Result.h"
#include "Dxe/DxeCore.h"
#include "Outside/OutsideComponent.h"
#include "Outside/OutsideContext.h"

namespace corvanix {

// Loads another instance of the named DXE driver for SMM: a separate copy with its own data.
// Fails for a driver that is not built to run in SMM.
using SmmImageLoader = std::function<Result<DxeDriver>(const std::string& name)>;

namespace ichn {
constexpr uint32_t kY2kRollover = 6;  // IchnY2KRollover
constexpr uint32_t kTypeCount = 26;   // sources the dispatcher knows (NUM_ICHN_TYPES)
}  // namespace ichn

class SmmOutside {
 public:
  struct Registration {
    uint32_t type;
    Addr function;
    Addr context;  // the dispatcher's copy of the caller's context
    Addr handle;
    std::string module;  // who registered
  };

  SmmOutside(OutsideContext context, DxeCore& core, SmmImageLoader loader);
  SmmOutside(const SmmOutside&) = delete;
  SmmOutside& operator=(const SmmOutside&) = delete;

  // The SMM rows of the outside component table, as their `outside.NAME` settings say; the
  // auxiliary protocols are always there, installed first. InstallLate is true when it installed
  // anything.
  void InstallEarly();
  bool InstallLate();
  // Installs what is due once the Nth module of the phase has returned (`late:N`); true when
  // anything was installed.
  bool InstallAfter(size_t dispatched);

  // Raises ICHn SMI source `type` `times` times; each raise runs every handler registered for it,
  // in registration order. A MachineStop from a handler passes through.
  void RaiseIchnSmi(uint32_t type, unsigned times = 1);

  const std::vector<Registration>& registrations() const { return registrations_; }

 private:
  // The SMM rows of the outside component table that install in this round.
  bool InstallAll(const OutsideRound& round);
  std::set<std::string> arrived_;  // rows installed so far
  void InstallSmmBase();
  void InstallIchnDispatch();
  void InstallAuxiliary();

  uint64_t Register(const HostCall& c, uint64_t self);
  uint64_t RunInSmm(const DxeDriver& image);
  uint64_t IchnRegister(const HostCall& c);
  // The file name in the first media file-path node of the device path at `path`; empty when the
  // path is malformed or has none.
  std::string FileNameOf(Addr path);
  void Emit(const std::string& module, nlohmann::ordered_json fields);

  OutsideContext context_;
  DxeCore& core_;
  SmmImageLoader loader_;
  bool inSmm_ = false;
  bool auxiliaryInstalled_ = false;
  Addr smst_ = 0;
  Addr smmAuxServices_ = 0;
  std::vector<Registration> registrations_;
};

}  // namespace corvanix
