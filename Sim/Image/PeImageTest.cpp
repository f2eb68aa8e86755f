/*
 * Builds small PE32 and PE32+ images in memory and checks how ParsePeImage, LoadPeImage and
 * SectionAt treat them. GoodBuilder describes a valid image, Build() turns that description into
 * bytes and records file offsets, and tests either change the description beforehand or patch the
 * bytes afterwards. The valid images are compared field by field and byte by byte after loading at
 * several bases. A table of damaged variants then checks for one distinct refusal message per
 * case. Truncations and random byte changes finally run through parse and load, where a refusal is
 * fine as long as it carries a message.
 */
#include "Image/PeImage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <set>

namespace corvanix {
namespace {

// ---------------------------------------------------------------------------------------------
// A tiny PE builder: lays out a DOS header, PE signature, COFF header, optional header, section
// table and the sections' raw data, with file offsets and RVAs assigned in order. Tests tweak the
// builder's fields before Build() or patch the bytes afterwards using the recorded offsets.

void Put(std::vector<uint8_t>& b, size_t off, uint64_t v, unsigned width) {
  // Growing on demand lets relocation data be written from an empty vector. Inside a buffer that
  // is already long enough, the write overwrites in place and moves no offsets.
  if (b.size() < off + width) b.resize(off + width);
  // Little-endian, lowest byte first. Bits above `width` bytes are dropped, so a 64-bit sum can be
  // stored as a 32-bit word modulo 4 GiB, which the PE32 relocation expectations depend on.
  for (unsigned i = 0; i < width; ++i) b[off + i] = uint8_t(v >> (8 * i));
}
void Put16(std::vector<uint8_t>& b, size_t off, uint64_t v) { Put(b, off, v, 2); }
void Put32(std::vector<uint8_t>& b, size_t off, uint64_t v) { Put(b, off, v, 4); }
void Put64(std::vector<uint8_t>& b, size_t off, uint64_t v) { Put(b, off, v, 8); }
uint64_t Get(const std::vector<uint8_t>& b, size_t off, unsigned width) {
  uint64_t v = 0;
  // at() throws on an offset outside the buffer, so a wrong offset in a test fails that test
  // instead of reading stray memory. Widths above 8 would shift past the 64-bit result.
  for (unsigned i = 0; i < width; ++i) v |= uint64_t{b.at(off + i)} << (8 * i);
  return v;
}

constexpr uint32_t kText = kPeScnCntCode | kPeScnMemExecute | kPeScnMemRead;
constexpr uint32_t kRdata = kPeScnCntInitializedData | kPeScnMemRead;
constexpr uint32_t kData = kPeScnCntInitializedData | kPeScnMemRead | kPeScnMemWrite;
constexpr uint32_t kBss = kPeScnCntUninitializedData | kPeScnMemRead | kPeScnMemWrite;
constexpr uint32_t kReloc = kPeScnCntInitializedData | kPeScnMemRead | 0x02000000;  // discardable

// One block of the base relocation directory: a page RVA and 16-bit entries whose low 12 bits are
// added to it. Page 0x3000 with offset 0x018 patches the word at RVA 0x3018.
struct RelocBlock {
  uint32_t page;
  std::vector<uint16_t> entries;  // (type << 12) | offset
  // Changes only the size field that is written; the entries still follow at their true length, so
  // the block's claim and its content can disagree.
  uint32_t sizeOverride = 0;      // if nonzero, written instead of the real block size
};

// Packs the type into the top 4 bits: Entry(10, 0x018) gives 0xA018. The offset must stay below
// 0x1000, or it would spill into the type bits.
uint16_t Entry(uint16_t type, uint16_t offset) { return uint16_t(type << 12 | offset); }

// Input for one section. Empty data with a nonzero virtualSize makes a section that takes memory
// but no file space, as .bss does.
struct BuilderSection {
  std::string name;
  std::vector<uint8_t> data;  // raw data (padded to FileAlignment in the file)
  uint32_t virtualSize;       // 0: data.size()
  uint32_t characteristics;
};

// The finished file plus the positions a test needs to damage one exact field without repeating
// the layout arithmetic. The offsets describe the file as built; patching bytes does not update
// them.
struct Built {
  std::vector<uint8_t> bytes;
  size_t coff = 0, opt = 0, table = 0;  // file offsets
  std::vector<size_t> sectionHeader;    // file offset of each section header
  std::vector<uint32_t> sectionRva;
  size_t relocFileOffset = 0;  // raw data of the .reloc section
  // `field` is a byte offset within the 40-byte section header: 8 VirtualSize, 12 VirtualAddress,
  // 16 SizeOfRawData, 20 PointerToRawData. For example, (1, 20) locates where the second section's
  // data starts in the file.
  size_t SectionHeaderField(size_t section, size_t field) const { return sectionHeader.at(section) + field; }
};

// Describes an image whose derived values (section RVAs, file offsets, SizeOfHeaders, SizeOfImage)
// are computed by Build(). Changing a field here therefore gives a consistently laid out file,
// while contradictory headers need a patch of the built bytes.
struct PeBuilder {
  bool pe32Plus = true;
  uint16_t machine = kPeMachineAmd64;
  uint64_t imageBase = 0x180000000;
  uint32_t sectionAlignment = 0x1000, fileAlignment = 0x200;
  // An RVA, not a file offset. It has to land in an executable section to be accepted; 0x1000 is
  // where the first section goes while the headers fit in one 0x1000 page.
  uint32_t entry = 0x1000;
  uint16_t subsystem = kPeSubsystemEfiBootServiceDriver;
  uint16_t characteristics = 0x2022;  // EXECUTABLE_IMAGE | LARGE_ADDRESS_AWARE | DLL
  std::vector<BuilderSection> sections;
  std::vector<RelocBlock> relocs;  // becomes a trailing .reloc section and data directory 5
  uint32_t debugDirRva = 0, debugDirSize = 0;

