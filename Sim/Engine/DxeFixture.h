// A DXE phase on the board for driver tests: the named drivers, built for the host, dispatched by
// the DXE core with the outside protocols that the settings ask for.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Engine/DxePhase.h"
#include "Engine/ModuleFixture.h"

namespace corvanix {

class DxeFixture : public ModuleFixture {
 public:
  explicit DxeFixture(const std::vector<std::string>& assignments = {},
                      uint32_t bootMode = bootmode::kFullConfiguration);
  ~DxeFixture();

  // Loads the drivers by name and dispatches them. Outside protocols are installed first, as the
  // settings say; `late` ones after the first pass, then the dispatcher runs again.
  DispatchReport Boot(const std::vector<std::string>& drivers);
  // The same, but each driver is dispatched whatever its DEPEX says, as a core does with the
  // drivers of an a-priori list: how a driver's entry copes without what its DEPEX waits for.
  DispatchReport BootApriori(const std::vector<std::string>& drivers);

  DxeCore& core() { return *core_; }
  Machine& machine() { return engine_->machine(); }
  // The address of an exported symbol of a loaded driver (native engine only).
  Addr Symbol(const std::string& module, const std::string& symbol) {
    return engine_->Symbol(module, symbol);
  }

  // Calls module code as an outside caller, credited to `module` and bounded by the watchdog.
  uint64_t Call(const std::string& module, Addr fn, const std::vector<uint64_t>& args);

  // The protocol and event services `module` asked for, in order, one line each, as a reviewer
  // checks them against a driver's description:
  //   "locate {GUID} 0x0", "install {GUID} 0x0", "register notify {GUID} 0x0",
  //   "create event type 0x200 tpl 8 notify EcPatternDxe context 0x0 group {GUID}|none",
  //   "signal event group none", "run notification group none" (a notification of its own).
  // Events are matched to their creation by order, so it holds while no event has been closed.
  std::vector<std::string> ServiceCalls(const std::string& module) const;

 private:
  std::vector<DxeDriver> Load(const std::vector<std::string>& names);

  std::unique_ptr<DxeEngine> engine_;
  std::unique_ptr<DxeCore> core_;
};

}  // namespace corvanix
