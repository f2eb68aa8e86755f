#include "Engine/DxeFixture.h"

#include <cstdio>
#include <cstdlib>

namespace corvanix {

namespace {
[[noreturn]] void Fatal(const std::string& what) {
  std::fprintf(stderr, "DxeFixture: %s\n", what.c_str());
  std::abort();
}
}  // namespace

DxeFixture::DxeFixture(const std::vector<std::string>& assignments, uint32_t bootMode) {
  auto settings = Settings::Layered(std::nullopt, assignments);
  if (!settings.ok()) Fatal(settings.error());
  platform_ = std::make_unique<Platform>(std::move(*settings), bootMode);
  platform_->board.SetPhase(Phase::Dxe);
  engine_ = NativeDxeEngine()(*platform_);
  core_ = MakeDxeCore(*platform_, engine_->machine());
  auto catalog = LoadCatalog(FindBuildPaths().Manifest());
  if (!catalog.ok()) Fatal(catalog.error());
  catalog_ = std::move(*catalog);
}

DxeFixture::~DxeFixture() = default;

DispatchReport DxeFixture::Boot(const std::vector<std::string>& names) {
  std::vector<DxeDriver> drivers;
  for (const std::string& name : names) {
    const ModuleDescription* d = FindModule(catalog_, name);
    if (d == nullptr) Fatal("no module named " + name);
    auto loaded = engine_->Load(*d);
    if (!loaded.ok()) Fatal(loaded.error());
    drivers.push_back(*loaded);
  }
  return RunDxePhase(*platform_, *core_, drivers);
}

uint64_t DxeFixture::Call(const std::string& module, Addr fn, const std::vector<uint64_t>& args) {
  return CallPublishedDxe(*platform_, engine_->machine(), module, fn, args);
}

std::vector<nlohmann::ordered_json> DxeFixture::Events(std::string_view kind) const {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& e : platform_->trace.Events()) {
    if (kind.empty() || e["kind"] == kind) out.push_back(e);
  }
  return out;
}

}  // namespace corvanix