  // Rounds up to a multiple of `a`, leaving exact multiples and 0 alone: Align(0x210, 0x200) is
  // 0x400, Align(0x200, 0x200) is 0x200. The zero case is what gives a section without data a raw
  // size of 0.
  uint32_t Align(uint32_t v, uint32_t a) const { return (v + a - 1) / a * a; }
  // Fixed part plus 16 data directories of 8 bytes: 240 bytes (0xF0) for PE32+ and 224 (0xE0) for
  // PE32.
  size_t OptSize() const { return (pe32Plus ? 112 : 96) + 16 * 8; }
  uint32_t HeadersSize() const {
    // One more than the caller's sections, for the .reloc section that Build() appends. Without it
    // the last section header would run into the first section's raw data.
    size_t count = sections.size() + 1;
    // DOS header, signature, COFF header, optional header and section table, rounded up. With five
    // sections PE32+ needs 0x210 bytes and becomes 0x400, while PE32 needs exactly 0x200 and stays
    // there.
    return Align(uint32_t(0x40 + 4 + 20 + OptSize() + 40 * count), fileAlignment);
  }
  uint32_t RvaOf(size_t section) const {
    uint32_t rva = Align(HeadersSize(), sectionAlignment);
    for (size_t i = 0; i < section; ++i) {
      uint32_t vs = sections[i].virtualSize ? sections[i].virtualSize : uint32_t(sections[i].data.size());
      rva = Align(rva + vs, sectionAlignment);
    }
    return rva;
  }

