#include "Image/ImageLoader.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "Image/PeImage.h"
#include "Image/TeImage.h"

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

Result<void> ImageLoader::CheckMachine(bool pe32Plus, const std::string& origin) const {
  const bool pei = machine_.phase() == Phase::Pei;
  if (pei && pe32Plus) return Fail(origin + ": a PEI module must be a PE32 (IA32) image, this one is PE32+ (x64)");
  if (!pei && !pe32Plus) return Fail(origin + ": a DXE driver must be a PE32+ (x64) image, this one is PE32 (IA32)");
  return Ok{};
}

Result<LoadedImage> ImageLoader::Load(const std::string& name, std::span<const uint8_t> file,
                                      const std::string& origin) {
  if (IsTeImage(file)) return LoadTe(name, file, origin);
  auto parsed = ParsePeImage(file);
  if (!parsed) return Fail(origin + ": " + parsed.error());
  const PeImage& image = *parsed;

  const bool pei = machine_.phase() == Phase::Pei;
  auto kind = CheckMachine(image.pe32Plus, origin);
  if (!kind.ok()) return Fail(kind.error());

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

// A TE image copied into memory: the page it starts on holds, below its header, the bytes its
// stripped headers took, so that its base is page aligned. Its bytes are the image as it runs.
Result<LoadedImage> ImageLoader::LoadTe(const std::string& name, std::span<const uint8_t> file,
                                        const std::string& origin) {
  auto parsed = ParseTeImage(file);
  if (!parsed) return Fail(origin + ": " + parsed.error());
  auto kind = CheckMachine(parsed->machine == kPeMachineAmd64, origin);
  if (!kind.ok()) return Fail(kind.error());
  const bool pei = machine_.phase() == Phase::Pei;
  const uint64_t skew = parsed->strippedSize - kTeHeaderSize;
  const uint64_t span = skew + file.size();
  std::optional<Addr> base =
      pei ? machine_.FindFree(flash_next_, span, kPage, ImageMachine::kFlashEnd)
          : machine_.FindFree(parsed->imageBase + kDxeDisplacement, span, 0x10000, kDxeLimit);
  if (!base) return Fail(origin + ": no room for the " + std::to_string(span) + "-byte image");
  std::vector<uint8_t> te(file.begin(), file.end());
  auto rebased = RebaseTeImage(te, *base + skew, 0);
  if (!rebased.ok()) return Fail(origin + ": " + rebased.error());
  std::vector<uint8_t> memory(skew, 0);
  memory.insert(memory.end(), te.begin(), te.end());
  auto mapped = machine_.MapImage(name, *base, memory, !pei);
  if (!mapped) return Fail(origin + ": " + mapped.error());
  if (pei) flash_next_ = *base + (span + kPage - 1) / kPage * kPage;
  LoadedImage result{name, *base + parsed->entryRva, *base, span, parsed->imageBase};
  images_.push_back(result);
  return result;
}

Result<std::vector<LoadedImage>> ImageLoader::MapInPlace(Addr base, std::span<const uint8_t> part,
                                                         const std::vector<InPlace>& images,
                                                         const std::string& origin) {
  std::vector<LoadedImage> loaded;
  std::vector<ImageMachine::NamedRange> ranges;
  for (const InPlace& in : images) {
    const std::string who = origin + ": " + in.name;
    if (in.offset > part.size() || in.size > part.size() - in.offset)
      return Fail(who + ": the image lies outside the flash part");
    auto te = ParseTeImage(part.subspan(in.offset, in.size));
    if (!te) return Fail(who + ": " + te.error());
    auto kind = CheckMachine(te->machine == kPeMachineAmd64, who);
    if (!kind.ok()) return Fail(kind.error());
    // Flash is never written: an image runs in place only where its relocations were applied for.
    const Addr header = base + in.offset;
    if (te->HeaderAddress() != header)
      return Fail(who + ": the TE image is rebased to run at " + Hex(te->HeaderAddress()) + " but lies at " +
                  Hex(header) + " (was the volume packed to lie elsewhere?)");
    loaded.push_back({in.name, te->imageBase + te->entryRva, te->imageBase,
                      te->strippedSize - kTeHeaderSize + in.size, te->imageBase, header});
    ranges.push_back({in.name, header, header + in.size});
  }
  auto mapped = machine_.MapFlash(base, part, ranges);
  if (!mapped) return Fail(origin + ": " + mapped.error());
  images_.insert(images_.end(), loaded.begin(), loaded.end());
  return loaded;
}

}  // namespace corvanix
