#include "Image/TeImage.h"

#include "Core/Text.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace corvanix {
namespace {

// TE header (EFI_TE_IMAGE_HEADER) fields.
constexpr size_t kTeSignatureOffset = 0;
constexpr size_t kTeMachineOffset = 2;
constexpr size_t kTeSectionCountOffset = 4;
constexpr size_t kTeSubsystemOffset = 5;
constexpr size_t kTeStrippedSizeOffset = 6;
constexpr size_t kTeEntryOffset = 8;
constexpr size_t kTeBaseOfCodeOffset = 12;
constexpr size_t kTeImageBaseOffset = 16;
constexpr size_t kTeRelocDirOffset = 24;
constexpr size_t kTeDebugDirOffset = 32;

constexpr bool Fits(uint64_t offset, uint64_t length, uint64_t limit) {
  return offset <= limit && length <= limit - offset;
}

uint64_t ReadLe(std::span<const uint8_t> b, uint64_t at, unsigned width) {
  if (!Fits(at, width, b.size())) return 0;
  uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v |= uint64_t{b[at + i]} << (8 * i);
  return v;
}
void WriteLe(std::span<uint8_t> b, uint64_t at, unsigned width, uint64_t v) {
  if (!Fits(at, width, b.size())) return;
  for (unsigned i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

std::string SectionName(std::span<const uint8_t> header) {
  std::string name;
  for (size_t i = 0; i < 8 && header[i] != 0; ++i) {
    char c = static_cast<char>(header[i]);
    name += (c < 0x20 || c > 0x7E) ? '?' : c;
  }
  return name.empty() ? "(unnamed)" : name;
}

const PeSection* SectionOf(const std::vector<PeSection>& sections, uint64_t rva) {
  for (const PeSection& s : sections) {
    if (rva >= s.virtualAddress && rva - s.virtualAddress < s.virtualSize) return &s;
  }
  return nullptr;
}

}  // namespace

bool IsTeImage(std::span<const uint8_t> file) {
  return file.size() >= 2 && ReadLe(file, kTeSignatureOffset, 2) == kTeSignature;
}

Result<std::vector<uint8_t>> ConvertToTe(std::span<const uint8_t> pe) {
  auto parsed = ParsePeImage(pe);
  if (!parsed) return Fail(parsed.error());
  const PeImage& image = *parsed;
  if (image.relocsStripped) return Fail("its relocations are stripped, so it cannot be rebased for flash");
  const uint64_t coff = ReadLe(pe, kPeLfanewOffset, 4) + 4;
  const uint64_t opt = coff + kPeCoffHeaderSize;
  const uint64_t stripped = opt + ReadLe(pe, coff + 16, 2);  // the section table starts here
  if (stripped > 0xFFFF || stripped < kTeHeaderSize)
    return Fail("its " + std::to_string(stripped) + " bytes of headers do not fit a TE header's StrippedSize");
  if (image.sections.size() > 0xFF) return Fail("it has more than 255 sections");
  if (image.subsystem > 0xFF) return Fail("subsystem " + std::to_string(image.subsystem) + " does not fit a TE header");
  for (const PeSection& s : image.sections) {
    const std::string name = s.name.empty() ? "(unnamed)" : s.name;
    if (s.rawSize < s.virtualSize)
      return Fail("section " + name + " has " + std::to_string(s.virtualSize - s.rawSize) +
                  " bytes with no file data, which cannot run in place from flash");
    if (s.rawOffset != s.virtualAddress)
      return Fail("section " + name + " lies at file offset " + Hex(s.rawOffset) + " but runs at RVA " +
                  Hex(s.virtualAddress) + ", so it cannot run in place");
  }

  const uint64_t fixedSize = image.pe32Plus ? 112 : 96;
  const uint32_t directories = static_cast<uint32_t>(ReadLe(pe, opt + fixedSize - 4, 4));
  auto directory = [&](uint32_t index, size_t to, std::vector<uint8_t>& te) {
    if (index >= directories) return;
    WriteLe(te, to, 4, ReadLe(pe, opt + fixedSize + 8 * index, 4));
    WriteLe(te, to + 4, 4, ReadLe(pe, opt + fixedSize + 8 * index + 4, 4));
  };
  std::vector<uint8_t> te(kTeHeaderSize, 0);
  WriteLe(te, kTeSignatureOffset, 2, kTeSignature);
  WriteLe(te, kTeMachineOffset, 2, image.machine);
  te[kTeSectionCountOffset] = static_cast<uint8_t>(image.sections.size());
  te[kTeSubsystemOffset] = static_cast<uint8_t>(image.subsystem);
  WriteLe(te, kTeStrippedSizeOffset, 2, stripped);
  WriteLe(te, kTeEntryOffset, 4, image.entryRva);
  WriteLe(te, kTeBaseOfCodeOffset, 4, ReadLe(pe, opt + 20, 4));
  WriteLe(te, kTeImageBaseOffset, 8, image.preferredBase);
  directory(kPeDirBaseReloc, kTeRelocDirOffset, te);
  directory(kPeDirDebug, kTeDebugDirOffset, te);
  te.insert(te.end(), pe.begin() + static_cast<ptrdiff_t>(stripped), pe.end());
  return te;
}

Result<TeImage> ParseTeImage(std::span<const uint8_t> file) {
  TeImage te;
  if (file.size() < kTeHeaderSize)
    return Fail("TE header: the " + std::to_string(file.size()) + "-byte file is shorter than the 40-byte header");
  if (!IsTeImage(file)) return Fail("TE header: signature " + Hex(ReadLe(file, 0, 2)) + " is not 'VZ' (0x5A56)");
  te.machine = static_cast<uint16_t>(ReadLe(file, kTeMachineOffset, 2));
  if (te.machine != kPeMachineI386 && te.machine != kPeMachineAmd64)
    return Fail("TE header: unsupported machine " + Hex(te.machine));
  const unsigned count = file[kTeSectionCountOffset];
  te.subsystem = file[kTeSubsystemOffset];
  te.strippedSize = static_cast<uint16_t>(ReadLe(file, kTeStrippedSizeOffset, 2));
  te.entryRva = static_cast<uint32_t>(ReadLe(file, kTeEntryOffset, 4));
  te.baseOfCode = static_cast<uint32_t>(ReadLe(file, kTeBaseOfCodeOffset, 4));
  te.imageBase = ReadLe(file, kTeImageBaseOffset, 8);
  if (count == 0 || count > kPeMaxSections)
    return Fail("TE header: NumberOfSections " + std::to_string(count) + " is not in 1.." +
                std::to_string(kPeMaxSections));
  if (te.strippedSize < kTeHeaderSize)
    return Fail("TE header: StrippedSize " + Hex(te.strippedSize) + " is smaller than the TE header");
  if (!Fits(kTeHeaderSize, count * kPeSectionHeaderSize, file.size()))
    return Fail("TE header: the table of " + std::to_string(count) + " sections runs past the end of the file");
  if (te.machine == kPeMachineI386 && te.imageBase > 0xFFFFFFFFu)
    return Fail("TE header: ImageBase " + Hex(te.imageBase) + " of a 32-bit image is above 4 GiB");

  // Sections: ascending, after the headers, and in the file where they run.
  uint64_t floor = uint64_t{te.strippedSize} + count * kPeSectionHeaderSize;
  for (unsigned i = 0; i < count; ++i) {
    auto h = file.subspan(kTeHeaderSize + i * kPeSectionHeaderSize, kPeSectionHeaderSize);
    PeSection s;
    s.name = SectionName(h);
    s.virtualSize = static_cast<uint32_t>(ReadLe(h, 8, 4));
    s.virtualAddress = static_cast<uint32_t>(ReadLe(h, 12, 4));
    s.rawSize = static_cast<uint32_t>(ReadLe(h, 16, 4));
    s.rawOffset = static_cast<uint32_t>(ReadLe(h, 20, 4));
    s.characteristics = static_cast<uint32_t>(ReadLe(h, 36, 4));
    if (s.virtualSize == 0) s.virtualSize = s.rawSize;
    const std::string who = "section " + s.name;
    if (s.virtualAddress < floor)
      return Fail(who + " at RVA " + Hex(s.virtualAddress) + " overlaps the headers or the section before it");
    if (s.rawSize < s.virtualSize || s.rawOffset != s.virtualAddress)
      return Fail(who + " is not laid out to run in place (RVA " + Hex(s.virtualAddress) + ", file offset " +
                  Hex(s.rawOffset) + ", " + std::to_string(s.rawSize) + " of " + std::to_string(s.virtualSize) +
                  " bytes in the file)");
    if (!Fits(te.FileOffset(s.virtualAddress), s.virtualSize, file.size()))
      return Fail(who + " runs past the end of the " + std::to_string(file.size()) + "-byte file");
    floor = uint64_t{s.virtualAddress} + s.virtualSize;
    te.sections.push_back(std::move(s));
  }
  const PeSection* entry = SectionOf(te.sections, te.entryRva);
  if (entry == nullptr || !(entry->characteristics & (kPeScnMemExecute | kPeScnCntCode)))
    return Fail("TE header: the entry point RVA " + Hex(te.entryRva) + " is not inside an executable section");

  // Relocations: every block inside the file, every target inside a section.
  const uint32_t relocRva = static_cast<uint32_t>(ReadLe(file, kTeRelocDirOffset, 4));
  const uint32_t relocSize = static_cast<uint32_t>(ReadLe(file, kTeRelocDirOffset + 4, 4));
  if (relocSize != 0) {
    const std::string where = "base relocation directory " + Hex(relocRva) + "+" + Hex(relocSize);
    if (relocRva < te.strippedSize || !Fits(te.FileOffset(relocRva), relocSize, file.size()))
      return Fail(where + " is not inside the file");
    auto relocs = file.subspan(te.FileOffset(relocRva), relocSize);
    for (uint64_t pos = 0; pos < relocs.size();) {
      const uint32_t page = static_cast<uint32_t>(ReadLe(relocs, pos, 4));
      const uint32_t size = static_cast<uint32_t>(ReadLe(relocs, pos + 4, 4));
      if (relocs.size() - pos < 8 || size < 8 || size % 2 != 0 || size > relocs.size() - pos)
        return Fail("relocation block at offset " + Hex(pos) + " of the " + where + " is malformed");
      for (uint64_t e = pos + 8; e < pos + size; e += 2) {
        const uint16_t entryWord = static_cast<uint16_t>(ReadLe(relocs, e, 2));
        const uint16_t type = entryWord >> 12;
        const uint64_t target = uint64_t{page} + (entryWord & 0x0FFF);
        if (type == kPeRelAbsolute) continue;
        if (type != kPeRelHighLow && !(type == kPeRelDir64 && te.machine == kPeMachineAmd64))
          return Fail("unsupported relocation type " + std::to_string(type) + " at RVA " + Hex(target));
        const unsigned width = type == kPeRelDir64 ? 8 : 4;
        const PeSection* in = SectionOf(te.sections, target);
        if (in == nullptr || target + width > uint64_t{in->virtualAddress} + in->virtualSize)
          return Fail("relocation at RVA " + Hex(target) + " is not inside a section");
        te.relocations.push_back({static_cast<uint32_t>(target), type});
      }
      pos += size;
    }
  }
  return te;
}

Result<void> RebaseTeImage(std::vector<uint8_t>& file, uint64_t headerAddress, uint32_t alignment) {
  auto parsed = ParseTeImage(file);
  if (!parsed) return Fail(parsed.error());
  const TeImage& te = *parsed;
  const uint64_t skew = te.strippedSize - kTeHeaderSize;
  if (headerAddress < skew) return Fail("header address " + Hex(headerAddress) + " is below the image's base");
  const uint64_t base = headerAddress - skew;
  if (alignment != 0 && base % alignment != 0)
    return Fail("image base " + Hex(base) + " is not on the image's " + std::to_string(alignment) +
                "-byte section alignment");
  if (te.machine == kPeMachineI386 && headerAddress + file.size() > 0x100000000ull)
    return Fail("a 32-bit image at " + Hex(headerAddress) + " would not lie below 4 GiB");
  const uint64_t delta = base - te.imageBase;
  for (const PeRelocation& r : te.relocations) {
    const uint64_t at = te.FileOffset(r.rva);
    const unsigned width = r.type == kPeRelDir64 ? 8 : 4;
    uint64_t value = ReadLe(file, at, width) + delta;
    if (width == 4) value &= 0xFFFFFFFFu;
    WriteLe(file, at, width, value);
  }
  WriteLe(file, kTeImageBaseOffset, 8, base);
  return Ok{};
}

}  // namespace corvanix
