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

DispatchReport RunDxePhase(Platform& platform, DxeCore& core, const std::vector<DxeDriver>& drivers);

}  // namespace corvanix