  // Works on copies and leaves the builder unchanged. The relocation data is serialized first
  // because its length decides the size of the last section, and so SizeOfImage.
  Built Build() const {
    std::vector<BuilderSection> all = sections;
    std::vector<uint8_t> relocData;
    for (const RelocBlock& b : relocs) {
      size_t at = relocData.size();
      Put32(relocData, at, b.page);
      // The real size is the 8-byte block header plus 2 bytes per entry. The good image's blocks
      // have 2 and 4 entries, so they take 12 and 16 bytes and the directory is 0x1C bytes long.
      Put32(relocData, at + 4, b.sizeOverride ? b.sizeOverride : 8 + 2 * b.entries.size());
      for (size_t i = 0; i < b.entries.size(); ++i) Put16(relocData, at + 8 + 2 * i, b.entries[i]);
    }
    all.push_back({".reloc", relocData, 0, kReloc});

    Built out;
    std::vector<uint8_t>& f = out.bytes;
    const uint32_t headers = HeadersSize();
    // The header area gets its full size before anything is written, so the section data appended
    // later starts at SizeOfHeaders, already aligned to FileAlignment. Header fields not set below
    // stay zero.
    f.assign(headers, 0);
    Put16(f, 0, 0x5A4D);
    // e_lfanew points straight behind the 0x40-byte DOS header. The PE signature is at 0x40, which
    // puts the COFF header at 0x44 and the optional header at 0x58.
    Put32(f, 0x3C, 0x40);
    Put32(f, 0x40, 0x4550);
    out.coff = 0x44;
    Put16(f, out.coff + 0, machine);
    Put16(f, out.coff + 2, all.size());
    Put16(f, out.coff + 16, OptSize());
    Put16(f, out.coff + 18, characteristics);
    out.opt = out.coff + 20;
    const size_t o = out.opt;
    Put16(f, o + 0, pe32Plus ? 0x20B : 0x10B);
    Put32(f, o + 16, entry);
    // PE32+ has an 8-byte ImageBase at 24; PE32 has another 4-byte field there and a 4-byte
    // ImageBase at 28. Both end at 32, so the alignments, SizeOfImage, SizeOfHeaders and Subsystem
    // share their offsets in both formats.
    if (pe32Plus) {
      Put64(f, o + 24, imageBase);
    } else {
      Put32(f, o + 28, imageBase);
    }
    Put32(f, o + 32, sectionAlignment);
    Put32(f, o + 36, fileAlignment);
    Put32(f, o + 60, headers);
    Put16(f, o + 68, subsystem);
    const size_t fixed = pe32Plus ? 112 : 96;
    // NumberOfRvaAndSizes is the last field before the data directories, at offset 108 for PE32+
    // and 92 for PE32. It must agree with the 16 directories that OptSize() reserves.
    Put32(f, o + fixed - 4, 16);
    out.table = o + OptSize();

    // Memory and file positions advance separately: `rva` moves in steps of SectionAlignment,
    // while the file end moves in steps of FileAlignment. In the PE32+ image .data is at RVA
    // 0x3000 but at file offset 0x800.
    uint32_t rva = Align(headers, sectionAlignment);
    for (size_t i = 0; i < all.size(); ++i) {
      const BuilderSection& s = all[i];
      const size_t h = out.table + 40 * i;
      const uint32_t vs = s.virtualSize ? s.virtualSize : uint32_t(s.data.size());
      const uint32_t rawSize = Align(uint32_t(s.data.size()), fileAlignment);
      // The current file end is the next raw offset, and it is aligned because both the headers
      // and earlier sections were padded. A section without data gets offset 0 and adds nothing to
      // the file.
      const uint32_t rawOffset = rawSize ? uint32_t(f.size()) : 0;
      // The name field is 8 bytes: longer names are cut, shorter ones keep the zeros already
      // there, and a name of exactly 8 characters has no terminator.
      std::memcpy(&f[h], s.name.data(), std::min<size_t>(8, s.name.size()));
      Put32(f, h + 8, vs);
      Put32(f, h + 12, rva);
      Put32(f, h + 16, rawSize);
      Put32(f, h + 20, rawOffset);
      Put32(f, h + 36, s.characteristics);
      out.sectionHeader.push_back(h);
      out.sectionRva.push_back(rva);
      if (rawSize) {
        // Appending can move the vector's storage, so the header fields are written through
        // offsets into `f` rather than through a pointer kept across this step.
        f.insert(f.end(), s.data.begin(), s.data.end());
        f.resize(rawOffset + rawSize, 0);
      }
      if (s.name == ".reloc") {
        out.relocFileOffset = rawOffset;
        // Data directory 5 gets the unpadded size (0x1C in the good image), not the 0x200 raw
        // size. Otherwise the zero padding would count as further relocation blocks, with a size
        // of 0.
        Put32(f, o + fixed + 5 * 8, rva);
        Put32(f, o + fixed + 5 * 8 + 4, vs);
      }
      rva = Align(rva + vs, sectionAlignment);
    }
    // Known only after the loop, when `rva` is the aligned end of the last section. In the good
    // image .reloc starts at 0x5000 and ends at 0x501C, which gives 0x6000.
    Put32(f, o + 56, rva);  // SizeOfImage
    Put32(f, o + fixed + 6 * 8, debugDirRva);
    Put32(f, o + fixed + 6 * 8 + 4, debugDirSize);
    return out;
  }
};

// The good test images: .text (entry, one absolute address), .rdata (debug directory + RSDS
// record), .data (absolute addresses and a sentinel), .bss, and .reloc.
constexpr uint64_t kSentinel = 0x1122334455667788;
constexpr char kPdbPath[] = "C:\\build\\X64\\HelloDxe.pdb";

// Returns the description rather than the bytes so that a test can alter it before Build(). The
// debug entry's PointerToRawData is still 0 at this point, because file offsets exist only after
// the build; GoodFile fills it in.
PeBuilder GoodBuilder(bool pe32Plus) {
  PeBuilder b;
  b.pe32Plus = pe32Plus;
  b.machine = pe32Plus ? kPeMachineAmd64 : kPeMachineI386;
  b.imageBase = pe32Plus ? 0x180000000 : 0x10000000;
  b.characteristics = pe32Plus ? 0x2022 : 0x2102;  // PE32: EXECUTABLE_IMAGE | 32BIT_MACHINE | DLL
  const unsigned w = pe32Plus ? 8 : 4;
  const uint16_t type = pe32Plus ? kPeRelDir64 : kPeRelHighLow;

  // RVAs are fixed by the layout: headers 0x200 -> .text 0x1000, .rdata 0x2000, .data 0x3000,
  // .bss 0x4000, .reloc 0x5000, SizeOfImage 0x6000.
  std::vector<uint8_t> text(0x40, 0xCC);
  text[0] = 0xC3;
  // An absolute address of the start of .data, stored at RVA 0x1010. It has to follow the image
  // when it moves: at base 0x200000 it becomes 0x203000.
  Put(text, 0x10, b.imageBase + 0x3000, w);

  std::vector<uint8_t> rdata(0x80, 0);
  // The single 28-byte debug directory entry fills the start of .rdata, and the CodeView record it
  // describes begins at 0x20 in the same section, RVA 0x2020.
  Put32(rdata, 12, 2);                     // Type = CODEVIEW
  // RSDS has a 24-byte header: signature 4, GUID 16, age 4. The path takes 26 bytes with its NUL,
  // so SizeOfData is 50 (0x32), and the path starts at 0x20 + 24 = 0x38.
  Put32(rdata, 16, 24 + sizeof kPdbPath);  // SizeOfData
  Put32(rdata, 20, 0x2000 + 0x20);         // AddressOfRawData
  Put32(rdata, 24, 0);                     // PointerToRawData: patched below
  Put32(rdata, 0x20, 0x53445352);          // "RSDS"
  for (int i = 0; i < 16; ++i) rdata[0x24 + i] = uint8_t(i * 17);
  Put32(rdata, 0x34, 1);  // age
  std::memcpy(&rdata[0x38], kPdbPath, sizeof kPdbPath);

  // Slots are 8 bytes apart in both formats. In PE32 the upper half of an address slot stays zero,
  // so a patch that writes too many bytes or carries into the neighbouring word shows up.
  std::vector<uint8_t> data(0x40, 0);
  Put(data, 0x00, b.imageBase + 0x1000, w);  // relocated
  Put(data, 0x08, b.imageBase + 0x3010, w);  // relocated
  // Lies between relocated words at 0x3008 and 0x3018, so a patch at a wrong offset or of a wrong
  // width is likely to damage it.
  Put64(data, 0x10, kSentinel);              // not relocated
  Put(data, 0x18, b.imageBase + 0x2000, w);  // relocated
  // Looks like an address in the image but has no relocation entry. It would change if the loader
  // patched by value instead of following the directory.
  Put(data, 0x20, b.imageBase + 0x4000, w);  // not relocated (no entry): must stay as is

  // Virtual sizes are smaller than the padded raw sizes: .text has 0x200 bytes in the file but
  // 0x40 in memory, so a load must copy the smaller count.
  b.sections = {{".text", text, 0x40, kText},
                {".rdata", rdata, 0x80, kRdata},
                {".data", data, 0x40, kData},
                {".bss", {}, 0x100, kBss}};
  // The ABSOLUTE entries patch nothing. One sits between real entries and has a nonzero offset, so
  // the parser must drop it by type and still read the entry after it. The four that remain are
  // kRelocatedRvas, in the same order.
  b.relocs = {
      {0x1000, {Entry(type, 0x010), Entry(kPeRelAbsolute, 0)}},
      {0x3000, {Entry(type, 0x000), Entry(type, 0x008), Entry(kPeRelAbsolute, 0x123), Entry(type, 0x018)}}};
  b.debugDirRva = 0x2000;
  b.debugDirSize = 28;
  return b;
}

// Offsets of the relocated words in the good images.
const std::vector<uint32_t> kRelocatedRvas = {0x1010, 0x3000, 0x3008, 0x3018};

// GoodBuilder's image with the debug entry completed. In PE32+ the .rdata data starts at file
// offset 0x600, so the CodeView pointer becomes 0x620; in PE32 it is 0x400 and 0x420.
Built GoodFile(bool pe32Plus) {
  Built built = GoodBuilder(pe32Plus).Build();
  // Also fill in PointerToRawData of the debug directory entry (.rdata is section 1).
  const size_t rdataRaw = Get(built.bytes, built.SectionHeaderField(1, 20), 4);
  Put32(built.bytes, rdataRaw + 24, rdataRaw + 0x20);
  return built;
}

// Runs the parser and then the loader, and hands back the error of whichever refuses first. The
// buffer is sized from the parsed image, because the loader demands exactly sizeOfImage bytes.
Result<std::vector<uint8_t>> Load(const std::vector<uint8_t>& file, uint64_t base) {
  Result<PeImage> image = ParsePeImage(file);
  if (!image) return Fail(image.error());
  // Filled with a nonzero pattern, so gaps between sections and .bss read as zero afterwards only
  // if the loader really cleared them.
  std::vector<uint8_t> memory(image->sizeOfImage, 0xAA);
  if (auto r = LoadPeImage(*image, file, base, memory); !r) return Fail(r.error());
  return memory;
}

// ---------------------------------------------------------------------------------------------

class PeImageGood : public ::testing::TestWithParam<bool> {};

TEST_P(PeImageGood, ParsesFields) {
  const bool pe32Plus = GetParam();
  Built built = GoodFile(pe32Plus);
  Result<PeImage> r = ParsePeImage(built.bytes);
  ASSERT_TRUE(r) << r.error();
  const PeImage& image = *r;
  EXPECT_EQ(image.pe32Plus, pe32Plus);
  EXPECT_EQ(image.machine, pe32Plus ? kPeMachineAmd64 : kPeMachineI386);
  EXPECT_EQ(image.subsystem, kPeSubsystemEfiBootServiceDriver);
  EXPECT_FALSE(image.relocsStripped);
  EXPECT_EQ(image.preferredBase, pe32Plus ? 0x180000000u : 0x10000000u);
  EXPECT_EQ(image.sizeOfImage, 0x6000u);
  // SizeOfHeaders differs because five section headers end at 0x210 in PE32+ but at exactly 0x200
  // in PE32.
  EXPECT_EQ(image.sizeOfHeaders, pe32Plus ? 0x400u : 0x200u);
  EXPECT_EQ(image.entryRva, 0x1000u);
  EXPECT_EQ(image.sectionAlignment, 0x1000u);
  EXPECT_EQ(image.fileAlignment, 0x200u);
  EXPECT_EQ(image.debugName, "HelloDxe");

  ASSERT_EQ(image.sections.size(), 5u);
  const char* names[] = {".text", ".rdata", ".data", ".bss", ".reloc"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(image.sections[i].name, names[i]);
    EXPECT_EQ(image.sections[i].virtualAddress, 0x1000u * (i + 1));
  }
  EXPECT_EQ(image.sections[0].virtualSize, 0x40u);
  EXPECT_EQ(image.sections[0].rawOffset, image.sizeOfHeaders);
  // The parser keeps the padded raw size from the header and does not cut it to the virtual size
  // of 0x40; taking the minimum is left to the load.
  EXPECT_EQ(image.sections[0].rawSize, 0x200u);
  EXPECT_EQ(image.sections[0].characteristics, kText);
  EXPECT_EQ(image.sections[3].virtualSize, 0x100u);
  EXPECT_EQ(image.sections[3].rawSize, 0u);
  EXPECT_EQ(image.sections[3].characteristics, kBss);

  const uint16_t type = pe32Plus ? kPeRelDir64 : kPeRelHighLow;
  ASSERT_EQ(image.relocations.size(), kRelocatedRvas.size());
  for (size_t i = 0; i < kRelocatedRvas.size(); ++i) {
    EXPECT_EQ(image.relocations[i].rva, kRelocatedRvas[i]);
    EXPECT_EQ(image.relocations[i].type, type);
  }

  EXPECT_EQ(SectionAt(image, 0x1000), &image.sections[0]);
  // The range is half open: .text covers 0x1000 to 0x103F, and 0x1040 already belongs to no
  // section.
  EXPECT_EQ(SectionAt(image, 0x103F), &image.sections[0]);
  EXPECT_EQ(SectionAt(image, 0x1040), nullptr);  // padding after .text
  EXPECT_EQ(SectionAt(image, 0x40FF), &image.sections[3]);
  EXPECT_EQ(SectionAt(image, 0x0), nullptr);  // headers
  // The largest RVA must miss too, which also exercises the range arithmetic at the top of 32
  // bits.
  EXPECT_EQ(SectionAt(image, 0xFFFFFFFF), nullptr);
}

TEST_P(PeImageGood, LoadsAtPreferredBaseUnchanged) {
  const bool pe32Plus = GetParam();
  Built built = GoodFile(pe32Plus);
  const uint64_t base = pe32Plus ? 0x180000000 : 0x10000000;
  Result<std::vector<uint8_t>> mem = Load(built.bytes, base);
  ASSERT_TRUE(mem) << mem.error();
  ASSERT_EQ(mem->size(), 0x6000u);

  // Expected layout: headers, then each section's raw data (up to its virtual size), zeros elsewhere.
  std::vector<uint8_t> expected(0x6000, 0);
  const uint32_t headers = pe32Plus ? 0x400 : 0x200;  // 5 section headers overflow 0x200 for PE32+
  std::copy_n(built.bytes.begin(), headers, expected.begin());
  // Bytes expected per section: the smaller of raw and virtual size. .bss copies none, and .reloc
  // copies its 0x1C bytes of blocks without the file padding.
  const uint32_t sizes[] = {0x40, 0x80, 0x40, 0, 0x1C};
  for (size_t i = 0; i < 5; ++i) {
    const size_t raw = Get(built.bytes, built.SectionHeaderField(i, 20), 4);
    std::copy_n(built.bytes.begin() + raw, sizes[i], expected.begin() + built.sectionRva[i]);
  }
  EXPECT_EQ(*mem, expected);
  EXPECT_EQ(Get(*mem, 0x3010, 8), kSentinel);
}

// Takes the image loaded at its preferred base and adjusts only the words in kRelocatedRvas.
// Comparing whole buffers then catches missed patches as well as extra ones.
TEST_P(PeImageGood, RelocatesExactlyTheRelocatedWords) {
  const bool pe32Plus = GetParam();
  Built built = GoodFile(pe32Plus);
  const uint64_t preferred = pe32Plus ? 0x180000000 : 0x10000000;
  Result<std::vector<uint8_t>> atPreferred = Load(built.bytes, preferred);
  ASSERT_TRUE(atPreferred) << atPreferred.error();
  const unsigned w = pe32Plus ? 8 : 4;

  // One base above the preferred one, one just below and one far below. For the lower two, base -
  // preferred wraps as unsigned, and the sum cut to the word size is still right: 0x10001000 moved
  // from 0x10000000 to 0x200000 becomes 0x201000.
  for (uint64_t base : {preferred + 0x7654000, preferred - 0x1000, uint64_t{0x200000}}) {
    Result<std::vector<uint8_t>> moved = Load(built.bytes, base);
    ASSERT_TRUE(moved) << moved.error();
    std::vector<uint8_t> expected = *atPreferred;
    for (uint32_t rva : kRelocatedRvas) {
      Put(expected, rva, Get(expected, rva, w) + (base - preferred), w);
    }
    EXPECT_EQ(*moved, expected) << "base " << std::hex << base;
    EXPECT_EQ(Get(*moved, 0x3000, w), base + 0x1000);
    EXPECT_EQ(Get(*moved, 0x1010, w), base + 0x3000);
    EXPECT_EQ(Get(*moved, 0x3010, 8), kSentinel);
    EXPECT_EQ(Get(*moved, 0x3020, w), preferred + 0x4000);
  }
}

// The image itself is valid here; what varies is the buffer size, the base, the file passed with
// it and the stripped flag. Each refusal is recognised by a piece of its message, so being refused
// for another reason fails the test.
TEST_P(PeImageGood, RefusesBadLoadRequests) {
  const bool pe32Plus = GetParam();
  Built built = GoodFile(pe32Plus);
  Result<PeImage> image = ParsePeImage(built.bytes);
  ASSERT_TRUE(image) << image.error();
  std::vector<uint8_t> memory(image->sizeOfImage);

  std::vector<uint8_t> small(image->sizeOfImage - 1);
  Result<void> r = LoadPeImage(*image, built.bytes, image->preferredBase, small);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("but SizeOfImage is"), std::string::npos) << r.error();

