// TE (terse) images: a PE32/PE32+ image whose DOS header and stub, PE signature, COFF header and
// optional header are replaced by one 40-byte header. The section table and the sections follow
// unchanged, and every RVA keeps its meaning: the header of an image based at B lies at
// B + StrippedSize - 40. Flash-resident PEI modules are stored this way, rebased to the address
// where they lie, so that they run in place.
//
// The TE images of this system always run in place: each section's bytes lie in the file where
// the section lies in memory (file offset = RVA - StrippedSize + 40) and no section has bytes that
// are not in the file. The parser refuses any other layout, so the bytes of a TE image, placed at
// its header address, are the image as it runs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Core/Result.h"
#include "Image/PeImage.h"

namespace corvanix {

inline constexpr uint16_t kTeSignature = 0x5A56;  // "VZ"
inline constexpr uint32_t kTeHeaderSize = 40;

struct TeImage {
  uint16_t machine = 0;  // kPeMachineI386 or kPeMachineAmd64
  uint8_t subsystem = 0;
  uint16_t strippedSize = 0;  // bytes of the original headers the TE header replaced
  uint32_t entryRva = 0, baseOfCode = 0;
  uint64_t imageBase = 0;                 // the base the relocations were applied for
  std::vector<PeSection> sections;        // RVAs and file offsets of the original image
  std::vector<PeRelocation> relocations;  // RVAs of the original image

  // Where the image's header lies when it runs where its relocations say.
  uint64_t HeaderAddress() const { return imageBase + strippedSize - kTeHeaderSize; }
  // The offset in the TE file of a byte at `rva` (rva >= strippedSize - 40).
  uint64_t FileOffset(uint64_t rva) const { return rva + kTeHeaderSize - strippedSize; }
};

// True when the bytes start with the TE signature.
bool IsTeImage(std::span<const uint8_t> file);

// Converts a PE32/PE32+ image into a TE image. Errors: an image the PE parser refuses, one whose
// relocations are stripped, one whose fields do not fit the TE header (more than 255 sections, a
// subsystem above 255, more than 64 KiB of headers), and one that cannot run in place (a section
// whose file offset is not its RVA, or with bytes beyond its file data).
Result<std::vector<uint8_t>> ConvertToTe(std::span<const uint8_t> pe);

// Parses and validates a TE image: signature, machine, section table inside the file, sections in
// ascending order and laid out to run in place, entry point inside an executable section, every
// relocation block and target inside the image. Nothing is read outside `file`.
Result<TeImage> ParseTeImage(std::span<const uint8_t> file);

// Applies the image's relocations so that it runs with its header at `headerAddress`, and records
// the new base in the header. Errors: a malformed image, a 32-bit image that would not lie below
// 4 GiB, or a header address that puts the image base off its section alignment (`alignment`).
Result<void> RebaseTeImage(std::vector<uint8_t>& te, uint64_t headerAddress, uint32_t alignment);

}  // namespace corvanix
