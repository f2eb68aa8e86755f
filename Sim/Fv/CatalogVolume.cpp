#include "Fv/CatalogVolume.h"

#include <fstream>
#include <iterator>

namespace corvanix {

Result<std::vector<fv::FileInput>> CatalogVolumeFiles(const std::vector<ModuleDescription>& catalog,
                                                      const BuildPaths& paths) {
  std::vector<fv::FileInput> files;
  for (Phase phase : {Phase::Pei, Phase::Dxe}) {
    for (const ModuleDescription& m : BootModules(catalog, phase)) {
      std::string path = paths.Image(m.name);
      std::ifstream in(path, std::ios::binary);
      if (!in) return Fail(path + ": cannot open the image of " + m.name + " (is the project built?)");
      fv::FileInput f;
      f.name = m.name;
      f.guid = m.fileGuid;
      f.type = phase == Phase::Pei ? fv::kFileTypePeim : fv::kFileTypeDriver;
      f.depex = m.depex;
      f.image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (in.bad()) return Fail(path + ": cannot read the image of " + m.name);
      auto checked = CheckImageDigest(catalog, m, f.image, path);
      if (!checked.ok()) return Fail(checked.error());
      files.push_back(std::move(f));
    }
  }
  return files;
}

}  // namespace corvanix