  r = LoadPeImage(*image, built.bytes, image->preferredBase + 0x800, memory);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("not a multiple of SectionAlignment"), std::string::npos) << r.error();

  // Both bases are aligned, so the alignment check passes and the range check has to catch them.
  // For PE32, 0xFFFFF000 + 0x6000 ends beyond 4 GiB; the PE32+ base does the same at the top of 64
  // bits.
  r = LoadPeImage(*image, built.bytes, pe32Plus ? 0xFFFFFFFFFFFFF000 : 0xFFFFF000, memory);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("address space"), std::string::npos) << r.error();

  // A file that does not match the parsed image is refused, not read out of bounds.
  std::vector<uint8_t> truncated(built.bytes.begin(), built.bytes.begin() + 0x300);
  r = LoadPeImage(*image, truncated, image->preferredBase, memory);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("does not fit the file"), std::string::npos) << r.error();

  PeImage stripped = *image;
  stripped.relocsStripped = true;
  // Without relocations the image can still run at its preferred base, since nothing needs
  // patching there. Only a different base must be refused.
  EXPECT_TRUE(LoadPeImage(stripped, built.bytes, image->preferredBase, memory));
  r = LoadPeImage(stripped, built.bytes, image->preferredBase + 0x10000, memory);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("RELOCS_STRIPPED"), std::string::npos) << r.error();
}

