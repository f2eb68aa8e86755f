// A PEI phase on the board for module tests: the named modules, built for the host, dispatched
// by the PEI core with the outside PPIs that the settings ask for.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Engine/ModuleFixture.h"
#include "Native/NativeLoader.h"
#include "Native/NativeMachine.h"
#include "Pei/PeiCore.h"

namespace corvanix {

class PeiFixture : public ModuleFixture {
 public:
  // `assignments` are KEY=VALUE board settings; a bad one fails the constructor's caller with a
  // fatal message (tests pass only good ones).
  explicit PeiFixture(const std::vector<std::string>& assignments = {},
                      uint32_t bootMode = bootmode::kFullConfiguration);
  ~PeiFixture();

  // Loads the modules by name and runs the dispatcher over them (outside PPIs first, as the
  // settings say; `late` ones after the first pass, then the dispatcher runs again).
  DispatchResult Boot(const std::vector<std::string>& modules);

  // Loads a module without dispatching it and returns its entry point, for tests that must run a
  // path its dependencies would not let the dispatcher reach.
  Addr Entry(const std::string& module);

  PeiCore& core() { return *core_; }
  NativeMachine& machine() { return *machine_; }

  // The interface of the first instance of a PPI, or 0.
  Addr Ppi(const Guid& guid);
  // Calls a function that a module published, as an outside caller: the call is credited to
  // `module` and bounded by the watchdog. A MachineStop escapes to the test.
  uint64_t Call(const std::string& module, Addr fn, const std::vector<uint64_t>& args);

 private:
  std::unique_ptr<NativeMachine> machine_;
  std::unique_ptr<NativeLoader> loader_;
  std::unique_ptr<PeiCore> core_;
};

}  // namespace corvanix
