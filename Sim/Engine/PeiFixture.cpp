#include "Engine/PeiFixture.h"

#include "Engine/PeiPhase.h"

namespace corvanix {

PeiFixture::PeiFixture(const std::vector<std::string>& assignments, uint32_t bootMode)
    : ModuleFixture("PeiFixture", assignments, bootMode, Phase::Pei) {
  machine_ = std::make_unique<NativeMachine>(Phase::Pei);
  loader_ = std::make_unique<NativeLoader>(*machine_, platform_->board);
  core_ = std::make_unique<PeiCore>(*machine_, platform_->board, platform_->stack, bootMode);
}

PeiFixture::~PeiFixture() = default;

DispatchResult PeiFixture::Boot(const std::vector<std::string>& names) {
  std::vector<PeiModule> modules;
  for (const std::string& name : names) {
    const ModuleDescription& d = Describe(name);
    modules.push_back({name, d.fileGuid, Entry(name), d.depex});
  }
  return RunPeiPhase(*platform_, *core_, modules);
}

Addr PeiFixture::Entry(const std::string& name) {
  auto loaded = loader_->Load(name, paths_.NativeModule(Describe(name)));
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

}  // namespace corvanix
