// corvanix-ovmf-plan MANIFEST PLAN INTERFACES: writes what the loader application and the host
// side of the OVMF run are built with, from the module descriptions and the layouts of Include/:
//   PLAN        the DXE drivers a boot runs, in catalog order (the order the simulator's
//               dispatcher tries them), each with its compiled DEPEX program;
//   INTERFACES  every interface those drivers produce, with the pieces of it that both sides
//               print and compare (InterfacePieces.h), as a boot of the drivers left them.
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "Core/Depex.h"
#include "Decode/Decode.h"
#include "Engine/DxeFixture.h"
#include "Engine/ModuleCatalog.h"
#include "InterfacePieces.h"

namespace {

// The interface list's bounds (PublishedInterfaces.h).
constexpr size_t kMaxPathDepth = 2, kMaxPointers = 12, kMaxPieces = 16;

int Refuse(const std::string& what) {
  std::fprintf(stderr, "corvanix-ovmf-plan: %s\n", what.c_str());
  return 1;
}

std::string List(const std::vector<uint32_t>& values) {
  std::string out = "{";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + std::to_string(values[i]);
  return out + "}";
}

// Rewritten only when it changes, so the application is not rebuilt for nothing.
bool WriteIfChanged(const std::string& path, const std::string& text) {
  std::ifstream old(path, std::ios::binary);
  std::stringstream oldText;
  oldText << old.rdbuf();
  if (old && oldText.str() == text) return true;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  return static_cast<bool>(file.flush());
}

std::string Plan(const std::vector<corvanix::ModuleDescription>& drivers) {
  std::ostringstream out;
  out << "// Made by corvanix-ovmf-plan from the module descriptions; do not edit.\n"
         "#pragma once\n#include \"DispatchPlan.h\"\n\nnamespace corvanix_ovmf {\n\n";
  for (const auto& d : drivers) {
    out << "inline constexpr UINT8 kDepex" << d.name << "[] = {";
    for (size_t i = 0; i < d.depex.size(); ++i) out << (i ? ", " : "") << unsigned(d.depex[i]);
    out << "};\n";
  }
  out << "\ninline constexpr PlannedDriver kPlannedDrivers[] = {\n";
  for (const auto& d : drivers) {
    int before = -1, after = -1;
    if (auto placed = corvanix::AssociatedFile(d.depex)) {
      for (size_t i = 0; i < drivers.size(); ++i)
        if (drivers[i].fileGuid == placed->file) (placed->before ? before : after) = static_cast<int>(i);
    }
    out << "    {\"" << d.name << "\", u\"" << d.name << "\", kDepex" << d.name << ", sizeof(kDepex" << d.name
        << "), " << before << ", " << after << "},\n";
  }
  out << "};\n\ninline constexpr UINT32 kPlannedDriverCount = " << drivers.size()
      << ";\n\n}  // namespace corvanix_ovmf\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvanix;
  if (argc != 4) {
    std::fprintf(stderr, "usage: corvanix-ovmf-plan MANIFEST PLAN INTERFACES\n");
    return 2;
  }
  auto catalog = LoadCatalog(argv[1]);
  if (!catalog.ok()) return Refuse(catalog.error());
  const std::vector<ModuleDescription> drivers = BootModules(*catalog, Phase::Dxe);
  if (!WriteIfChanged(argv[2], Plan(drivers))) return Refuse(std::string("cannot write ") + argv[2]);

  // The drivers that produce something, booted on the host as a boot runs them.
  std::vector<std::string> producers;
  for (const ModuleDescription& d : drivers)
    if (!d.produces.empty()) producers.push_back(d.name);
  DxeFixture boot;
  DispatchReport report = boot.Boot(producers);
  if (report.stop) return Refuse("the drivers' boot stopped: " + report.stop->reason);

  std::ostringstream out;
  std::set<std::string> headers;
  std::ostringstream rows;
  for (const ModuleDescription& d : drivers) {
    for (const std::string& guidName : d.produces) {
      const DecodeTarget* target = nullptr;
      for (const DecodeTarget& t : DecodeTargets())
        if (guidName == t.guidName && d.name == t.module) target = &t;
      if (target == nullptr) return Refuse(d.name + " produces " + guidName + ", which has no layout");
      if (!boot.core().IsInstalled(KnownGuid(guidName)))
        return Refuse(d.name + " produces " + guidName + ", but the drivers' boot did not install it");
      auto pieces = InterfacePieces(target->name, *target->layout, boot.machine(),
                                    boot.core().LocateProtocol(KnownGuid(guidName)));
      if (!pieces.ok()) return Refuse(pieces.error());
      if (pieces->size() > kMaxPieces)
        return Refuse(std::string(target->name) + ": " + std::to_string(pieces->size()) +
                      " pieces, more than " + std::to_string(kMaxPieces));
      headers.insert(target->header);
      rows << "    {\"" << target->name << "\",\n     &" << guidName << ",\n     " << pieces->size()
           << ",\n     {";
      for (size_t i = 0; i < pieces->size(); ++i) {
        const InterfacePieceText& p = (*pieces)[i];
        if (p.path.size() > kMaxPathDepth || p.pointers.size() > kMaxPointers)
          return Refuse(std::string(target->name) + ": piece " + std::to_string(i) +
                        " is too deep or holds too " + "many pointers");
        rows << (i ? ",\n      " : "") << "{" << p.path.size() << ", " << List(p.path) << ", " << p.length
             << ", " << p.pointers.size() << ", " << List(p.pointers) << "}";
      }
      rows << "}},\n";
    }
  }
  out << "// Made by corvanix-ovmf-plan from the module descriptions and the layouts of Include/; do not\n"
         "// edit. Included by PublishedInterfaces.h.\n#pragma once\n";
  for (const std::string& h : headers) out << "#include <" << h << ">\n";
  out << "\nnamespace corvanix_ovmf {\n\n"
         "// Every interface the drivers produce, in catalog order.\n"
         "inline constexpr PublishedInterface kPublishedInterfaces[] = {\n"
      << rows.str() << "};\n\n}  // namespace corvanix_ovmf\n";
  if (!WriteIfChanged(argv[3], out.str())) return Refuse(std::string("cannot write ") + argv[3]);
  return 0;
}