// Runs the parameterized tests for both formats; false is PE32 and true is PE32+.
INSTANTIATE_TEST_SUITE_P(Pe, PeImageGood, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Pe32Plus" : "Pe32"; });

TEST(PeImage, HighLowInPe32PlusMustStayBelow4GiB) {
  PeBuilder b = GoodBuilder(true);
  b.imageBase = 0x10000000;
  std::vector<uint8_t> data(8, 0);
  // A 32-bit address inside a PE32+ image. Moving from 0x10000000 to 0x20000000 gives 0x20001000,
  // which fits. At base 0x180000000 it would be 0x180001000, and dropping the upper bits would
  // leave a wrong address, so the load must fail.
  Put32(data, 0, 0x10001000);
  b.sections[2].data = data;
  b.relocs = {{0x3000, {Entry(kPeRelHighLow, 0)}}};
  b.debugDirSize = 0;
  Built built = b.Build();
  Result<std::vector<uint8_t>> low = Load(built.bytes, 0x20000000);
  ASSERT_TRUE(low) << low.error();
  EXPECT_EQ(Get(*low, 0x3000, 4), 0x20001000u);
  EXPECT_EQ(Get(*low, 0x3004, 4), 0u);
  Result<std::vector<uint8_t>> high = Load(built.bytes, 0x180000000);
  ASSERT_FALSE(high);
  EXPECT_NE(high.error().find("does not fit 32 bits"), std::string::npos) << high.error();
}

TEST(PeImage, Pe32WrapsModulo4GiB) {
  PeBuilder b = GoodBuilder(false);
  // The move adds 0x10000000, and 0xFFFFF000 + 0x10000000 = 0x10FFFF000, which is 0x0FFFF000 in 32
  // bits. Unlike a HIGHLOW word in PE32+, this is no error, and the carry must not reach the next
  // word.
  Put32(b.sections[2].data, 0, 0xFFFFF000);  // not really an address, but the CPU wraps too
  Built built = b.Build();
  Result<std::vector<uint8_t>> mem = Load(built.bytes, 0x20000000);
  ASSERT_TRUE(mem) << mem.error();
  EXPECT_EQ(Get(*mem, 0x3000, 4), 0x0FFFF000u);
  EXPECT_EQ(Get(*mem, 0x3004, 4), 0u);  // the neighbouring word is untouched
}

TEST(PeImage, NoDebugDirectoryMeansEmptyDebugName) {
  PeBuilder b = GoodBuilder(true);
  b.debugDirSize = 0;
  Result<PeImage> r = ParsePeImage(b.Build().bytes);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->debugName, "");
}

TEST(PeImage, DebugNameFromNb10AndForwardSlashes) {
  Built built = GoodFile(true);
  const size_t raw = Get(built.bytes, built.SectionHeaderField(1, 20), 4);
  const char path[] = "/home/dev/Build/DxeCore.debug";
  Put32(built.bytes, raw + 0x20, 0x3031424E);  // "NB10"
  // Clears the GUID, age and old path first, so nothing of the RSDS record remains behind the
  // shorter NB10 header and path.
  std::memset(&built.bytes[raw + 0x24], 0, 0x40);
  // The NB10 header is 16 bytes, so the path starts at 0x20 + 0x10 = 0x30 in .rdata instead of
  // 0x38. SizeOfData shrinks to match: 16 + 30 = 46 bytes.
  std::memcpy(&built.bytes[raw + 0x30], path, sizeof path);
  Put32(built.bytes, raw + 16, 16 + sizeof path);
  Result<PeImage> r = ParsePeImage(built.bytes);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->debugName, "DxeCore");
}

