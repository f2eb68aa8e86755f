#include "Image/ImageLoader.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "Image/PeImage.h"

namespace corvanix {

namespace {

constexpr uint64_t kPage = 0x1000;
constexpr Addr kDxeLimit = 0x00007FFF00000000ull;  // canonical user half, with room to spare


std::string Stem(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = file.rfind('.');
  return dot == std::string::npos || dot == 0 ? file : file.substr(0, dot);
}

}  // namespace

Result<LoadedImage> ImageLoader::LoadFile(const std::string& path, const std::string& name) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(path + ": cannot open the image file");
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail(path + ": cannot read the image file");
  return Load(name.empty() ? Stem(path) : name, bytes, path);
}

Result<LoadedImage> ImageLoader::Load(const std::string& name, std::span<const uint8_t> file,
                                      const std::string& origin) {
  auto parsed = ParsePeImage(file);
  if (!parsed) return Fail(origin + ": " + parsed.error());
  const PeImage& image = *parsed;

  const bool pei = machine_.phase() == Phase::Pei;
  if (pei && (image.pe32Plus || image.machine != kPeMachineI386)) {
    return Fail(origin + ": a PEI module must be a PE32 (IA32) image, this one is PE32+ (x64)");
  }
  if (!pei && (!image.pe32Plus || image.machine != kPeMachineAmd64)) {
    return Fail(origin + ": a DXE driver must be a PE32+ (x64) image, this one is PE32 (IA32)");
  }

  const uint64_t align = std::max<uint64_t>(kPage, image.sectionAlignment);
  std::optional<Addr> base;
  if (image.relocsStripped) {
    // Without relocations the image runs only where it was linked to.
    base = machine_.FindFree(image.preferredBase, image.sizeOfImage, kPage,
                             image.preferredBase + image.sizeOfImage);
    if (!base || *base != image.preferredBase) {
      return Fail(origin + ": relocations are stripped and the preferred base " + Hex(image.preferredBase) +
                  " is not available");
    }
  } else if (pei) {
    base = machine_.FindFree(flash_next_, image.sizeOfImage, align, ImageMachine::kFlashEnd);
    if (!base)
      return Fail(origin + ": no room left in flash for " + std::to_string(image.sizeOfImage) + " bytes");
  } else {
    const Addr from = image.preferredBase + kDxeDisplacement;
    if (from < image.preferredBase)
      return Fail(origin + ": preferred base " + Hex(image.preferredBase) + " is out of range");
    base = machine_.FindFree(from, image.sizeOfImage, std::max<uint64_t>(align, 0x10000), kDxeLimit);
    if (!base) return Fail(origin + ": no room for the image above " + Hex(from));
  }

  std::vector<uint8_t> memory(image.sizeOfImage);
  auto loaded = LoadPeImage(image, file, *base, memory);
  if (!loaded) return Fail(origin + ": " + loaded.error());
  auto mapped = machine_.MapImage(name, *base, memory, !pei);
  if (!mapped) return Fail(origin + ": " + mapped.error());
  if (pei && !image.relocsStripped) flash_next_ = *base + (image.sizeOfImage + kPage - 1) / kPage * kPage;

  LoadedImage result{name, *base + image.entryRva, *base, image.sizeOfImage, image.preferredBase};
  images_.push_back(result);
  return result;
}

}  // namespace corvanix
