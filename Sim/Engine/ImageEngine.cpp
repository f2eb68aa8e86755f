#include "Engine/ImageEngine.h"

#include "Engine/Boot.h"
#include "Engine/Platform.h"
#include "Image/ImageLoader.h"
#include "Image/ImageMachine.h"

namespace corvanix {

namespace {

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