// ---------------------------------------------------------------------------------------------
// Malformed files: each is refused with its own message.

struct Malformed {
  const char* what;
  // Selects the good image that the case starts from.
  bool pe32Plus;
  std::function<void(PeBuilder&)> configure;  // before Build()
  // Receives a finished file and can make headers contradict each other, such as a SizeOfImage
  // smaller than the sections. Nothing is recomputed after it runs.
  std::function<void(Built&)> patch;          // after Build()
  const char* expected;                       // distinctive substring of the message
};

// A case that needs only one hook passes these for the other one. Both hooks are called
// unconditionally, and calling an empty std::function would throw.
void NoConfig(PeBuilder&) {}
void NoPatch(Built&) {}

const std::vector<Malformed>& MalformedCases() {
  // Several values are chosen so that 32-bit sums wrap. A .bss of size 0xFFFFF000 at 0x4000 would
  // appear to end at 0x3000, inside the image, and a raw offset of 0xFFFFFF00 plus 0x200 would
  // appear to end at 0x100. Others sit right beside a limit: 97 sections, 17 data directories, or
  // a relocation directory of 0x10 bytes, which leaves 4 bytes after the first 0xC-byte block.
  static const std::vector<Malformed> cases = {
      {"truncated DOS header", true, NoConfig, [](Built& b) { b.bytes.resize(40); },
       "DOS header: the 40-byte file is too short"},
      {"bad DOS magic", true, NoConfig, [](Built& b) { b.bytes[1] = 'Y'; }, "magic 0x594D is not 'MZ'"},
      {"e_lfanew past the end", true, NoConfig, [](Built& b) { Put32(b.bytes, 0x3C, 0x1F000); },
       "e_lfanew 0x1F000 is past the end of the"},
      {"COFF header truncated", true, NoConfig, [](Built& b) { Put32(b.bytes, 0x3C, b.bytes.size() - 10); },
       "signature and COFF file header (24 bytes) run past the end"},
      {"bad PE signature", true, NoConfig, [](Built& b) { b.bytes[0x41] = 'X'; }, "is not 'PE\\0\\0'"},
      {"unsupported machine", true, NoConfig, [](Built& b) { Put16(b.bytes, b.coff, 0xAA64); },
       "unsupported machine 0xAA64"},
      {"object file", true, NoConfig, [](Built& b) { Put16(b.bytes, b.coff + 18, 0x2020); },
       "lack IMAGE_FILE_EXECUTABLE_IMAGE"},
      {"machine/magic mismatch", true, NoConfig, [](Built& b) { Put16(b.bytes, b.coff, kPeMachineI386); },
       "magic 0x20B (PE32+) does not match machine 0x14C"},
      {"PE32 magic on x64", false, NoConfig, [](Built& b) { Put16(b.bytes, b.coff, kPeMachineAmd64); },
       "magic 0x10B (PE32) does not match machine 0x8664"},
      {"unknown optional magic", true, NoConfig, [](Built& b) { Put16(b.bytes, b.opt, 0x107); },
       "unknown magic 0x107"},
      {"zero sections", true, NoConfig, [](Built& b) { Put16(b.bytes, b.coff + 2, 0); },
       "NumberOfSections 0 is not in 1..96"},
      {"too many sections", true, NoConfig, [](Built& b) { Put16(b.bytes, b.coff + 2, 97); },
       "NumberOfSections 97 is not in 1..96"},
      {"truncated optional header", true, NoConfig, [](Built& b) { b.bytes.resize(b.opt + 0x20); },
       "(SizeOfOptionalHeader 0xF0) runs past the end of the 120-byte file"},
      {"SizeOfOptionalHeader tiny", true, NoConfig, [](Built& b) { Put16(b.bytes, b.coff + 16, 1); },
       "cannot even hold the magic"},
      {"SizeOfOptionalHeader too small for PE32+", true, NoConfig,
       [](Built& b) { Put16(b.bytes, b.coff + 16, 0x60); },
       "SizeOfOptionalHeader 0x60 is smaller than the 0x70 bytes of a PE32+ optional header"},
      {"SizeOfOptionalHeader too small for data directories", false, NoConfig,
       [](Built& b) { Put16(b.bytes, b.coff + 16, 0x60 + 8 * 15); },
       "cannot hold its 16 data directories (needs 0xE0)"},
      {"NumberOfRvaAndSizes", true, NoConfig, [](Built& b) { Put32(b.bytes, b.opt + 108, 17); },
       "NumberOfRvaAndSizes 17 exceeds 16"},
      {"FileAlignment not a power of two", true, NoConfig,
       [](Built& b) { Put32(b.bytes, b.opt + 36, 0x300); }, "FileAlignment 0x300 is not a power of two"},
      {"SectionAlignment huge", true, NoConfig, [](Built& b) { Put32(b.bytes, b.opt + 32, 0x200000); },
       "SectionAlignment 0x200000 is not a power of two up to 64 KiB"},
      {"SectionAlignment below FileAlignment", true, NoConfig,
       [](Built& b) { Put32(b.bytes, b.opt + 32, 0x100); },
       "SectionAlignment 0x100 is smaller than FileAlignment 0x200"},
      {"zero SizeOfImage", true, NoConfig, [](Built& b) { Put32(b.bytes, b.opt + 56, 0); },
       "SizeOfImage is 0"},
      {"absurd SizeOfImage", true, NoConfig, [](Built& b) { Put32(b.bytes, b.opt + 56, 0x80000000); },
       "SizeOfImage 0x80000000 is absurd (limit 16 MiB)"},
      {"PE32 ImageBase wraps", false, NoConfig, [](Built& b) { Put32(b.bytes, b.opt + 28, 0xFFFFC000); },
       "runs past the end of the 32-bit address space"},
      {"section table past the end", true, NoConfig, [](Built& b) { Put16(b.bytes, b.coff + 2, 96); },
       "(96 entries, 0xF00 bytes) runs past the end of the"},
      {"section table past SizeOfHeaders", true, NoConfig,
       [](Built& b) { Put32(b.bytes, b.opt + 60, 0x100); }, "ends at 0x210, past SizeOfHeaders 0x100"},
      {"SizeOfHeaders past the file", true, NoConfig, [](Built& b) { Put32(b.bytes, b.opt + 60, 0x100000); },
       "SizeOfHeaders 0x100000 runs past the end of the"},
      {"SizeOfHeaders past SizeOfImage", true, NoConfig,
       [](Built& b) {
         // 0x800 still lies inside the 0xC00-byte file, so the check against the file size passes
         // and the comparison with SizeOfImage is the one that refuses.
         Put32(b.bytes, b.opt + 60, 0x800);
         Put32(b.bytes, b.opt + 56, 0x400);
       },
       "SizeOfHeaders 0x800 exceeds SizeOfImage 0x400"},
      {"section raw data past the end", true, NoConfig,
       [](Built& b) { Put32(b.bytes, b.SectionHeaderField(2, 16), 0x10000); },
       "section .data: raw data 0x800+0x10000 runs past the end of the file (0xC00 bytes)"},
      {"section raw offset wraps", true, NoConfig,
       [](Built& b) { Put32(b.bytes, b.SectionHeaderField(2, 20), 0xFFFFFF00); },
       "section .data: raw data 0xFFFFFF00+0x200 runs past the end of the file"},
      {"section virtual range past SizeOfImage", true, NoConfig,
       [](Built& b) { Put32(b.bytes, b.SectionHeaderField(3, 8), 0x10000); },
       "section .bss: virtual range 0x4000+0x10000 runs past SizeOfImage 0x6000"},
      {"section virtual range wraps", true, NoConfig,
       [](Built& b) { Put32(b.bytes, b.SectionHeaderField(3, 8), 0xFFFFF000); },
       "section .bss: virtual range 0x4000+0xFFFFF000 runs past SizeOfImage"},
      {"section misaligned", true, NoConfig,
       [](Built& b) { Put32(b.bytes, b.SectionHeaderField(1, 12), 0x2100); },
       "section .rdata: VirtualAddress 0x2100 is not a multiple of SectionAlignment 0x1000"},
      {"sections overlap", true, NoConfig,
       [](Built& b) { Put32(b.bytes, b.SectionHeaderField(1, 8), 0x1800); },
       "section .data: virtual range 0x3000+0x40 overlaps section .rdata (ending at 0x3800)"},
      {"section over the headers", true, NoConfig,
       [](Built& b) { Put32(b.bytes, b.SectionHeaderField(0, 12), 0); },
       "section .text: virtual range 0x0+0x40 overlaps the headers"},
      {"entry point 0", true, [](PeBuilder& p) { p.entry = 0; }, NoPatch, "entry point is 0"},
      {"entry point outside the image", true, [](PeBuilder& p) { p.entry = 0x9000; }, NoPatch,
       "entry point RVA 0x9000 is outside the image (SizeOfImage 0x6000)"},
      {"entry point in padding", true, [](PeBuilder& p) { p.entry = 0x1800; }, NoPatch,
       "entry point RVA 0x1800 is not inside any section"},
      {"entry point not executable", true, [](PeBuilder& p) { p.entry = 0x3000; }, NoPatch,
       "entry point RVA 0x3000 is in section .data, which is not executable"},
      {"relocation directory past SizeOfImage", true, NoConfig,
       [](Built& b) { Put32(b.bytes, b.opt + 112 + 5 * 8 + 4, 0x2000); },
       "base relocation directory 0x5000+0x2000 runs past SizeOfImage 0x6000"},
      {"relocation directory not in file data", true, NoConfig,
       [](Built& b) { Put32(b.bytes, b.opt + 112 + 5 * 8, 0x4000); },
       "base relocation directory 0x4000+0x1C is not inside the file data of a single section"},
      {"relocation block past the end of the directory", true,
       [](PeBuilder& p) { p.relocs[1].sizeOverride = 0x2000; }, NoPatch,
       "relocation block at RVA 0x3000: size 0x2000 runs past the end of the .reloc directory"},
      {"relocation block size < 8", true, [](PeBuilder& p) { p.relocs[1].sizeOverride = 4; }, NoPatch,
       "relocation block at RVA 0x3000: size 0x4 is smaller than the 8-byte block header"},
      {"relocation block size odd", true, [](PeBuilder& p) { p.relocs[0].sizeOverride = 11; }, NoPatch,
       "relocation block at RVA 0x1000: size 0xB is odd"},
      {"relocation block header truncated", true, NoConfig,
       [](Built& b) { Put32(b.bytes, b.opt + 112 + 5 * 8 + 4, 0x10); },
       "relocation block at offset 0xC of the .reloc directory: its 8-byte header runs past"},
      {"relocation target past the image", true,
       [](PeBuilder& p) {
         // The target starts inside the image but its 8 bytes end at 0x6004. The added block makes
         // the directory 0x26 bytes long, which still fits the last page, so SizeOfImage stays
         // 0x6000.
         p.relocs.push_back({0x5000, {Entry(kPeRelDir64, 0xFFC)}});
       },
       NoPatch, "relocation at RVA 0x5FFC of type DIR64 writes past SizeOfImage 0x6000"},
      {"relocation target far past the image", false,
       [](PeBuilder& p) {
         // Page plus offset is 0xFFFFFFFF, and adding the 4-byte width in 32 bits would wrap to 3
         // and seem to be in range. The end of the patched word has to be computed wider, or by
         // subtraction.
         p.relocs.push_back({0xFFFFF000, {Entry(kPeRelHighLow, 0xFFF)}});
       },
       NoPatch, "relocation at RVA 0xFFFFFFFF of type HIGHLOW writes past SizeOfImage"},
      {"unknown relocation type", true, [](PeBuilder& p) { p.relocs[0].entries[0] = Entry(5, 0x010); },
       NoPatch, "unsupported relocation type 5 at RVA 0x1010"},
      {"DIR64 in PE32", false, [](PeBuilder& p) { p.relocs[0].entries[0] = Entry(kPeRelDir64, 0x010); },
       NoPatch, "relocation at RVA 0x1010 is of type DIR64, which a PE32 image cannot have"},
      {"debug directory size", true, [](PeBuilder& p) { p.debugDirSize = 30; }, NoPatch,
       "debug directory 0x2000+0x1E: size is not a multiple of 28 bytes"},
      {"debug directory outside file data", true, [](PeBuilder& p) { p.debugDirRva = 0x4000; }, NoPatch,
       "debug directory 0x4000+0x1C is not inside the file data"},
      {"CodeView data past the end", true, NoConfig,
       [](Built& b) { Put32(b.bytes, Get(b.bytes, b.SectionHeaderField(1, 20), 4) + 24, 0xFFFFFFF0); },
       "CodeView record of debug directory entry 0: data 0xFFFFFFF0+0x32 runs past the end of the file"},
      {"CodeView bad signature", true, NoConfig,
       [](Built& b) { b.bytes[Get(b.bytes, b.SectionHeaderField(1, 20), 4) + 0x20] = 'X'; },
       "unknown signature 0x53445358"},
      {"CodeView too short", true, NoConfig,
       [](Built& b) { Put32(b.bytes, Get(b.bytes, b.SectionHeaderField(1, 20), 4) + 16, 20); },
       "size 0x14 is too small for its 24-byte header"},
  };
  return cases;
}

