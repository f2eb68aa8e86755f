// What an image's bytes are spent on: its headers, each section, and the padding between them.
// The floor is the bytes its sections need (each section's data as far as it is not zero fill);
// everything above it (headers, file alignment, raw data past a section's end) is excess.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/Result.h"

namespace corvanix {

// An image more than this many bytes above its floor is reported as over.
inline constexpr uint64_t kImageExcessBudget = 512;

struct SectionBytes {
  std::string name;
  uint32_t fileBytes = 0;    // SizeOfRawData: what the file holds
  uint32_t neededBytes = 0;  // min(SizeOfRawData, VirtualSize): what the section needs
  uint32_t characteristics = 0;
};

struct ImageSize {
  std::string name;
  uint64_t fileSize = 0;
  uint32_t headerBytes = 0;   // SizeOfHeaders
  uint32_t headerNeeded = 0;  // up to the end of the section table
  std::vector<SectionBytes> sections;
  uint64_t floor = 0;   // sum of neededBytes
  uint64_t excess = 0;  // fileSize - floor
  bool over = false;    // excess > kImageExcessBudget
  std::string why;      // for an image that is over: where the excess lies
};

// Measures a PE32/PE32+ image; `name` labels it in reports. A file that is no valid image is
// refused with the parser's message.
Result<ImageSize> MeasureImage(const std::string& name, std::span<const uint8_t> file);

// {"name", "file_size", "header_bytes", "header_needed", "sections": [{"name", "file_bytes",
// "needed_bytes"}],
//  "floor", "excess", "over", "why"}
nlohmann::ordered_json ImageSizeJson(const ImageSize& size);

}  // namespace corvanix
