/*
 * Parses a PE32 or PE32+ image from a byte span into a PeImage, and lays a parsed image out in
 * memory at a chosen base. ParsePeImage goes from the DOS header to the section table and returns
 * at the first broken rule, so later reads can rely on ranges checked earlier. The relocation and
 * debug directories come last because FileOffsetOf needs the finished section list to turn their
 * RVAs into file offsets. LoadPeImage takes that PeImage together with the same file, copies
 * headers and sections, then applies the relocations the parser collected.
 */
#include "Image/PeImage.h"

#include "Core/Text.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <optional>

namespace corvanix {
namespace {

constexpr uint64_t kDosHeaderSize = 64;
constexpr uint64_t kDataDirectorySize = 8;
constexpr uint32_t kMaxDataDirectories = 16;
constexpr uint64_t kDebugDirectorySize = 28;
constexpr uint32_t kDebugTypeCodeView = 2;
constexpr uint16_t kFileRelocsStripped = 0x0001;
constexpr uint16_t kFileExecutableImage = 0x0002;
constexpr uint16_t kMagicPe32 = 0x10B;
constexpr uint16_t kMagicPe32Plus = 0x20B;

std::string Dec(uint64_t value) { return std::to_string(value); }

// True if [offset, offset + length) lies inside [0, limit); cannot wrap.
constexpr bool Fits(uint64_t offset, uint64_t length, uint64_t limit) {
  // Subtracting only after offset <= limit is known avoids the sum offset + length, which could
  // wrap for values read from a file. An empty range at offset == limit fits.
  return offset <= limit && length <= limit - offset;
}

// v & (v - 1) clears the lowest set bit: 0x200 & 0x1FF is 0, while 0x300 & 0x2FF leaves 0x200.
// Zero would pass that test and is ruled out separately.
constexpr bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Little-endian reads. Callers check the range first; out-of-range reads yield 0 as a last line of
// defence, so a missed check can produce a wrong value but never an out-of-bounds access.
uint64_t ReadLe(std::span<const uint8_t> bytes, uint64_t offset, unsigned width) {
  if (!Fits(offset, width, bytes.size())) return 0;
  uint64_t value = 0;
  // The byte is widened before the shift because a promoted int could not be shifted by 32 or
  // more, as a width of 8 requires. Bytes 4D 5A give 0x5A4D.
  for (unsigned i = 0; i < width; ++i) value |= uint64_t{bytes[offset + i]} << (8 * i);
  return value;
}
uint16_t Le16(std::span<const uint8_t> b, uint64_t off) { return uint16_t(ReadLe(b, off, 2)); }
uint32_t Le32(std::span<const uint8_t> b, uint64_t off) { return uint32_t(ReadLe(b, off, 4)); }
uint64_t Le64(std::span<const uint8_t> b, uint64_t off) { return ReadLe(b, off, 8); }

// Counterpart of ReadLe: a range that does not fit is dropped without a report, so callers check
// it first. Bits of value above the width are lost.
void WriteLe(std::span<uint8_t> bytes, uint64_t offset, unsigned width, uint64_t value) {
  if (!Fits(offset, width, bytes.size())) return;
  for (unsigned i = 0; i < width; ++i) bytes[offset + i] = uint8_t(value >> (8 * i));
}

// Printable form of untrusted text for messages and names.
std::string Printable(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters.
    // Through the cast they pass unchanged.
    auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7F) ? '?' : c;
  }
  return out;
}

// The index stands in for an empty name, so a message can still point at one section.
std::string SectionLabel(const std::string& name, size_t index) {
  if (name.empty()) return "section #" + Dec(index);
  return "section " + Printable(name);
}

const char* RelocTypeName(uint16_t type) {
  switch (type) {
    case kPeRelHighLow:
      return "HIGHLOW";
    case kPeRelDir64:
      return "DIR64";
    default:
      return "?";
  }
}

// Anything but DIR64 counts as 4 bytes wide, so callers must reject unsupported types before
// asking.
unsigned RelocWidth(uint16_t type) { return type == kPeRelDir64 ? 8 : 4; }

