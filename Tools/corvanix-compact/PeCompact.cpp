#include "PeCompact.h"

#include <algorithm>
#include <string>

#include "Image/PeImage.h"

namespace corvanix {

namespace {

constexpr size_t kDosHeaderSize = 64;
constexpr size_t kSizeOfOptionalHeaderOffset = 16;  // in the COFF header
constexpr size_t kSectionRawOffsetOffset = 20;
constexpr size_t kOptSizeOfHeadersOffset = 60;
constexpr size_t kOptCheckSumOffset = 64;
constexpr size_t kDataDirectorySize = 8;
// Directories that hold file offsets rather than RVAs: moving the sections would break them.
constexpr uint32_t kDirCertificate = 4;

uint32_t Le(std::span<const uint8_t> b, size_t at, unsigned n) {
  uint32_t v = 0;
  for (unsigned i = 0; i < n; ++i) v |= uint32_t{b[at + i]} << (8 * i);
  return v;
}
void Put(std::vector<uint8_t>& b, size_t at, unsigned n, uint32_t v) {
  for (unsigned i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t AlignUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// The image checksum: 16-bit one's-complement-style sum of the file with the field itself taken as
// zero, plus the file length.
uint32_t PeChecksum(const std::vector<uint8_t>& file, size_t checksumAt) {
  uint64_t sum = 0;
  for (size_t i = 0; i < file.size(); i += 2) {
    if (i >= checksumAt && i < checksumAt + 4) continue;
    uint32_t word = file[i] | (i + 1 < file.size() ? uint32_t{file[i + 1]} << 8 : 0);
    sum += word;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint32_t>(sum + file.size());
}

}  // namespace

Result<std::vector<uint8_t>> CompactPeHeaders(std::span<const uint8_t> file) {
  auto parsed = ParsePeImage(file);
  if (!parsed.ok()) return Fail(parsed.error());
  const PeImage& image = *parsed;

  const size_t coff = Le(file, kPeLfanewOffset, 4) + 4;
  const size_t opt = coff + kPeCoffHeaderSize;
  const size_t optSize = Le(file, coff + kSizeOfOptionalHeaderOffset, 2);
  const size_t fixedSize = image.pe32Plus ? 112 : 96;  // up to and including NumberOfRvaAndSizes
  const uint32_t directories = Le(file, opt + fixedSize - 4, 4);
  const size_t table = opt + optSize;
  const size_t sections = image.sections.size();

  // Only the directories up to the last one in use are kept.
  uint32_t used = 0;
  for (uint32_t i = 0; i < directories; ++i) {
    const size_t at = opt + fixedSize + kDataDirectorySize * i;
    if (Le(file, at, 4) != 0 || Le(file, at + 4, 4) != 0) used = i + 1;
  }
  for (uint32_t dir : {kDirCertificate, kPeDirDebug}) {
    const size_t at = opt + fixedSize + kDataDirectorySize * dir;
    if (dir < used && (Le(file, at, 4) != 0 || Le(file, at + 4, 4) != 0))
      return Fail(std::string("it has a ") + (dir == kPeDirDebug ? "debug directory" : "certificate table") +
                  ", which points at file offsets: not compacted");
  }
  uint64_t dataEnd = image.sizeOfHeaders;
  for (const PeSection& s : image.sections)
    if (s.rawSize != 0) dataEnd = std::max<uint64_t>(dataEnd, uint64_t{s.rawOffset} + s.rawSize);
  if (dataEnd != file.size())
    return Fail(std::to_string(file.size() - dataEnd) +
                " bytes follow the last section's data: not compacted");

  // New layout: DOS header, PE signature and COFF header, the shortened optional header, the
  // section table, then the sections in their file order.
  const size_t newOpt = kDosHeaderSize + 4 + kPeCoffHeaderSize;
  const size_t newOptSize = fixedSize + kDataDirectorySize * used;
  const size_t newTable = newOpt + newOptSize;
  const uint64_t newHeaders = AlignUp(newTable + kPeSectionHeaderSize * sections, image.fileAlignment);
  std::vector<uint8_t> out(newHeaders, 0);
  out[0] = 'M';
  out[1] = 'Z';
  Put(out, kPeLfanewOffset, 4, kDosHeaderSize);
  std::copy_n(file.begin() + static_cast<ptrdiff_t>(coff - 4), 4 + kPeCoffHeaderSize,
              out.begin() + kDosHeaderSize);
  Put(out, kDosHeaderSize + 4 + kSizeOfOptionalHeaderOffset, 2, static_cast<uint32_t>(newOptSize));
  std::copy_n(file.begin() + static_cast<ptrdiff_t>(opt), newOptSize,
              out.begin() + static_cast<ptrdiff_t>(newOpt));
  Put(out, newOpt + fixedSize - 4, 4, used);
  Put(out, newOpt + kOptSizeOfHeadersOffset, 4, static_cast<uint32_t>(newHeaders));
  std::copy_n(file.begin() + static_cast<ptrdiff_t>(table), kPeSectionHeaderSize * sections,
              out.begin() + static_cast<ptrdiff_t>(newTable));

  std::vector<size_t> order;
  for (size_t i = 0; i < sections; ++i)
    if (image.sections[i].rawSize != 0) order.push_back(i);
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return image.sections[a].rawOffset < image.sections[b].rawOffset; });
  for (size_t i : order) {
    const PeSection& s = image.sections[i];
    const uint64_t at = AlignUp(out.size(), image.fileAlignment);
    out.resize(at, 0);
    out.insert(out.end(), file.begin() + s.rawOffset, file.begin() + s.rawOffset + s.rawSize);
    Put(out, newTable + kPeSectionHeaderSize * i + kSectionRawOffsetOffset, 4, static_cast<uint32_t>(at));
  }
  if (Le(out, newOpt + kOptCheckSumOffset, 4) != 0)
    Put(out, newOpt + kOptCheckSumOffset, 4, PeChecksum(out, newOpt + kOptCheckSumOffset));

  auto check = ParsePeImage(out);
  if (!check.ok()) return Fail("the compacted image does not parse: " + check.error());
  return out;
}

}  // namespace corvanix
