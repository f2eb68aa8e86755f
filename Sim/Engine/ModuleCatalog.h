// The module descriptions of the build (build/modules.json, made from every Module.json).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "Core/Machine.h"
#include "Core/Result.h"

namespace corvanix {

struct ModuleDescription {
  std::string name;
  Phase phase = Phase::Pei;  // Pei or Dxe
  Guid fileGuid;
  std::string depexText;
  std::vector<uint8_t> depex;  // compiled
  std::vector<std::string> produces, consumes;
  std::vector<std::string> libraries;
  bool test = false;  // a test driver: never part of a boot or of the firmware volume
  bool smm = false;   // also runs in SMM
  // SHA-256 (hex) of the image the build made for this module, recorded beside the image
  // (fw/NAME.efi.sha256); empty when the build recorded none.
  std::string imageDigest;
};

Result<std::vector<ModuleDescription>> LoadCatalog(const std::string& manifestPath);

// Checks that `image` (read from `origin`) is the image the build made for module `m`. Errors, in
// one line naming the image and the module: no digest recorded, or a different image (named
// after the module of `catalog` it belongs to, when it is one).
Result<void> CheckImageDigest(const std::vector<ModuleDescription>& catalog, const ModuleDescription& m,
                              std::span<const uint8_t> image, const std::string& origin);

// Where the build puts things. The build directory is found from the running executable
// (build/bin/X or build/host32/bin/X) unless CORVANIX_BUILD_DIR is set.
struct BuildPaths {
  std::string buildDir;  // the host64 build (build/)
  std::string Manifest() const { return buildDir + "/modules.json"; }
  std::string NativeModule(const ModuleDescription& m) const;
  std::string Image(const std::string& name) const { return buildDir + "/fw/" + name + ".efi"; }
  // The image's side file with its DWARF.
  std::string DebugFile(const std::string& name) const { return buildDir + "/fw/" + name + ".debug"; }
  std::string Volume() const { return buildDir + "/fw/Corvanix4500.fv"; }
  std::string Host32Helper() const { return buildDir + "/host32/bin/corvanix-pei32"; }
};
BuildPaths FindBuildPaths();

// The modules of one phase that a boot runs, in catalog order.
std::vector<ModuleDescription> BootModules(const std::vector<ModuleDescription>& catalog, Phase phase);
// Those of them that link `library` (a library of the package, as Module.json names it).
std::vector<ModuleDescription> BootModulesLinking(const std::vector<ModuleDescription>& catalog, Phase phase,
                                                  const std::string& library);
const ModuleDescription* FindModule(const std::vector<ModuleDescription>& catalog, const std::string& name);
const ModuleDescription* FindModuleByGuid(const std::vector<ModuleDescription>& catalog, const Guid& fileGuid);

}  // namespace corvanix