// File offset of [rva, rva + length) if that range is entirely backed by file data: the headers,
// or the raw data of a single section (only the part that is also inside the section's virtual
// size, since that is what the loader copies).
std::optional<uint64_t> FileOffsetOf(const PeImage& image, uint64_t rva, uint64_t length) {
  // Headers are loaded at the start of the image, so there RVA and file offset are the same
  // number.
  if (Fits(rva, length, image.sizeOfHeaders)) return rva;
  for (const PeSection& s : image.sections) {
    // For a section at RVA 0x1000 with raw offset 0x400, raw size 0x200 and virtual size 0x180,
    // the range 0x1010+0x20 maps to 0x410. The range 0x1170+0x20 is refused, because 0x170 + 0x20
    // = 0x190 exceeds the backed 0x180.
    uint64_t backed = std::min(s.rawSize, s.virtualSize);
    if (rva >= s.virtualAddress && Fits(rva - s.virtualAddress, length, backed)) {
      return uint64_t{s.rawOffset} + (rva - s.virtualAddress);
    }
  }
  // Also the result for a range that starts in one section and ends in the next, since their raw
  // data need not be adjacent in the file.
  return std::nullopt;
}

struct DataDirectory {
  uint32_t rva = 0;
  uint32_t size = 0;
};

// Walks the blocks of the directory, each a page RVA and a block size followed by 2-byte entries,
// and appends every patch to image.relocations. Nothing is patched here; LoadPeImage does that
// once the base is known. image.sections and the size fields must already be filled in.
Result<void> ParseRelocations(std::span<const uint8_t> file, const DataDirectory& dir, PeImage& image) {
  if (dir.size == 0) return Ok{};
  const std::string where = "base relocation directory " + Hex(dir.rva) + "+" + Hex(dir.size);
  if (!Fits(dir.rva, dir.size, image.sizeOfImage)) {
    return Fail(where + " runs past SizeOfImage " + Hex(image.sizeOfImage));
  }
  std::optional<uint64_t> base = FileOffsetOf(image, dir.rva, dir.size);
  if (!base) return Fail(where + " is not inside the file data of a single section");
  // FileOffsetOf works from header fields alone and never sees the file, so the end of the file is
  // checked here before subspan.
  if (!Fits(*base, dir.size, file.size())) return Fail(where + " runs past the end of the file");
  std::span<const uint8_t> relocs = file.subspan(*base, dir.size);

  uint64_t pos = 0;
  while (pos < relocs.size()) {
    if (relocs.size() - pos < 8) {
      return Fail("relocation block at offset " + Hex(pos) +
                  " of the .reloc directory: its 8-byte header runs past the end of the directory (" +
                  Hex(relocs.size()) + " bytes)");
    }
    const uint32_t page = Le32(relocs, pos);
    const uint32_t blockSize = Le32(relocs, pos + 4);
    const std::string block = "relocation block at RVA " + Hex(page);
    // Besides being malformed, a size of 0 would leave pos where it is and the loop would never
    // end. Together with the next check it keeps pos from passing the end of the directory.
    if (blockSize < 8) {
      return Fail(block + ": size " + Hex(blockSize) + " is smaller than the 8-byte block header");
    }
    if (blockSize > relocs.size() - pos) {
      return Fail(block + ": size " + Hex(blockSize) + " runs past the end of the .reloc directory (" +
                  Hex(relocs.size() - pos) + " bytes left at offset " + Hex(pos) + ")");
    }
    // With an odd size the last 2-byte entry would reach one byte past its block.
    if (blockSize % 2 != 0) {
      return Fail(block + ": size " + Hex(blockSize) + " is odd (entries are 2 bytes)");
    }
    for (uint64_t e = pos + 8; e < pos + blockSize; e += 2) {
      const uint16_t entry = Le16(relocs, e);
      const uint16_t type = entry >> 12;
      // The top 4 bits are the type, the low 12 the offset in the page: entry 0xA123 in page
      // 0x2000 is type 10 at RVA 0x2123. Adding in 64 bits keeps a page near 4 GiB from wrapping
      // to a small RVA that would pass the range check.
      const uint64_t target = uint64_t{page} + (entry & 0x0FFF);
      // Absolute entries are padding that fills a block up to its alignment. They patch nothing,
      // so their target is not range-checked.
      if (type == kPeRelAbsolute) continue;
      if (type != kPeRelHighLow && type != kPeRelDir64) {
        return Fail("unsupported relocation type " + Dec(type) + " at RVA " + Hex(target));
      }
      if (type == kPeRelDir64 && !image.pe32Plus) {
        return Fail("relocation at RVA " + Hex(target) + " is of type DIR64, which a PE32 image cannot have");
      }
      // Covers the whole patched field, not just its first byte. It also guarantees that target
      // fits the uint32_t stored below.
      if (!Fits(target, RelocWidth(type), image.sizeOfImage)) {
        return Fail("relocation at RVA " + Hex(target) + " of type " + RelocTypeName(type) +
                    " writes past SizeOfImage " + Hex(image.sizeOfImage));
      }
      image.relocations.push_back({uint32_t(target), type});
    }
    pos += blockSize;
  }
  return Ok{};
}

