// The PE32/PE32+ parser and loader of the image engine against arbitrary files. An image the
// parser accepts is laid out in a buffer of exactly SizeOfImage bytes (ASan bounds it), and its
// description must be consistent.

#include <vector>

#include "FuzzSupport.h"
#include "Image/PeImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> file(data, size);
  auto image = corvanix::ParsePeImage(file);
  if (!image.ok()) {
    FUZZ_EXPECT(!image.error().empty(), "a refused image without a reason");
    return 0;
  }
  const corvanix::PeImage& pe = *image;
  FUZZ_EXPECT(pe.sizeOfImage >= 1 && pe.sizeOfImage <= (16u << 20), "SizeOfImage %u", pe.sizeOfImage);
  for (const auto& s : pe.sections) {
    FUZZ_EXPECT(corvanix::SectionAt(pe, s.virtualAddress) == &s || s.virtualSize == 0,
                "section at 0x%x is not found at its own start", s.virtualAddress);
  }
  FUZZ_EXPECT(corvanix::SectionAt(pe, pe.entryRva) != nullptr, "entry 0x%x in no section", pe.entryRva);
  // Laid out at its preferred base and at another base aligned as the image asks (the engine
  // picks its own): either loads or is refused with a reason, never touches memory outside.
  const uint64_t align = pe.sectionAlignment ? pe.sectionAlignment : 0x1000;
  for (uint64_t base : {pe.preferredBase, uint64_t{0x10000000u} & ~(align - 1)}) {
    std::vector<uint8_t> memory(pe.sizeOfImage);
    auto loaded = corvanix::LoadPeImage(pe, file, base, memory);
    FUZZ_EXPECT(loaded.ok() || !loaded.error().empty(), "a refused load without a reason");
  }
  std::vector<uint8_t> wrong(pe.sizeOfImage + 1);
  FUZZ_EXPECT(!corvanix::LoadPeImage(pe, file, pe.preferredBase, wrong).ok(), "a buffer of the wrong size was used");
  return 0;
}
