// corvanix-ovmf-plan MANIFEST OUT: writes the dispatch plan of the loader application, a header
// listing the DXE drivers a boot runs, in catalog order (the order the simulator's dispatcher
// tries them), each with its compiled DEPEX program.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "Engine/ModuleCatalog.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: corvanix-ovmf-plan MANIFEST OUT\n");
    return 2;
  }
  auto catalog = corvanix::LoadCatalog(argv[1]);
  if (!catalog.ok()) {
    std::fprintf(stderr, "corvanix-ovmf-plan: %s\n", catalog.error().c_str());
    return 1;
  }
  std::ostringstream out;
  out << "// Made by corvanix-ovmf-plan from the module descriptions; do not edit.\n"
         "#pragma once\n#include \"DispatchPlan.h\"\n\nnamespace corvanix_ovmf {\n\n";
  auto drivers = corvanix::BootModules(*catalog, corvanix::Phase::Dxe);
  for (const auto& d : drivers) {
    out << "inline constexpr UINT8 kDepex" << d.name << "[] = {";
    for (size_t i = 0; i < d.depex.size(); ++i) out << (i ? ", " : "") << unsigned(d.depex[i]);
    out << "};\n";
  }
  out << "\ninline constexpr PlannedDriver kPlannedDrivers[] = {\n";
  for (const auto& d : drivers)
    out << "    {\"" << d.name << "\", u\"" << d.name << "\", kDepex" << d.name << ", sizeof(kDepex" << d.name
        << ")},\n";
  out << "};\n\ninline constexpr UINT32 kPlannedDriverCount = " << drivers.size()
      << ";\n\n}  // namespace corvanix_ovmf\n";
  // Rewritten only when it changes, so the application is not rebuilt for nothing.
  std::string text = out.str();
  std::ifstream old(argv[2], std::ios::binary);
  std::stringstream oldText;
  oldText << old.rdbuf();
  if (old && oldText.str() == text) return 0;
  std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
  file << text;
  if (!file.flush()) {
    std::fprintf(stderr, "corvanix-ovmf-plan: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