// "C:\build\X64\HelloDxe.pdb" -> "HelloDxe".
std::string FileStem(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  size_t dot = path.find_last_of('.');
  // Only the last extension goes: "a.b.pdb" becomes "a.b". A name whose only dot comes first, such
  // as ".pdb", stays whole instead of becoming empty.
  if (dot != std::string_view::npos && dot != 0) path = path.substr(0, dot);
  return Printable(path);
}

// Takes image.debugName from the first CodeView entry that has data, and returns there; later
// entries are not looked at. Having no such entry is no error and leaves debugName as it was. A
// malformed CodeView record, however, makes the whole image fail to parse.
Result<void> ParseDebugDirectory(std::span<const uint8_t> file, const DataDirectory& dir, PeImage& image) {
  if (dir.size == 0) return Ok{};
  const std::string where = "debug directory " + Hex(dir.rva) + "+" + Hex(dir.size);
  if (dir.size % kDebugDirectorySize != 0) {
    return Fail(where + ": size is not a multiple of " + Dec(kDebugDirectorySize) + " bytes");
  }
  if (!Fits(dir.rva, dir.size, image.sizeOfImage)) {
    return Fail(where + " runs past SizeOfImage " + Hex(image.sizeOfImage));
  }
  std::optional<uint64_t> base = FileOffsetOf(image, dir.rva, dir.size);
  if (!base || !Fits(*base, dir.size, file.size())) {
    return Fail(where + " is not inside the file data of a single section");
  }
  for (uint64_t i = 0; i < dir.size / kDebugDirectorySize; ++i) {
    const uint64_t entry = *base + i * kDebugDirectorySize;
    if (Le32(file, entry + 12) != kDebugTypeCodeView) continue;
    const uint32_t dataSize = Le32(file, entry + 16);
    const uint32_t dataRva = Le32(file, entry + 20);
    const uint32_t dataPtr = Le32(file, entry + 24);
    if (dataSize == 0) continue;
    const std::string record = "CodeView record of debug directory entry " + Dec(i);
    // The file pointer wins when it is set, because debug data need not be mapped into the image
    // at all. The RVA is used only when the pointer is 0.
    uint64_t offset = dataPtr;
    if (dataPtr == 0) {
      std::optional<uint64_t> mapped = FileOffsetOf(image, dataRva, dataSize);
      if (!mapped)
        return Fail(record + ": RVA " + Hex(dataRva) + "+" + Hex(dataSize) +
                    " is not inside the file data of a single section");
      offset = *mapped;
    }
    // Needed for both sources: dataPtr comes straight from the file, and a mapped offset was
    // checked only against section fields.
    if (!Fits(offset, dataSize, file.size())) {
      return Fail(record + ": data " + Hex(offset) + "+" + Hex(dataSize) +
                  " runs past the end of the file (" + Hex(file.size()) + " bytes)");
    }
    std::span<const uint8_t> cv = file.subspan(offset, dataSize);
    // A record shorter than 4 bytes reads as 0 here and is refused below as an unknown signature.
    const uint32_t signature = Le32(cv, 0);
    uint64_t pathOffset;
    if (signature == 0x53445352 /* "RSDS" */) {
      pathOffset = 24;  // signature, GUID, age
    } else if (signature == 0x3031424E /* "NB10" */) {
      pathOffset = 16;  // signature, offset, timestamp, age
    } else {
      return Fail(record + ": unknown signature " + Hex(signature) + " (expected RSDS or NB10)");
    }
    // Must precede subspan, whose offset may not exceed the size. A record of exactly the header
    // size is accepted and gives an empty name.
    if (cv.size() < pathOffset) {
      return Fail(record + ": size " + Hex(cv.size()) + " is too small for its " + Dec(pathOffset) +
                  "-byte header");
    }
    std::span<const uint8_t> pathBytes = cv.subspan(pathOffset);
    // If the terminator is missing, find returns the end and the path is the rest of the record,
    // so the read stays inside cv.
    auto nul = std::find(pathBytes.begin(), pathBytes.end(), uint8_t{0});
    image.debugName = FileStem(std::string(pathBytes.begin(), nul));
    return Ok{};
  }
  return Ok{};
}

}  // namespace

