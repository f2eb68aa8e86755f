#include "Engine/DxePhase.h"

#include "Engine/Platform.h"
#include "Native/NativeLoader.h"
#include "Native/NativeMachine.h"
#include "Outside/DxeOutside.h"
#include "Outside/SmmOutside.h"

#include <unistd.h>

namespace corvanix {

namespace {
class NativeEngine : public DxeEngine {
 public:
  explicit NativeEngine(Platform& platform) : machine_(Phase::Dxe), loader_(machine_, platform.board) {}
  Machine& machine() override { return machine_; }
  Result<DxeDriver> Load(const ModuleDescription& m) override {
    auto loaded = loader_.Load(m.name, FindBuildPaths().NativeModule(m));
    if (!loaded.ok()) return Fail(loaded.error());
    const NativeModule& n = **loaded;
    return DxeDriver{m.name, n.entry, n.first, n.end - n.first, m.depex, m.fileGuid};
  }
  Addr Symbol(const std::string& module, const std::string& symbol) override {
    return loader_.Symbol(module, symbol);
  }
  // The second instance of a module (the dual-mode driver in SMRAM) is a private copy of its
  // shared object, with globals of its own.
  Result<DxeDriver> LoadInstance(const ModuleDescription& m) override {
    auto loaded = loader_.LoadCopy(m.name, FindBuildPaths().NativeModule(m));
    if (!loaded.ok()) return Fail(loaded.error());
    const NativeModule& n = **loaded;
    return DxeDriver{m.name, n.entry, n.first, n.end - n.first, m.depex, m.fileGuid};
  }

 private:
  NativeMachine machine_;
  NativeLoader loader_;
};
}  // namespace

Result<std::vector<DxeDriver>> DxeEngine::LoadDrivers(const std::vector<ModuleDescription>& catalog,
                                                      const std::string& volume) {
  if (!volume.empty()) return Fail("booting from a firmware volume ('" + volume + "') needs --engine image");
  std::vector<DxeDriver> drivers;
  for (const ModuleDescription& d : BootModules(catalog, Phase::Dxe)) {
    auto loaded = Load(d);
    if (!loaded.ok()) return Fail(loaded.error());
    drivers.push_back(*loaded);
  }
  return drivers;
}

DxeEngineFactory NativeDxeEngine() {
  return [](Platform& platform) { return std::make_unique<NativeEngine>(platform); };
}

std::unique_ptr<DxeCore> MakeDxeCore(Platform& platform, Machine& machine) {
  DxeCore::Options options;
  options.trace = [&platform](std::string_view kind, std::initializer_list<TraceField> fields) {
    platform.board.Emit(kind, platform.stack.Top(), fields);
  };
  options.stall = [&platform](uint64_t us) { platform.board.Stall(us, platform.stack.Top()); };
  options.startRun = [&platform](const std::string& module) { platform.board.StartRun(module); };
  return std::make_unique<DxeCore>(machine, platform.stack, options);
}

uint64_t CallPublishedDxe(Platform& platform, Machine& machine, const std::string& module, Addr fn,
                          const std::vector<uint64_t>& args) {
  std::string owner = !module.empty() ? module : machine.ModuleAt(fn);
  if (owner.empty()) owner = "core";
  platform.board.StartRun(owner);
  ModuleStack::Scope scope(platform.stack, owner, /*run=*/true);
  return machine.CallModule(fn, args);
}

DispatchReport RunDxePhase(Platform& platform, DxeCore& core, const std::vector<DxeDriver>& drivers,
                           SmmOutside* smm) {
  platform.board.SetPhase(Phase::Dxe);
  ApplyServiceFailures(platform.settings, Phase::Dxe, core.Failures());
  DxeOutside outside(platform.Outside(), core);
  outside.InstallEarly();
  if (smm) smm->InstallEarly();
  DispatchHooks hooks = PhaseHooks(platform);
  hooks.afterModule = [&outside, smm](size_t dispatched) {
    outside.InstallAfter(dispatched);
    if (smm) smm->InstallAfter(dispatched);
  };
  hooks.whenStuck = [&outside, smm] {
    bool late = outside.InstallLate();
    if (smm) late = smm->InstallLate() || late;
    return late;
  };
  return core.Dispatch(drivers, hooks);
}

std::unique_ptr<SmmOutside> MakeSmmOutside(Platform& platform, DxeCore& core, DxeEngine& engine,
                                           const std::vector<ModuleDescription>& catalog) {
  return std::make_unique<SmmOutside>(platform.Outside(), core,
                                      [&engine, &catalog](const std::string& name) -> Result<DxeDriver> {
                                        for (const ModuleDescription& m : catalog) {
                                          if (m.name == name && m.phase == Phase::Dxe && m.smm)
                                            return engine.LoadInstance(m);
                                        }
                                        return Fail("no SMM driver named '" + name + "'");
                                      });
}

}  // namespace corvanix
