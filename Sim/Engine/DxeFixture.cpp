#include "Engine/DxeFixture.h"

#include "Core/Depex.h"

namespace corvanix {

DxeFixture::DxeFixture(const std::vector<std::string>& assignments, uint32_t bootMode)
    : ModuleFixture("DxeFixture", assignments, bootMode, Phase::Dxe) {
  engine_ = NativeDxeEngine()(*platform_);
  core_ = MakeDxeCore(*platform_, engine_->machine());
}

DxeFixture::~DxeFixture() = default;

std::vector<DxeDriver> DxeFixture::Load(const std::vector<std::string>& names) {
  std::vector<DxeDriver> drivers;
  for (const std::string& name : names) {
    auto loaded = engine_->Load(Describe(name));
    if (!loaded.ok()) Fatal(loaded.error());
    drivers.push_back(*loaded);
  }
  return drivers;
}

DispatchReport DxeFixture::Boot(const std::vector<std::string>& names) {
  return RunDxePhase(*platform_, *core_, Load(names));
}

DispatchReport DxeFixture::BootApriori(const std::vector<std::string>& names) {
  std::vector<DxeDriver> drivers = Load(names);
  for (DxeDriver& d : drivers) d.depex = {depex::kTrue, depex::kEnd};
  return RunDxePhase(*platform_, *core_, drivers);
}

uint64_t DxeFixture::Call(const std::string& module, Addr fn, const std::vector<uint64_t>& args) {
  return CallPublishedDxe(*platform_, engine_->machine(), module, fn, args);
}

}  // namespace corvanix
