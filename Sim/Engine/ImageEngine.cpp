#include "Engine/ImageEngine.h"

#include "Engine/Boot.h"
#include "Engine/Platform.h"
#include "Fv/FirmwareVolume.h"
#include "Image/ImageLoader.h"
#include "Image/ImageMachine.h"

namespace corvanix {

namespace {

// The module files of one type in a volume, named, with their image sections. Errors: an
// unreadable or malformed volume, a module file without a name.
Result<std::vector<fv::File>> VolumeModules(const std::string& path, uint8_t type) {
  auto volume = fv::ReadVolumeFile(path);
  if (!volume.ok()) return Fail(volume.error());
  std::vector<fv::File> out;
  for (fv::File& f : volume->files) {
    if (f.type != type) continue;
    if (f.name.empty()) return Fail(path + ": file " + f.guid.ToString() + " has no user-interface name");
    out.push_back(std::move(f));
  }
  return out;
}

class ImagePei : public PeiEngine {
 public:
  explicit ImagePei(Platform& platform)
      : machine_(Phase::Pei, platform.board, platform.stack), loader_(machine_) {}
  Machine& machine() override { return machine_; }
  Result<Addr> Load(const ModuleDescription& m) override {
    auto image = loader_.LoadFile(FindBuildPaths().Image(m.name), m.name);
    if (!image.ok()) return Fail(image.error());
    return image->entry;
  }
  Result<std::vector<PeiModule>> LoadModules(const std::vector<ModuleDescription>& catalog,
                                             const std::string& volume) override {
    if (volume.empty()) return PeiEngine::LoadModules(catalog, volume);
    auto files = VolumeModules(volume, fv::kFileTypePeim);
    if (!files.ok()) return Fail(files.error());
    std::vector<PeiModule> modules;
    for (const fv::File& f : *files) {
      auto image = loader_.Load(f.name, f.Image()->data, volume + ": " + f.name);
      if (!image.ok()) return Fail(image.error());
      modules.push_back({f.name, f.guid, image->entry, f.depex});
    }
    return modules;
  }

 private:
  ImageMachine machine_;
  ImageLoader loader_;
};

class ImageDxe : public DxeEngine {
 public:
  explicit ImageDxe(Platform& platform)
      : machine_(Phase::Dxe, platform.board, platform.stack), loader_(machine_) {}
  Machine& machine() override { return machine_; }
  Result<DxeDriver> Load(const ModuleDescription& m) override {
    auto image = loader_.LoadFile(FindBuildPaths().Image(m.name), m.name);
    if (!image.ok()) return Fail(image.error());
    return DxeDriver{m.name, image->entry, image->base, image->size, m.depex};
  }
  Result<std::vector<DxeDriver>> LoadDrivers(const std::vector<ModuleDescription>& catalog,
                                             const std::string& volume) override {
    if (volume.empty()) return DxeEngine::LoadDrivers(catalog, volume);
    auto files = VolumeModules(volume, fv::kFileTypeDriver);
    if (!files.ok()) return Fail(files.error());
    std::vector<DxeDriver> drivers;
    for (const fv::File& f : *files) {
      auto image = loader_.Load(f.name, f.Image()->data, volume + ": " + f.name);
      if (!image.ok()) return Fail(image.error());
      drivers.push_back(DxeDriver{f.name, image->entry, image->base, image->size, f.depex});
    }
    return drivers;
  }
  // The loader places each load of a file at a free base of its own.
  Result<DxeDriver> LoadInstance(const ModuleDescription& m) override { return Load(m); }

 private:
  ImageMachine machine_;
  ImageLoader loader_;
};

}  // namespace

PeiEngineFactory ImagePeiEngine() {
  return [](Platform& platform) { return std::make_unique<ImagePei>(platform); };
}

DxeEngineFactory ImageDxeEngine() {
  return [](Platform& platform) { return std::make_unique<ImageDxe>(platform); };
}

void RegisterImageEngineFactories() { RegisterImageEngine(ImagePeiEngine(), ImageDxeEngine()); }

}  // namespace corvanix
