#include "Engine/PeiFixture.h"

#include <cstdio>
#include <cstdlib>

#include "Engine/PeiPhase.h"

namespace corvanix {

namespace {
[[noreturn]] void Fatal(const std::string& what) {
  std::fprintf(stderr, "PeiFixture: %s\n", what.c_str());
  std::abort();
}
}  // namespace

PeiFixture::PeiFixture(const std::vector<std::string>& assignments, uint32_t bootMode) {
  auto settings = Settings::Layered(std::nullopt, assignments);
  if (!settings.ok()) Fatal(settings.error());
  platform_ = std::make_unique<Platform>(std::move(*settings), bootMode);
  machine_ = std::make_unique<NativeMachine>(Phase::Pei);
  loader_ = std::make_unique<NativeLoader>(*machine_, platform_->board);
  core_ = std::make_unique<PeiCore>(*machine_, platform_->board, platform_->stack, bootMode);
  BuildPaths paths = FindBuildPaths();
  auto catalog = LoadCatalog(paths.Manifest());
  if (!catalog.ok()) Fatal(catalog.error());
  catalog_ = std::move(*catalog);
}

PeiFixture::~PeiFixture() = default;

DispatchResult PeiFixture::Boot(const std::vector<std::string>& names) {
  BuildPaths paths = FindBuildPaths();
  std::vector<PeiModule> modules;
  for (const std::string& name : names) {
    const ModuleDescription* d = FindModule(catalog_, name);
    if (d == nullptr) Fatal("no module named " + name + " in " + paths.Manifest());
    auto loaded = loader_->Load(name, paths.NativeModule(*d));
    if (!loaded.ok()) Fatal(loaded.error());
    modules.push_back({name, d->fileGuid, (*loaded)->entry, d->depex});
  }
  return RunPeiPhase(*platform_, *core_, modules);
}

Addr PeiFixture::Entry(const std::string& name) {
  const ModuleDescription* d = FindModule(catalog_, name);
  if (d == nullptr) Fatal("no module named " + name);
  auto loaded = loader_->Load(name, FindBuildPaths().NativeModule(*d));
  if (!loaded.ok()) Fatal(loaded.error());
  return (*loaded)->entry;
}

Addr PeiFixture::Ppi(const Guid& guid) {
  Addr ppi = 0;
  uint64_t st = core_->LocatePpi(guid, 0, nullptr, &ppi, "test");
  return machine_->IsError(st) ? 0 : ppi;
}

uint64_t PeiFixture::Call(const std::string& module, Addr fn, const std::vector<uint64_t>& args) {
  return core_->CallPublished(module, fn, args);
}

std::vector<nlohmann::ordered_json> PeiFixture::Events(std::string_view kind) const {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& e : platform_->trace.Events()) {
    if (kind.empty() || e["kind"] == kind) out.push_back(e);
  }
  return out;
}

}  // namespace corvanix
