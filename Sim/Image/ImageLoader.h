// Loads firmware images into an ImageMachine: PEI images (PE32 or TE) into flash, read + execute
// only, packed upwards from the flash base; DXE images (PE32+) read + write + execute, away from
// their preferred base so that every base relocation is applied. The same file may be loaded more
// than once; each load is its own copy with its own globals. A firmware volume is mapped whole
// instead, and the TE images in it run where they lie.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Core/Result.h"
#include "Image/ImageMachine.h"

namespace corvanix {

struct LoadedImage {
  std::string name;
  Addr entry = 0;
  Addr base = 0;
  uint64_t size = 0;  // SizeOfImage
  uint64_t preferredBase = 0;
  // The lowest address the image occupies: above `base` for a TE image in place, whose stripped
  // headers are not there (the bytes below it belong to the file before); 0 when it is `base`.
  Addr first = 0;
};

class ImageLoader {
 public:
  // DXE images are placed this far above their preferred base (or higher, when that is taken).
  static constexpr uint64_t kDxeDisplacement = 0x10000000;

  explicit ImageLoader(ImageMachine& machine) : machine_(machine) {}

  // Reads and loads an image file; the module is named after the file's stem ("EcInitPei"
  // for ".../EcInitPei.efi") unless a name is given. Errors name the file.
  Result<LoadedImage> LoadFile(const std::string& path, const std::string& name = "");
  // Loads an image from bytes; `origin` names it in errors (a path, usually).
  Result<LoadedImage> Load(const std::string& name, std::span<const uint8_t> file, const std::string& origin);

  // An image that runs in place in a flash part: its name, and its TE image's offset and size
  // in the part.
  struct InPlace {
    std::string name;
    uint64_t offset = 0, size = 0;
  };
  // Maps a flash part at `base` and readies the TE images in it to run where they lie. Each must
  // be rebased for that address and be of the machine's phase; `origin` names the part in errors.
  Result<std::vector<LoadedImage>> MapInPlace(Addr base, std::span<const uint8_t> part,
                                              const std::vector<InPlace>& images, const std::string& origin);

  const std::vector<LoadedImage>& images() const { return images_; }

 private:
  Result<LoadedImage> LoadTe(const std::string& name, std::span<const uint8_t> file, const std::string& origin);
  Result<void> CheckMachine(bool pe32Plus, const std::string& origin) const;

  ImageMachine& machine_;
  Addr flash_next_ = ImageMachine::kFlashBase;
  std::vector<LoadedImage> images_;
};

}  // namespace corvanix