// The steps run in a fixed order: configure, build, complete the debug pointer, then patch. The
// patch must come last, because one case overwrites that same pointer with 0xFFFFFFF0 and would
// otherwise be undone.
TEST(PeImage, RefusesMalformedFiles) {
  std::set<std::string> messages;
  for (const Malformed& c : MalformedCases()) {
    SCOPED_TRACE(c.what);
    PeBuilder builder = GoodBuilder(c.pe32Plus);
    c.configure(builder);
    Built built = builder.Build();
    const size_t rdataRaw = Get(built.bytes, built.SectionHeaderField(1, 20), 4);
    Put32(built.bytes, rdataRaw + 24, rdataRaw + 0x20);  // as GoodFile does
    c.patch(built);
    Result<PeImage> r = ParsePeImage(built.bytes);
    // ASSERT leaves the whole test, so cases after a wrongly accepted file do not run. The trace
    // above names the case concerned.
    ASSERT_FALSE(r) << "accepted";
    EXPECT_NE(r.error().find(c.expected), std::string::npos) << "message: " << r.error();
    // insert() reports false for a text already seen, so two cases that end in an identical
    // message fail even if both contain their expected substring.
    EXPECT_TRUE(messages.insert(r.error()).second) << "message not distinct: " << r.error();
  }
}

