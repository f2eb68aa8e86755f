/*
 * Splits a PE image's file size into the bytes its sections need and everything above that.
 * MeasureImage lets ParsePeImage validate the file, then reads a few header fields again and sums
 * up the sections; ImageSizeJson turns the finished record into a report object. The direct byte
 * reads depend on that validation coming first.
 */
#include "Image/ImageSize.h"

#include <algorithm>

#include "Image/PeImage.h"

namespace corvanix {

Result<ImageSize> MeasureImage(const std::string& name, std::span<const uint8_t> file) {
  auto image = ParsePeImage(file);
  if (!image.ok()) return Fail(name + ": " + image.error());
  ImageSize size;
  size.name = name;
  size.fileSize = file.size();
  size.headerBytes = image->sizeOfHeaders;
  // The parser has checked that the section table lies inside the headers.
  auto u32 = [&](size_t at) {
    return uint32_t{file[at]} | uint32_t{file[at + 1]} << 8 | uint32_t{file[at + 2]} << 16 |
           uint32_t{file[at + 3]} << 24;
  };
  const uint32_t peAt = u32(0x3C);
  const uint32_t optionalSize = uint32_t{file[peAt + 20]} | uint32_t{file[peAt + 21]} << 8;
  // 24 is the 4-byte signature plus the 20-byte COFF header, and 40 is one section header. With
  // peAt 0x80, an optional header of 0xF0 and 3 sections this gives 128 + 24 + 240 + 120 = 512.
  size.headerNeeded = peAt + 24 + optionalSize + 40 * static_cast<uint32_t>(image->sections.size());
  uint64_t fileBytes = 0;
  for (const PeSection& s : image->sections) {
    SectionBytes b;
    b.name = s.name;
    b.fileBytes = s.rawSize;
    // Raw 0x200 with virtual 0x123 needs 0x123, the rest being file alignment. Raw 0x200 with
    // virtual 0x1000 needs 0x200, as the remainder is zero fill.
    b.neededBytes = std::min(s.rawSize, s.virtualSize);
    b.characteristics = s.characteristics;
    size.floor += b.neededBytes;
    fileBytes += b.fileBytes;
    size.sections.push_back(b);
  }
  // The comparison keeps the unsigned subtraction from wrapping.
  size.excess = size.fileSize > size.floor ? size.fileSize - size.floor : 0;
  size.over = size.excess > kImageExcessBudget;
  if (size.over) {
    // Cannot wrap: no section needs more than its file bytes.
    const uint64_t padding = fileBytes - size.floor;
    const uint64_t rest = size.fileSize - size.headerBytes - fileBytes;
    size.why = std::to_string(size.headerBytes) + " header bytes (" + std::to_string(size.headerNeeded) +
               " used) for " + std::to_string(image->sections.size()) + " sections, " +
               std::to_string(padding) + " bytes of section alignment" +
               (rest != 0 ? ", " + std::to_string(rest) + " bytes outside headers and sections" : "");
  }
  return size;
}

nlohmann::ordered_json ImageSizeJson(const ImageSize& size) {
  nlohmann::ordered_json sections = nlohmann::ordered_json::array();
  for (const SectionBytes& s : size.sections)
    sections.push_back({{"name", s.name}, {"file_bytes", s.fileBytes}, {"needed_bytes", s.neededBytes}});
  nlohmann::ordered_json j = {{"name", size.name},
                              {"file_size", size.fileSize},
                              {"header_bytes", size.headerBytes},
                              {"header_needed", size.headerNeeded},
                              {"sections", sections},
                              {"floor", size.floor},
                              {"excess", size.excess},
                              {"over", size.over}};
  if (size.over) j["why"] = size.why;
  return j;
}

}  // namespace corvanix
