#include "Engine/ModuleFixture.h"

#include <cstdio>
#include <cstdlib>

namespace corvanix {

ModuleFixture::ModuleFixture(const char* fixture, const std::vector<std::string>& assignments,
                             uint32_t bootMode, Phase phase)
    : paths_(FindBuildPaths()), fixture_(fixture) {
  auto settings = Settings::Layered(std::nullopt, assignments);
  if (!settings.ok()) Fatal(settings.error());
  platform_ = std::make_unique<Platform>(std::move(*settings), bootMode);
  platform_->board.SetPhase(phase);
  auto catalog = LoadCatalog(paths_.Manifest());
  if (!catalog.ok()) Fatal(catalog.error());
  catalog_ = std::move(*catalog);
}

ModuleFixture::~ModuleFixture() = default;

const ModuleDescription& ModuleFixture::Describe(const std::string& module) const {
  const ModuleDescription* d = FindModule(catalog_, module);
  if (d == nullptr) Fatal("no module named " + module + " in " + paths_.Manifest());
  return *d;
}

void ModuleFixture::Fatal(const std::string& what) const {
  std::fprintf(stderr, "%s: %s\n", fixture_, what.c_str());
  std::abort();
}

std::vector<nlohmann::ordered_json> ModuleFixture::Events(std::string_view kind) const {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& e : platform_->trace.Events()) {
    if (kind.empty() || e["kind"] == kind) out.push_back(e);
  }
  return out;
}

}  // namespace corvanix
