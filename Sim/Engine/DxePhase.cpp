#include "Engine/DxePhase.h"

#include "Engine/Platform.h"
#include "Native/NativeLoader.h"
#include "Native/NativeMachine.h"
#include "Outside/DxeOutside.h"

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
    return DxeDriver{m.name, n.entry, n.first, n.end - n.first, m.depex};
  }
  Addr Symbol(const std::string& module, const std::string& symbol) override {
    return loader_.Symbol(module, symbol);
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
  ModuleStack::Scope scope(platform.stack, owner);
  return machine.CallModule(fn, args);
}

DispatchReport RunDxePhase(Platform& platform, DxeCore& core, const std::vector<DxeDriver>& drivers) {
  platform.board.SetPhase(Phase::Dxe);
  DxeOutside outside(platform, core);
  outside.InstallEarly();
  DispatchReport report = core.Dispatch(drivers);
  if (!report.stop && outside.InstallLate()) {
    std::vector<DxeDriver> remaining;
    for (const DxeDriver& d : drivers) {
      bool ran = false;
      for (const DriverRun& r : report.runs) ran = ran || r.name == d.name;
      if (!ran) remaining.push_back(d);
    }
    DispatchReport again = core.Dispatch(remaining);
    report.runs.insert(report.runs.end(), again.runs.begin(), again.runs.end());
    report.blocked = again.blocked;
    report.stop = again.stop;
  }
  return report;
}

}  // namespace corvanix
