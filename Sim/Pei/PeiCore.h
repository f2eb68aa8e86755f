// The PEI core: the PEI services table, the PPI database with notifications, the boot mode, the
// CPU I/O, PCI configuration and Stall PPIs over the board, and the dispatcher of PEI modules.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Core/DispatchOrder.h"
#include "Core/Machine.h"
#include "Core/ModuleStack.h"
#include "Core/ServiceFailures.h"

namespace corvanix {

class Board;

// A module ready to run: where its entry lies and what it depends on.
struct PeiModule {
  std::string name;
  Guid fileGuid;
  Addr entry = 0;
  std::vector<uint8_t> depex;  // opcode program; empty means none (always dispatchable)
};

// What became of one module in a dispatch.
struct DispatchRecord {
  std::string name;
  bool ran = false;
  uint64_t status = 0;
  std::string unmet;  // why a module never became dispatchable
};

struct DispatchResult {
  std::vector<DispatchRecord> modules;
  std::optional<MachineStop> stop;  // the run ended inside a module
};

class PeiCore {
 public:
  PeiCore(Machine& machine, Board& board, ModuleStack& stack, uint32_t bootMode);

  Machine& machine() { return machine_; }
  // The EFI_PEI_SERVICES ** that modules receive.
  Addr PeiServices() const { return services_ptr_; }
  uint32_t bootMode() const { return boot_mode_; }

  // The services, callable from the host too (outside components, tests, the CLI).
  uint64_t InstallPpi(Addr descriptorList, const std::string& caller);
  uint64_t LocatePpi(const Guid& guid, uint64_t instance, Addr* descriptor, Addr* ppi,
                     const std::string& caller);
  uint64_t NotifyPpi(Addr notifyList, const std::string& caller);

  // Installs a PPI whose interface is already in module memory (a descriptor is made for it).
  uint64_t InstallHostPpi(const Guid& guid, Addr interface, const std::string& caller);

  struct InstalledPpi {
    Guid guid;
    Addr descriptor;
    Addr ppi;
    std::string installer;
  };
  const std::vector<InstalledPpi>& Ppis() const { return ppis_; }
  bool IsInstalled(const Guid& guid) const;

  // Runs every module whose dependencies hold, one at a time in the hooks' order (by default the
  // list order, pass after pass), until none is left that can run and nothing more arrives.
  DispatchResult Dispatch(const std::vector<PeiModule>& modules, const DispatchHooks& hooks = {});

  // --- Fault injection ---

  // The next `count` calls of PEI service `service` ("InstallPpi", "LocatePpi", ...) by module
  // code fail with `status` without doing anything; a negative count makes every call fail, 0
  // removes the failure. False for a service that cannot be made to fail (PeiFailableServices).
  bool FailNext(const std::string& service, uint64_t status, int count = 1) {
    return failures_.Fail(service, status, count);
  }
  // Every failure rule, also the Nth-call form of the board settings (`pei.fail.SERVICE`).
  ServiceFailures& Failures() { return failures_; }

  // Calls a published function as an outside caller (a test or the CLI) would.
  uint64_t CallPublished(const std::string& module, Addr fn, const std::vector<uint64_t>& args);

 private:
  struct Notify {
    Guid guid;
    Addr descriptor;
    Addr function;
    uint64_t flags;
    std::string owner;
  };
  void BuildServices();
  void BuildCpuIo();
  void BuildPciCfg();
  void BuildStall();
  void RunCallbacks(const InstalledPpi& ppi);
  void RunNotify(const Notify& n, Addr ppi);
  void RunPendingDispatchNotifies();
  void TracePpi(const char* op, const Guid& guid, uint64_t status, const std::string& module);
  // An injected failure of InstallPpi or NotifyPpi, traced once per GUID of the list that can
  // be read, so the trace shows what a module tried to install or wait for.
  void TraceFailedList(const char* op, Addr list, uint64_t status, const std::string& module);
  Addr Host(const std::string& name, HostFunction fn);
  std::string Caller(const HostCall& call) const { return stack_.Caller(machine_, call.returnAddress); }

  Machine& machine_;
  Board& board_;
  ModuleStack& stack_;
  uint32_t boot_mode_;
  Addr services_ = 0;
  Addr services_ptr_ = 0;
  Addr cpu_io_ = 0;
  Addr pci_cfg_ = 0;
  std::vector<InstalledPpi> ppis_;
  std::vector<Notify> notifies_;
  std::vector<std::pair<Notify, Addr>> pending_dispatch_;
  std::map<std::string, uint64_t> dispatched_;  // module -> entry status, across Dispatch calls
  ServiceFailures failures_{PeiFailableServices()};
};

}  // namespace corvanix