// ---------------------------------------------------------------------------------------------
// Fuzz-style robustness: every truncation and thousands of random byte flips of the good files
// must parse or fail cleanly, and whatever parses must load at a foreign base without incident.

void ParseAndLoad(const std::vector<uint8_t>& file, std::vector<uint8_t>& memory, int& parsed) {
  Result<PeImage> image = ParsePeImage(file);
  if (!image) {
    EXPECT_FALSE(image.error().empty());
    return;
  }
  ++parsed;
  memory.resize(image->sizeOfImage);
  // 0x10000 is a multiple of any SectionAlignment the parser accepts, since these are powers of
  // two up to 64 KiB, so this base is not refused for alignment. A damaged preferredBase may be,
  // and that counts as a clean failure.
  for (uint64_t base : {image->preferredBase, uint64_t{0x10000}}) {
    Result<void> r = LoadPeImage(*image, file, base, memory);
    if (!r) {
      EXPECT_FALSE(r.error().empty());
    }
  }
}

TEST(PeImage, SurvivesEveryTruncation) {
  std::vector<uint8_t> memory;
  for (bool pe32Plus : {false, true}) {
    const std::vector<uint8_t> good = GoodFile(pe32Plus).bytes;
    int parsed = 0;
    // Includes length 0 and the complete file. The last section's raw data is padded to the very
    // end of the file, so removing even one padding byte leaves a section running past the end.
    // That is why exactly one length parses.
    for (size_t length = 0; length <= good.size(); ++length) {
      ParseAndLoad(std::vector<uint8_t>(good.begin(), good.begin() + length), memory, parsed);
    }
    EXPECT_EQ(parsed, 1) << "only the full file should parse";
  }
}

TEST(PeImage, SurvivesRandomByteFlips) {
  // The fixed seed gives the same sequence in each run, so a failure can be reproduced. Adding or
  // reordering rng() calls changes all files generated after that point.
  std::mt19937 rng(20240611);
  std::vector<uint8_t> memory;
  for (bool pe32Plus : {false, true}) {
    const Built built = GoodFile(pe32Plus);
    const size_t rdataRaw = Get(built.bytes, built.SectionHeaderField(1, 20), 4);
    int parsed = 0;
    for (int iteration = 0; iteration < 3000; ++iteration) {
      std::vector<uint8_t> file = built.bytes;
      // One to four changes per file; they may hit the same byte.
      const int flips = 1 + int(rng() % 4);
      for (int f = 0; f < flips; ++f) {
        // Mostly hit the headers and the relocation/debug data, where the parser looks.
        size_t at;
        switch (rng() % 4) {
          case 0:
            at = rng() % 0x200;
            break;
          case 1:
            // Covers the 0x1C bytes of relocation blocks and the first 4 padding bytes behind
            // them.
            at = built.relocFileOffset + rng() % 0x20;
            break;
          case 2:
            at = rdataRaw + rng() % 0x80;
            break;  // .rdata: debug directory + CodeView
          default:
            at = rng() % file.size();
            break;
        }
        // Half the time the byte is replaced by a random one, which can happen to equal the old
        // value. Otherwise exactly one bit is inverted, which makes small changes to sizes, flags
        // and types more likely.
        file[at] = (rng() % 2) ? uint8_t(rng()) : uint8_t(file[at] ^ (1u << (rng() % 8)));
      }
      ParseAndLoad(file, memory, parsed);
    }
    EXPECT_GT(parsed, 0);  // the loop exercised the loader, too
  }
}

}  // namespace
}  // namespace corvanix