// On success the sections are in ascending order without overlap and lie within sizeOfImage, the
// headers fit both file and image, and each relocation's field lies inside the image. LoadPeImage
// and MeasureImage build on these rules, so relaxing a check here affects them too.
Result<PeImage> ParsePeImage(std::span<const uint8_t> file) {
  const uint64_t fileSize = file.size();
  const std::string ofFile = "the " + Dec(fileSize) + "-byte file";
  PeImage image;

  // DOS header.
  if (fileSize < kDosHeaderSize) {
    return Fail("DOS header: " + ofFile + " is too short for the 64-byte DOS header");
  }
  if (uint16_t magic = Le16(file, 0); magic != 0x5A4D) {
    return Fail("DOS header: magic " + Hex(magic) + " is not 'MZ' (0x5A4D)");
  }
  const uint32_t lfanew = Le32(file, kPeLfanewOffset);
  if (lfanew >= fileSize) {
    return Fail("PE header: e_lfanew " + Hex(lfanew) + " is past the end of " + ofFile);
  }

  // PE signature and COFF file header.
  if (!Fits(lfanew, 4 + kPeCoffHeaderSize, fileSize)) {
    return Fail("PE header at " + Hex(lfanew) +
                ": signature and COFF file header (24 bytes) run past the end of " + ofFile);
  }
  if (uint32_t signature = Le32(file, lfanew); signature != 0x00004550) {
    return Fail("PE header at " + Hex(lfanew) + ": signature " + Hex(signature) +
                " is not 'PE\\0\\0' (0x4550)");
  }
  // Widened to 64 bits so that offsets derived from a large e_lfanew cannot wrap.
  const uint64_t coff = uint64_t{lfanew} + 4;
  image.machine = Le16(file, coff + 0);
  const uint16_t numberOfSections = Le16(file, coff + 2);
  const uint16_t sizeOfOptionalHeader = Le16(file, coff + 16);
  const uint16_t fileCharacteristics = Le16(file, coff + 18);
  if (image.machine != kPeMachineI386 && image.machine != kPeMachineAmd64) {
    return Fail("COFF header at " + Hex(coff) + ": unsupported machine " + Hex(image.machine) +
                " (expected 0x14C IA32 or 0x8664 x64)");
  }
  if (!(fileCharacteristics & kFileExecutableImage)) {
    return Fail("COFF header at " + Hex(coff) + ": Characteristics " + Hex(fileCharacteristics) +
                " lack IMAGE_FILE_EXECUTABLE_IMAGE (not a linked image)");
  }
  image.relocsStripped = (fileCharacteristics & kFileRelocsStripped) != 0;
  if (numberOfSections == 0 || numberOfSections > kPeMaxSections) {
    return Fail("COFF header at " + Hex(coff) + ": NumberOfSections " + Dec(numberOfSections) +
                " is not in 1.." + Dec(kPeMaxSections));
  }

  // Optional header.
  const uint64_t opt = coff + kPeCoffHeaderSize;
  if (sizeOfOptionalHeader < 2) {
    return Fail("optional header at " + Hex(opt) + ": SizeOfOptionalHeader " + Hex(sizeOfOptionalHeader) +
                " cannot even hold the magic");
  }
  if (!Fits(opt, sizeOfOptionalHeader, fileSize)) {
    return Fail("optional header at " + Hex(opt) + " (SizeOfOptionalHeader " + Hex(sizeOfOptionalHeader) +
                ") runs past the end of " + ofFile);
  }
  const uint16_t magic = Le16(file, opt);
  if (magic != kMagicPe32 && magic != kMagicPe32Plus) {
    return Fail("optional header at " + Hex(opt) + ": unknown magic " + Hex(magic) +
                " (expected 0x10B PE32 or 0x20B PE32+)");
  }
  image.pe32Plus = magic == kMagicPe32Plus;
  // Ties the address width to the machine, so the code after this can decide by pe32Plus alone.
  if (image.machine != (image.pe32Plus ? kPeMachineAmd64 : kPeMachineI386)) {
    return Fail("optional header at " + Hex(opt) + ": magic " + Hex(magic) +
                (image.pe32Plus ? " (PE32+)" : " (PE32)") + " does not match machine " + Hex(image.machine));
  }
  // PE32+ is 16 bytes longer because its four stack and heap sizes grow from 4 to 8 bytes each.
  // This check must precede the field reads below, where a short header would let them run into
  // the section table.
  const uint64_t fixedSize = image.pe32Plus ? 112 : 96;  // up to and including NumberOfRvaAndSizes
  if (sizeOfOptionalHeader < fixedSize) {
    return Fail("optional header at " + Hex(opt) + ": SizeOfOptionalHeader " + Hex(sizeOfOptionalHeader) +
                " is smaller than the " + Hex(fixedSize) + " bytes of a " +
                (image.pe32Plus ? "PE32+" : "PE32") + " optional header");
  }
  image.entryRva = Le32(file, opt + 16);
  // The wider ImageBase takes the place of PE32's BaseOfData and 4-byte ImageBase, both layouts
  // ending at offset 32. That is why the offsets from 32 to 68 below serve both formats.
  image.preferredBase = image.pe32Plus ? Le64(file, opt + 24) : Le32(file, opt + 28);
  image.sectionAlignment = Le32(file, opt + 32);
  image.fileAlignment = Le32(file, opt + 36);
  image.sizeOfImage = Le32(file, opt + 56);
  image.sizeOfHeaders = Le32(file, opt + 60);
  image.subsystem = Le16(file, opt + 68);
  // The count is the last 4-byte field of the fixed part: offset 108 in PE32+, 92 in PE32.
  const uint32_t numberOfRvaAndSizes = Le32(file, opt + fixedSize - 4);
  if (numberOfRvaAndSizes > kMaxDataDirectories) {
    return Fail("optional header at " + Hex(opt) + ": NumberOfRvaAndSizes " + Dec(numberOfRvaAndSizes) +
                " exceeds " + Dec(kMaxDataDirectories));
  }
  // With all 16 directories a PE32+ header needs 112 + 8 * 16 = 240 bytes (0xF0). A larger header
  // is accepted.
  if (sizeOfOptionalHeader < fixedSize + kDataDirectorySize * numberOfRvaAndSizes) {
    return Fail("optional header at " + Hex(opt) + ": SizeOfOptionalHeader " + Hex(sizeOfOptionalHeader) +
                " cannot hold its " + Dec(numberOfRvaAndSizes) + " data directories (needs " +
                Hex(fixedSize + kDataDirectorySize * numberOfRvaAndSizes) + ")");
  }
  // An index past the declared count gives a directory of size 0, which both directory parsers
  // take as absent.
  auto directory = [&](uint32_t index) {
    DataDirectory d;
    if (index < numberOfRvaAndSizes) {
      d.rva = Le32(file, opt + fixedSize + kDataDirectorySize * index);
      d.size = Le32(file, opt + fixedSize + kDataDirectorySize * index + 4);
    }
    return d;
  };

  // Alignment and sizes.
  if (!IsPowerOfTwo(image.fileAlignment) || image.fileAlignment > kPeMaxAlignment) {
    return Fail("FileAlignment " + Hex(image.fileAlignment) + " is not a power of two up to 64 KiB");
  }
  if (!IsPowerOfTwo(image.sectionAlignment) || image.sectionAlignment > kPeMaxAlignment) {
    return Fail("SectionAlignment " + Hex(image.sectionAlignment) + " is not a power of two up to 64 KiB");
  }
  if (image.sectionAlignment < image.fileAlignment) {
    return Fail("SectionAlignment " + Hex(image.sectionAlignment) + " is smaller than FileAlignment " +
                Hex(image.fileAlignment));
  }
  if (image.sizeOfImage == 0) return Fail("SizeOfImage is 0");
  if (image.sizeOfImage > kPeMaxSizeOfImage) {
    return Fail("SizeOfImage " + Hex(image.sizeOfImage) + " is absurd (limit 16 MiB)");
  }
  const uint64_t addressLimit = image.pe32Plus ? UINT64_MAX : UINT32_MAX;
  // Written as a subtraction because base + size could itself wrap in 64 bits. sizeOfImage is
  // already capped, so the right side cannot go below zero. A PE32 base of 0xFFFF0000 with size
  // 0x20000 is refused.
  if (image.preferredBase > addressLimit - image.sizeOfImage) {
    return Fail("ImageBase " + Hex(image.preferredBase) + " + SizeOfImage " + Hex(image.sizeOfImage) +
                " runs past the end of the " + (image.pe32Plus ? "64" : "32") + "-bit address space");
  }

  // Section table.
  const uint64_t table = opt + sizeOfOptionalHeader;
  // The table begins after SizeOfOptionalHeader bytes, not after the last directory, so surplus
  // bytes in the optional header are skipped.
  const uint64_t tableSize = kPeSectionHeaderSize * numberOfSections;
  if (!Fits(table, tableSize, fileSize)) {
    return Fail("section table at " + Hex(table) + " (" + Dec(numberOfSections) + " entries, " +
                Hex(tableSize) + " bytes) runs past the end of " + ofFile);
  }
  if (image.sizeOfHeaders > fileSize) {
    return Fail("SizeOfHeaders " + Hex(image.sizeOfHeaders) + " runs past the end of " + ofFile);
  }
  // Keeps the table within the headers that get copied into memory. MeasureImage also relies on it
  // for its own header reads.
  if (table + tableSize > image.sizeOfHeaders) {
    return Fail("section table at " + Hex(table) + " ends at " + Hex(table + tableSize) +
                ", past SizeOfHeaders " + Hex(image.sizeOfHeaders));
  }
  if (image.sizeOfHeaders > image.sizeOfImage) {
    return Fail("SizeOfHeaders " + Hex(image.sizeOfHeaders) + " exceeds SizeOfImage " +
                Hex(image.sizeOfImage));
  }

  // Starting at the end of the headers lets one comparison in the loop catch overlap with the
  // headers as well as with the section before.
  uint64_t previousEnd = image.sizeOfHeaders;
  std::string previous = "the headers";
  for (size_t i = 0; i < numberOfSections; ++i) {
    const uint64_t h = table + kPeSectionHeaderSize * i;
    PeSection s;
    // A name that uses all 8 bytes has no terminator, so the count has to stop the loop; it is
    // tested before the byte is read.
    for (unsigned c = 0; c < 8 && file[h + c] != 0; ++c) s.name += char(file[h + c]);
    const uint32_t headerVirtualSize = Le32(file, h + 8);
    s.virtualAddress = Le32(file, h + 12);
    s.rawSize = Le32(file, h + 16);
    s.rawOffset = Le32(file, h + 20);
    s.characteristics = Le32(file, h + 36);
    // A VirtualSize of 0 is taken as the raw size. Otherwise the smaller of the two sizes would be
    // 0 and the loader would skip the section's data.
    s.virtualSize = headerVirtualSize != 0 ? headerVirtualSize : s.rawSize;
    const std::string label = SectionLabel(s.name, i);
    const std::string range = Hex(s.virtualAddress) + "+" + Hex(s.virtualSize);

    if (s.virtualAddress % image.sectionAlignment != 0) {
      return Fail(label + ": VirtualAddress " + Hex(s.virtualAddress) +
                  " is not a multiple of SectionAlignment " + Hex(image.sectionAlignment));
    }
    if (!Fits(s.virtualAddress, s.virtualSize, image.sizeOfImage)) {
      return Fail(label + ": virtual range " + range + " runs past SizeOfImage " + Hex(image.sizeOfImage));
    }
    // A section at 0x1000 of size 0x1234 ends at 0x2234, so with an alignment of 0x1000 the next
    // one can start at 0x3000 at the earliest. Gaps are allowed, and so is a start exactly at the
    // previous end.
    if (s.virtualAddress < previousEnd) {
      return Fail(label + ": virtual range " + range + " overlaps " + previous + " (ending at " +
                  Hex(previousEnd) + "); sections must be in ascending, non-overlapping order");
    }
    // A section without raw data, such as one that is all zero fill, may carry any raw offset,
    // since it is never read.
    if (s.rawSize != 0 && !Fits(s.rawOffset, s.rawSize, fileSize)) {
      return Fail(label + ": raw data " + Hex(s.rawOffset) + "+" + Hex(s.rawSize) +
                  " runs past the end of the file (" + Hex(fileSize) + " bytes)");
    }
    previousEnd = uint64_t{s.virtualAddress} + s.virtualSize;
    previous = label;
    image.sections.push_back(std::move(s));
  }

  // Entry point.
  if (image.entryRva == 0) return Fail("entry point is 0 (an EFI image must have one)");
  if (image.entryRva >= image.sizeOfImage) {
    return Fail("entry point RVA " + Hex(image.entryRva) + " is outside the image (SizeOfImage " +
                Hex(image.sizeOfImage) + ")");
  }
  // The entry point has to be in a section, not in the headers or a gap. The pointer refers into
  // image.sections and holds only while that vector is unchanged.
  const PeSection* entrySection = SectionAt(image, image.entryRva);
  if (entrySection == nullptr) {
    return Fail("entry point RVA " + Hex(image.entryRva) + " is not inside any section");
  }
  if (!(entrySection->characteristics & kPeScnMemExecute)) {
    // Subtracting the start of the array recovers the section's index, which the label needs if
    // the name is empty.
    return Fail("entry point RVA " + Hex(image.entryRva) + " is in " +
                SectionLabel(entrySection->name, size_t(entrySection - image.sections.data())) +
                ", which is not executable");
  }

  // Both calls need image.sections complete, as they map RVAs through it.
  if (auto r = ParseRelocations(file, directory(kPeDirBaseReloc), image); !r) return Fail(r.error());
  if (auto r = ParseDebugDirectory(file, directory(kPeDirDebug), image); !r) return Fail(r.error());
  return image;
}

