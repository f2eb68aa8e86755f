// The build's module list (modules.json) against arbitrary files, as a damaged disk or a hand
// edit may leave it: read, or refused with a reason, never a crash. A module of an accepted list
// has a plain name, a phase and a compiled DEPEX; reading the same file again gives the same list.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Engine/ModuleCatalog.h"
#include "FuzzSupport.h"

namespace {

// A folder of this process's own holding modules.json: the list is read as a build's, with the
// build's other files looked for beside it (none are there). Removed at exit.
struct ListFolder {
  ListFolder() {
    const char* tmp = std::getenv("TMPDIR");
    folder =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/corvanix-fuzz-module-list-" + std::to_string(::getpid());
    std::filesystem::create_directories(folder);
    path = folder + "/modules.json";
  }
  ~ListFolder() {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  std::string folder, path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ListFolder list;
  const std::string& path = list.path;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size != 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  auto read = corvanix::LoadCatalog(path);
  if (!read.ok()) {
    FUZZ_EXPECT(!read.error().empty(), "a refusal without a reason");
    return 0;
  }
  for (const corvanix::ModuleDescription& m : *read) {
    FUZZ_EXPECT(!m.name.empty() && m.name.find_first_of("/.\\ ") == std::string::npos,
                "module name '%s' is not a plain name", m.name.c_str());
    FUZZ_EXPECT(m.phase == corvanix::Phase::Pei || m.phase == corvanix::Phase::Dxe, "module %s has no phase",
                m.name.c_str());
    FUZZ_EXPECT(!m.depex.empty(), "module %s has no compiled DEPEX", m.name.c_str());
  }
  auto again = corvanix::LoadCatalog(path);
  FUZZ_EXPECT(again.ok() && again->size() == read->size(), "the same list read twice differs");
  return 0;
}
