#include "DebugFile.h"

#include <algorithm>
#include <optional>
#include <string>

#include "Image/PeImage.h"

namespace corvanix {

namespace {

constexpr size_t kCoffSectionCountOffset = 2;
constexpr size_t kCoffSymbolTableOffset = 8;
constexpr size_t kCoffSymbolCountOffset = 12;
constexpr size_t kCoffOptionalSizeOffset = 16;
constexpr size_t kOptSizeOfImageOffset = 56;
constexpr size_t kOptSizeOfHeadersOffset = 60;
constexpr size_t kOptCheckSumOffset = 64;
constexpr size_t kSectionVirtualSizeOffset = 8;
constexpr size_t kSectionRawSizeOffset = 16;
constexpr size_t kSectionRawOffsetOffset = 20;
constexpr size_t kSectionCharacteristicsOffset = 36;
constexpr size_t kSymbolSize = 18;

uint64_t Le(std::span<const uint8_t> b, size_t at, unsigned n) {
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v |= uint64_t{b[at + i]} << (8 * i);
  return v;
}
void Put(std::vector<uint8_t>& b, size_t at, unsigned n, uint64_t v) {
  for (unsigned i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t AlignUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

struct Linked {
  PeImage pe;
  std::vector<std::string> names;  // full names: "/N" resolved through the COFF string table
  uint32_t debugDirectoryRva = 0;  // a debug link's debug directory (0: none)
};

// A parsed image with its sections' full names. `what` names the input in errors. A debug link's
// debug directory is not read: without a PDB, lld-link leaves its CodeView record unfilled.
Result<Linked> Read(std::span<const uint8_t> file, const std::string& what, bool debugLink) {
  std::vector<uint8_t> copy(file.begin(), file.end());
  uint32_t debugDirectoryRva = 0;
  if (debugLink && copy.size() >= kPeLfanewOffset + 4) {
    const size_t opt = Le(copy, kPeLfanewOffset, 4) + 4 + kPeCoffHeaderSize;
    const bool plus = opt + 2 <= copy.size() && Le(copy, opt, 2) == 0x20B;
    const size_t entry = opt + (plus ? 112 : 96) + 8 * kPeDirDebug;
    if (entry + 8 <= copy.size()) debugDirectoryRva = static_cast<uint32_t>(Le(copy, entry, 4));
    if (entry + 8 <= copy.size())
      std::fill(copy.begin() + static_cast<std::ptrdiff_t>(entry),
                copy.begin() + static_cast<std::ptrdiff_t>(entry + 8), 0);
  }
  auto pe = ParsePeImage(copy);
  if (!pe.ok()) return Fail(what + ": " + pe.error());
  Linked out{std::move(*pe), {}, debugDirectoryRva};
  const size_t coff = Le(file, kPeLfanewOffset, 4) + 4;
  const uint64_t symbols = Le(file, coff + kCoffSymbolTableOffset, 4);
  const uint64_t strings = symbols + kSymbolSize * Le(file, coff + kCoffSymbolCountOffset, 4);
  for (const PeSection& s : out.pe.sections) {
    std::string name = s.name;
    if (name.size() > 1 && name[0] == '/') {
      uint64_t at = 0;
      for (char c : name.substr(1)) {
        if (c < '0' || c > '9' || at > (1u << 24)) return Fail(what + ": bad section name " + name);
        at = at * 10 + uint64_t(c - '0');
      }
      if (symbols == 0 || strings + at >= file.size())
        return Fail(what + ": section name " + name + " outside the file");
      name.clear();
      for (uint64_t i = strings + at; i < file.size() && file[i] != 0; ++i)
        name.push_back(static_cast<char>(file[i]));
    }
    out.names.push_back(std::move(name));
  }
  return out;
}

std::span<const uint8_t> Contents(std::span<const uint8_t> file, const PeSection& s) {
  return file.subspan(s.rawOffset, std::min(s.rawSize, s.virtualSize));
}

}  // namespace

Result<std::vector<uint8_t>> MakeDebugFile(std::span<const uint8_t> image, std::span<const uint8_t> linked,
                                           std::span<const uint8_t> moved) {
  auto img = Read(image, "the image", false);
  if (!img.ok()) return Fail(img.error());
  auto a = Read(linked, "the debug link", true);
  if (!a.ok()) return Fail(a.error());
  auto b = Read(moved, "the moved debug link", true);
  if (!b.ok()) return Fail(b.error());
  const size_t n = img->pe.sections.size();

  // The debug link has the image's sections first, in its order; one of them may be longer (the
  // debug directory at its end). Then only DWARF sections follow.
  if (a->pe.pe32Plus != img->pe.pe32Plus || a->pe.preferredBase != img->pe.preferredBase)
    return Fail("the debug link is not linked as the image (machine or base)");
  if (a->names.size() <= n) return Fail("the debug link has no DWARF sections");
  for (size_t i = 0; i < n; ++i) {
    if (a->names[i] != img->names[i] || a->pe.sections[i].virtualSize < img->pe.sections[i].virtualSize)
      return Fail("section " + img->names[i] + " of the image is not section " + std::to_string(i + 1) +
                  " of the debug link");
  }
  auto sideToImage = [&](uint64_t rva, bool end) -> std::optional<uint64_t> {
    for (size_t i = 0; i < n; ++i) {
      const uint64_t from = a->pe.sections[i].virtualAddress, size = img->pe.sections[i].virtualSize;
      if (rva >= from && (rva < from + size || (end && rva == from + size)))
        return img->pe.sections[i].virtualAddress + (rva - from);
    }
    return std::nullopt;
  };
  if (sideToImage(a->pe.entryRva, false) != std::optional<uint64_t>(img->pe.entryRva))
    return Fail("the debug link's entry point is not the image's");
  // The same objects in the same order: each section's absolute addresses (its base relocations)
  // lie at the same offsets in both links, and IA32 code, which addresses nothing relative to
  // another section, has every other byte the same.
  auto patched = [n](const Linked& l) {
    std::vector<std::pair<size_t, uint32_t>> out;
    for (const PeRelocation& r : l.pe.relocations)
      for (size_t i = 0; i < n; ++i)
        if (r.rva >= l.pe.sections[i].virtualAddress &&
            r.rva - l.pe.sections[i].virtualAddress < l.pe.sections[i].virtualSize)
          out.push_back({i, r.rva - l.pe.sections[i].virtualAddress});
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto fields = patched(*img);
  if (fields != patched(*a))
    return Fail("the debug link's sections hold their addresses elsewhere than the image's");
  if (!img->pe.pe32Plus) {
    for (size_t i = 0; i < n; ++i) {
      auto x = Contents(image, img->pe.sections[i]);
      auto y = Contents(linked, a->pe.sections[i]);
      if (img->names[i] == ".reloc") continue;  // it names the RVAs, which differ
      for (size_t o = 0; o < x.size(); ++o) {
        const bool address = std::any_of(fields.begin(), fields.end(), [&](const auto& f) {
          return f.first == i && o >= f.second && o < f.second + 4;
        });
        if (!address && (o >= y.size() || x[o] != y[o]))
          return Fail("section " + img->names[i] + " of the debug link differs from the image's at +" +
                      std::to_string(o));
      }
    }
  }
  // An image without read-only data has no section for the debug directory to join: the debug
  // link then has one of its own, which the side file leaves out.
  auto directoryOnly = [&](size_t i) {
    return i == n && a->debugDirectoryRva != 0 && a->pe.sections[i].virtualAddress == a->debugDirectoryRva;
  };
  for (size_t i = n; i < a->names.size(); ++i)
    if (a->names[i].rfind(".debug_", 0) != 0 && !directoryOnly(i))
      return Fail("the debug link has a section " + a->names[i] + " the image lacks");
  if (b->names != a->names) return Fail("the moved debug link has other sections");

  // The base moved by one byte lane: an address is the `width` bytes around a byte of that lane.
  const unsigned width = img->pe.pe32Plus ? 8 : 4;
  const uint64_t delta = b->pe.preferredBase - a->pe.preferredBase;
  unsigned lane = 0;
  while (lane < width && ((delta >> (8 * lane)) & 0xFF) == 0) ++lane;
  if (lane == width || delta != (delta & (uint64_t{0xFF} << (8 * lane))))
    return Fail("the moved debug link's base differs in more than one byte");

  struct Section {
    std::string name;
    std::vector<uint8_t> bytes;
    uint32_t characteristics;
  };
  std::vector<Section> dwarf;
  for (size_t i = n; i < a->names.size(); ++i) {
    if (directoryOnly(i)) continue;
    auto x = Contents(linked, a->pe.sections[i]);
    auto y = Contents(moved, b->pe.sections[i]);
    if (x.size() != y.size()) return Fail(a->names[i] + " has another size in the moved debug link");
    Section s{a->names[i], {x.begin(), x.end()}, a->pe.sections[i].characteristics};
    for (size_t p = 0; p < x.size(); ++p) {
      if (x[p] == y[p]) continue;
      if (p < lane || p - lane + width > x.size())
        return Fail(a->names[i] + "+" + std::to_string(p) + ": a difference that is no address");
      const size_t at = p - lane;
      const uint64_t va = Le(x, at, width), vb = Le(y, at, width);
      const uint64_t mask = width == 8 ? ~uint64_t{0} : 0xFFFFFFFFull;
      if (((vb - va) & mask) != delta || va < a->pe.preferredBase)
        return Fail(a->names[i] + "+" + std::to_string(at) + ": a difference that is no address");
      // An address one past a section's end closes a range (a function's, a line sequence's).
      auto rva = sideToImage(va - a->pe.preferredBase, false);
      if (!rva) rva = sideToImage(va - a->pe.preferredBase, true);
      if (!rva)
        return Fail(a->names[i] + "+" + std::to_string(at) + ": address " + std::to_string(va) +
                    " lies in no section of the image");
      Put(s.bytes, at, width, img->pe.preferredBase + *rva);
      p = at + width - 1;
    }
    dwarf.push_back(std::move(s));
  }

  // The image, its section table longer by the DWARF sections and its sections' data moved to
  // follow; then the DWARF sections, mapped after the image, and the string table of their names.
  const size_t coff = Le(image, kPeLfanewOffset, 4) + 4;
  const size_t table = coff + kPeCoffHeaderSize + Le(image, coff + kCoffOptionalSizeOffset, 2);
  const size_t opt = coff + kPeCoffHeaderSize;
  const uint64_t fileAlign = img->pe.fileAlignment, sectionAlign = img->pe.sectionAlignment;
  const uint64_t headers = img->pe.sizeOfHeaders;
  const uint64_t newHeaders =
      std::max<uint64_t>(headers, AlignUp(table + kPeSectionHeaderSize * (n + dwarf.size()), fileAlign));
  const uint64_t shift = newHeaders - headers;
  std::vector<uint8_t> out(newHeaders, 0);
  std::copy(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(table + kPeSectionHeaderSize * n),
            out.begin());
  out.insert(out.end(), image.begin() + static_cast<std::ptrdiff_t>(headers), image.end());
  for (size_t i = 0; i < n; ++i) {
    const size_t entry = table + kPeSectionHeaderSize * i;
    if (Le(out, entry + kSectionRawSizeOffset, 4) != 0)
      Put(out, entry + kSectionRawOffsetOffset, 4, Le(out, entry + kSectionRawOffsetOffset, 4) + shift);
  }
  uint64_t rva = AlignUp(img->pe.sizeOfImage, sectionAlign);
  std::string names(4, '\0');
  for (size_t i = 0; i < dwarf.size(); ++i) {
    const Section& s = dwarf[i];
    out.resize(AlignUp(out.size(), fileAlign), 0);
    const size_t entry = table + kPeSectionHeaderSize * (n + i);
    const std::string shortName = "/" + std::to_string(names.size());
    std::copy(shortName.begin(), shortName.end(), out.begin() + static_cast<std::ptrdiff_t>(entry));
    names += s.name + '\0';
    Put(out, entry + kSectionVirtualSizeOffset, 4, s.bytes.size());
    Put(out, entry + kSectionVirtualSizeOffset + 4, 4, rva);
    Put(out, entry + kSectionRawSizeOffset, 4, AlignUp(s.bytes.size(), fileAlign));
    Put(out, entry + kSectionRawOffsetOffset, 4, out.size());
    Put(out, entry + kSectionCharacteristicsOffset, 4, s.characteristics);
    out.insert(out.end(), s.bytes.begin(), s.bytes.end());
    out.resize(AlignUp(out.size(), fileAlign), 0);
    rva = AlignUp(rva + s.bytes.size(), sectionAlign);
  }
  const uint64_t strings = out.size();
  std::vector<uint8_t> tableBytes(names.begin(), names.end());
  Put(tableBytes, 0, 4, tableBytes.size());
  out.insert(out.end(), tableBytes.begin(), tableBytes.end());
  Put(out, coff + kCoffSectionCountOffset, 2, n + dwarf.size());
  Put(out, coff + kCoffSymbolTableOffset, 4, strings);
  Put(out, coff + kCoffSymbolCountOffset, 4, 0);
  Put(out, opt + kOptSizeOfImageOffset, 4, rva);
  Put(out, opt + kOptSizeOfHeadersOffset, 4, newHeaders);
  Put(out, opt + kOptCheckSumOffset, 4, 0);
  return out;
}

}  // namespace corvanix