// Builds the image as it would look at loadBase in a buffer the caller provides, which must be
// exactly sizeOfImage bytes. The steps are zero fill, headers, sections, then relocations. A
// failure after the fill leaves the buffer partly written, so its contents are usable only when
// the result is Ok.
Result<void> LoadPeImage(const PeImage& image, std::span<const uint8_t> file, uint64_t loadBase,
                         std::span<uint8_t> memory) {
  if (memory.size() != image.sizeOfImage) {
    return Fail("load: memory is " + Hex(memory.size()) + " bytes but SizeOfImage is " +
                Hex(image.sizeOfImage));
  }
  if (image.sectionAlignment != 0 && loadBase % image.sectionAlignment != 0) {
    return Fail("load: base " + Hex(loadBase) + " is not a multiple of SectionAlignment " +
                Hex(image.sectionAlignment));
  }
  const uint64_t addressLimit = image.pe32Plus ? UINT64_MAX : UINT32_MAX;
  if (loadBase > addressLimit - image.sizeOfImage) {
    return Fail("load: base " + Hex(loadBase) + " + SizeOfImage " + Hex(image.sizeOfImage) +
                " runs past the end of the " + (image.pe32Plus ? "64" : "32") + "-bit address space");
  }
  const uint64_t delta = loadBase - image.preferredBase;  // modular; patches add it modulo 2^width
  // Without relocation data the absolute addresses cannot be adjusted, which leaves the preferred
  // base as the only possible one.
  if (delta != 0 && image.relocsStripped) {
    return Fail("load: image has IMAGE_FILE_RELOCS_STRIPPED and cannot be loaded at " + Hex(loadBase) +
                " instead of its preferred base " + Hex(image.preferredBase));
  }

  // Has to come before the copies: it supplies the gaps between sections and the tail of any
  // section whose virtual size exceeds its raw data.
  std::fill(memory.begin(), memory.end(), uint8_t{0});
  // Checked again although the parser did so, because image and file arrive as separate arguments
  // and may not belong together.
  if (!Fits(0, image.sizeOfHeaders, file.size()) || !Fits(0, image.sizeOfHeaders, memory.size())) {
    return Fail("load: SizeOfHeaders " + Hex(image.sizeOfHeaders) +
                " does not fit the file or the image (image and file do not match?)");
  }
  std::copy_n(file.begin(), image.sizeOfHeaders, memory.begin());
  for (size_t i = 0; i < image.sections.size(); ++i) {
    const PeSection& s = image.sections[i];
    // Raw bytes past the virtual size are file padding and stay out of memory; FileOffsetOf
    // applies the same limit.
    const uint64_t length = std::min(s.rawSize, s.virtualSize);
    if (length == 0) continue;
    if (!Fits(s.rawOffset, length, file.size()) || !Fits(s.virtualAddress, length, memory.size())) {
      return Fail("load: " + SectionLabel(s.name, i) +
                  " does not fit the file or the image (image and file do not match?)");
    }
    std::copy_n(file.begin() + s.rawOffset, length, memory.begin() + s.virtualAddress);
  }

  // At the preferred base the stored addresses are already right.
  if (delta == 0) return Ok{};
  for (const PeRelocation& r : image.relocations) {
    if (r.type != kPeRelHighLow && r.type != kPeRelDir64) {
      return Fail("load: unsupported relocation type " + Dec(r.type) + " at RVA " + Hex(r.rva));
    }
    const unsigned width = RelocWidth(r.type);
    if (!Fits(r.rva, width, memory.size())) {
      return Fail("load: relocation at RVA " + Hex(r.rva) + " of type " + RelocTypeName(r.type) +
                  " writes past SizeOfImage " + Hex(memory.size()));
    }
    // Reads the loaded copy, not the file, so patching must follow the section copies. A field in
    // zero fill starts from 0, and two entries for the same RVA add delta twice.
    const uint64_t value = ReadLe(memory, r.rva, width);
    // Moving down works through wraparound: from base 0x400000 to 0x300000 delta is
    // 0xFFFFFFFFFFF00000, and 0x401000 + delta wraps to 0x301000.
    uint64_t patched = value + delta;
    if (width == 4) {
      // In a PE32 image addresses wrap at 4 GiB like on the real CPU. A 32-bit absolute address in
      // a PE32+ image must still be one after relocation.
      if (image.pe32Plus && patched > UINT32_MAX) {
        // Reached for sums that went below zero as well, since those wrap to a huge 64-bit value.
        return Fail("load: HIGHLOW relocation at RVA " + Hex(r.rva) + " of " + Hex(value) +
                    " does not fit 32 bits at base " + Hex(loadBase));
      }
      // For PE32, 0xFFFFF000 + 0x2000 = 0x100001000 becomes 0x1000. In a PE32+ image the value
      // already fits and the mask changes nothing.
      patched &= UINT32_MAX;
    }
    WriteLe(memory, r.rva, width, patched);
  }
  return Ok{};
}

// Looks up by virtual range, so an RVA in a section's zero fill counts as inside, while one in the
// headers or a gap gives nullptr. The start is compared first so that the subtraction cannot wrap.
// The returned pointer belongs to image.
const PeSection* SectionAt(const PeImage& image, uint32_t rva) {
  for (const PeSection& s : image.sections) {
    if (rva >= s.virtualAddress && rva - s.virtualAddress < s.virtualSize) return &s;
  }
  return nullptr;
}

}  // namespace corvanix
