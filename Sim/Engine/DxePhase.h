// The DXE phase of a boot, the same for every engine: a DXE core on the engine's machine, the
// outside protocols, dispatch, late components, dispatch again.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "Core/Result.h"
#include "Dxe/DxeCore.h"
#include "Engine/ModuleCatalog.h"

namespace corvanix {

class Platform;
class SmmOutside;

// How an engine runs DXE driver code.
class DxeEngine {
 public:
  virtual ~DxeEngine() = default;
  virtual Machine& machine() = 0;
  virtual Result<DxeDriver> Load(const ModuleDescription& module) = 0;
  // The drivers a boot dispatches, loaded: the catalog's DXE drivers, each from its own file, or,
  // when `volume` names a firmware volume, the DRIVER files found in it. Errors: a driver that
  // does not load; a volume this engine cannot run.
  virtual Result<std::vector<DxeDriver>> LoadDrivers(const std::vector<ModuleDescription>& catalog,
                                                     const std::string& volume);
  // Loads another instance of a module already loaded: its own copy at another place, with its
  // own data (the SMM copy of a dual-mode driver).
  virtual Result<DxeDriver> LoadInstance(const ModuleDescription& module) {
    return Fail("this engine cannot load a second instance of " + module.name);
  }
  // The address of an exported symbol of a module, where the engine can tell (tests only).
  virtual Addr Symbol(const std::string& module, const std::string& symbol) {
    (void)module, (void)symbol;
    return 0;
  }
};
using DxeEngineFactory = std::function<std::unique_ptr<DxeEngine>(Platform&)>;

DxeEngineFactory NativeDxeEngine();

// A DXE core wired to the platform: trace events go to the board's trace, Stall to its clock.
std::unique_ptr<DxeCore> MakeDxeCore(Platform& platform, Machine& machine);

// Calls a function a driver published, as an outside caller: the run is credited to `module` (the
// function's owner when empty) and bounded by the watchdog.
uint64_t CallPublishedDxe(Platform& platform, Machine& machine, const std::string& module, Addr fn,
                          const std::vector<uint64_t>& args);

// With `smm`, its components are installed with the other outside protocols.
DispatchReport RunDxePhase(Platform& platform, DxeCore& core, const std::vector<DxeDriver>& drivers,
                           SmmOutside* smm = nullptr);

// The SMM components of a boot on `engine`: Register loads SMM-capable drivers of `catalog` again.
std::unique_ptr<SmmOutside> MakeSmmOutside(Platform& platform, DxeCore& core, DxeEngine& engine,
                                           const std::vector<ModuleDescription>& catalog);

}  // namespace corvanix
