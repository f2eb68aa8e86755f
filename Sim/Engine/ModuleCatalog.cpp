#include "Engine/ModuleCatalog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "Core/Depex.h"
#include "Core/Files.h"
#include "Core/Json.h"
#include "Core/Sha256.h"

namespace corvanix {

namespace {

// A catalog read before, with the files it was read from.
struct KeptCatalog {
  std::vector<std::pair<std::string, std::string>> files;  // path, signature
  std::vector<ModuleDescription> modules;
};
std::mutex gCatalogsLock;
std::map<std::string, KeptCatalog> gCatalogs;  // by manifest path

Result<std::vector<ModuleDescription>> ReadCatalog(const std::string& path,
                                                   std::vector<std::pair<std::string, std::string>>& files) {
  files.emplace_back(path, FileSignature(path));
  // The build writes a few tens of kilobytes; the bound keeps a damaged or replaced file harmless.
  constexpr uint64_t kMaxModuleList = 16u << 20;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return Fail("cannot read module list '" + path + "' (is the project built?)");
  const std::string what = "module list '" + path + "'";
  auto text = ReadFileBounded(path, "module list", kMaxModuleList);
  if (!text.ok()) return Fail(text.error());
  auto list = ParseJson(*text, what);
  if (!list.ok()) return Fail(list.error());
  if (!list->is_array())
    return Fail(what + ": not a list of modules (a JSON " + list->type_name() + "); rebuild the project");
  const std::string buildDir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
  std::vector<ModuleDescription> out;
  std::vector<std::string> origins;  // where each module is described
  for (size_t i = 0; i < list->size(); ++i) {
    const nlohmann::json& j = (*list)[i];
    if (!j.is_object())
      return Fail(what + ": entry " + std::to_string(i + 1) + " is a JSON " + j.type_name() +
                  ", not a module; rebuild the project");
    ModuleDescription m;
    std::string where = what + ", entry " + std::to_string(i + 1);
    try {
      if (auto d = j.find("description"); d != j.end() && d->is_string()) where = d->get<std::string>();
      m.name = j.at("name").get<std::string>();
      // The name is a file name in the build (the image, the shared object): a plain word.
      if (m.name.empty() || m.name.size() > 64 ||
          m.name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") !=
              std::string::npos)
        return Fail(where + ": module name " + j.at("name").dump() + " is not a plain name of letters and digits");
      std::string phase = j.at("phase").get<std::string>();
      if (phase == "pei") {
        m.phase = Phase::Pei;
      } else if (phase == "dxe") {
        m.phase = Phase::Dxe;
      } else {
        return Fail(where + ": phase '" + phase + "' is neither pei nor dxe");
      }
      if (!Guid::Parse(j.at("guid").get<std::string>(), &m.fileGuid)) return Fail(where + ": bad file GUID");
      m.depexText = j.value("depex", std::string("TRUE"));
      m.produces = j.value("produces", std::vector<std::string>{});
      m.consumes = j.value("consumes", std::vector<std::string>{});
      m.libraries = j.value("libraries", std::vector<std::string>{});
      m.test = j.value("test", false);
      m.smm = j.value("smm", false);
    } catch (const nlohmann::json::exception& e) {
      return Fail(where + ": " + JsonErrorText(e));
    }
    const std::string digestPath = BuildPaths{buildDir}.Image(m.name) + ".sha256";
    files.emplace_back(digestPath, FileSignature(digestPath));
    std::ifstream digest(digestPath);
    if (digest) digest >> m.imageDigest;
    out.push_back(std::move(m));
    origins.push_back(where);
  }
  // Compiled once every file GUID is known: BEFORE and AFTER name another module of the phase.
  for (size_t i = 0; i < out.size(); ++i) {
    ModuleDescription& m = out[i];
    auto files = [&out, &m](const std::string& name, Guid* guid) {
      for (const ModuleDescription& other : out) {
        if (other.name != name || other.phase != m.phase) continue;
        *guid = other.fileGuid;
        return true;
      }
      return false;
    };
    auto code = CompileDepex(m.depexText, files);
    if (!code.ok()) return Fail(origins[i] + ": " + code.error());
    m.depex = *code;
  }
  return out;
}

}  // namespace

// Every boot reads the catalog (twice: the PEI half may run in a process of its own); the files
// are looked at again each time, read and parsed again only when one of them changed.
Result<std::vector<ModuleDescription>> LoadCatalog(const std::string& path) {
  {
    std::lock_guard<std::mutex> hold(gCatalogsLock);
    auto it = gCatalogs.find(path);
    if (it != gCatalogs.end()) {
      bool same = true;
      for (const auto& [file, signature] : it->second.files) same = same && FileSignature(file) == signature;
      if (same) return it->second.modules;
    }
  }
  std::vector<std::pair<std::string, std::string>> files;
  auto read = ReadCatalog(path, files);
  if (!read.ok()) return read;
  std::lock_guard<std::mutex> hold(gCatalogsLock);
  gCatalogs[path] = KeptCatalog{std::move(files), *read};
  return read;
}

std::string BuildPaths::NativeModule(const ModuleDescription& m) const {
  return m.phase == Phase::Pei ? buildDir + "/host32/modules/" + m.name + ".so"
                               : buildDir + "/modules/" + m.name + ".so";
}

BuildPaths FindBuildPaths() {
  if (const char* env = std::getenv("CORVANIX_BUILD_DIR"); env != nullptr && *env != 0) return BuildPaths{env};
  // The program does not move while it runs: its folder is looked up once.
  static const std::string kDir = [] {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return std::string("build");
    exe[n] = 0;
    std::string dir(exe);
    dir = dir.substr(0, dir.rfind('/'));  // .../bin
    dir = dir.substr(0, dir.rfind('/'));  // the build directory
    if (dir.size() >= 7 && dir.compare(dir.size() - 7, 7, "/host32") == 0) dir.resize(dir.size() - 7);
    return dir;
  }();
  return BuildPaths{kDir};
}

std::vector<ModuleDescription> BootModules(const std::vector<ModuleDescription>& catalog, Phase phase) {
  std::vector<ModuleDescription> out;
  for (const auto& m : catalog) {
    if (m.phase == phase && !m.test) out.push_back(m);
  }
  return out;
}

std::vector<ModuleDescription> BootModulesLinking(const std::vector<ModuleDescription>& catalog, Phase phase,
                                                  const std::string& library) {
  std::vector<ModuleDescription> out;
  for (ModuleDescription& m : BootModules(catalog, phase)) {
    if (std::find(m.libraries.begin(), m.libraries.end(), library) != m.libraries.end())
      out.push_back(std::move(m));
  }
  return out;
}

Result<void> CheckImageDigest(const std::vector<ModuleDescription>& catalog, const ModuleDescription& m,
                              std::span<const uint8_t> image, const std::string& origin) {
  if (m.imageDigest.empty())
    return Fail(origin + ": the build recorded no digest for module " + m.name +
                " (build the project again)");
  const std::string digest = Sha256Hex(image);
  if (digest == m.imageDigest) return Ok{};
  for (const ModuleDescription& other : catalog) {
    if (other.name != m.name && other.imageDigest == digest)
      return Fail(origin + ": this is the image of module " + other.name + ", not of module " + m.name);
  }
  return Fail(origin + ": not the image the build made for module " + m.name + " (its SHA-256 differs)");
}

const ModuleDescription* FindModuleByGuid(const std::vector<ModuleDescription>& catalog,
                                          const Guid& fileGuid) {
  for (const auto& m : catalog) {
    if (m.fileGuid == fileGuid) return &m;
  }
  return nullptr;
}

const ModuleDescription* FindModule(const std::vector<ModuleDescription>& catalog, const std::string& name) {
  for (const auto& m : catalog) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

}  // namespace corvanix
