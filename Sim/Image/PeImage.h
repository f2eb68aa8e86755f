// PE/COFF image parser and loader for UEFI firmware images (PE32 for IA32 PEI modules, PE32+ for
// x64 DXE drivers). Every file is untrusted: all offsets and sizes are bounds-checked, and a
// malformed image is refused with a message saying what is wrong and where. Nothing here reads or
// writes outside the spans it is given, and nothing throws.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Core/Result.h"

namespace corvanix {

// Header layout the image tools share (the PE parser, the TE conversion, the header compaction
// and the size report).
inline constexpr uint32_t kPeLfanewOffset = 0x3C;  // e_lfanew: file offset of the PE signature
inline constexpr uint32_t kPeCoffHeaderSize = 20;
inline constexpr uint32_t kPeSectionHeaderSize = 40;
inline constexpr uint32_t kPeDirBaseReloc = 5;  // data directory indices
inline constexpr uint32_t kPeDirDebug = 6;

// COFF machine types accepted by the parser.
inline constexpr uint16_t kPeMachineI386 = 0x014C;
inline constexpr uint16_t kPeMachineAmd64 = 0x8664;

// Optional-header subsystems of UEFI images.
inline constexpr uint16_t kPeSubsystemEfiApplication = 10;
inline constexpr uint16_t kPeSubsystemEfiBootServiceDriver = 11;
inline constexpr uint16_t kPeSubsystemEfiRuntimeDriver = 12;

// Section characteristics (IMAGE_SCN_*) the emulator needs for mapping.
inline constexpr uint32_t kPeScnCntCode = 0x00000020;
inline constexpr uint32_t kPeScnCntInitializedData = 0x00000040;
inline constexpr uint32_t kPeScnCntUninitializedData = 0x00000080;
inline constexpr uint32_t kPeScnMemExecute = 0x20000000;
inline constexpr uint32_t kPeScnMemRead = 0x40000000;
inline constexpr uint32_t kPeScnMemWrite = 0x80000000;

// Base relocation types (IMAGE_REL_BASED_*).
inline constexpr uint16_t kPeRelAbsolute = 0;  // padding; dropped by the parser
inline constexpr uint16_t kPeRelHighLow = 3;   // 32-bit absolute address
inline constexpr uint16_t kPeRelDir64 = 10;    // 64-bit absolute address (PE32+ only)

// Limits a sane firmware image stays within.
inline constexpr uint32_t kPeMaxSizeOfImage = 16u * 1024 * 1024;
inline constexpr uint32_t kPeMaxSections = 96;
inline constexpr uint32_t kPeMaxAlignment = 64u * 1024;

struct PeSection {
  std::string name;          // the 8-byte header name up to its first NUL (may be empty)
  uint32_t virtualAddress;   // RVA; a multiple of SectionAlignment, at or after SizeOfHeaders
  uint32_t virtualSize;      // size in memory: VirtualSize, or SizeOfRawData if VirtualSize is 0
  uint32_t rawOffset;        // PointerToRawData (meaningless when rawSize is 0)
  uint32_t rawSize;          // SizeOfRawData; min(rawSize, virtualSize) bytes are copied on load
  uint32_t characteristics;  // IMAGE_SCN_* flags
};

struct PeRelocation {
  uint32_t rva;   // address of the patched word
  uint16_t type;  // kPeRelHighLow or kPeRelDir64 (ABSOLUTE padding entries are dropped)
};

struct PeImage {
  bool pe32Plus = false;        // PE32+ (x64) vs PE32 (IA32)
  uint16_t machine = 0;         // kPeMachineI386 or kPeMachineAmd64, matching pe32Plus
  uint16_t subsystem = 0;       // e.g. kPeSubsystemEfiBootServiceDriver; not checked by the parser
  bool relocsStripped = false;  // IMAGE_FILE_RELOCS_STRIPPED: may only be loaded at preferredBase
  uint64_t preferredBase = 0;
  uint32_t sizeOfImage = 0, sizeOfHeaders = 0, entryRva = 0, sectionAlignment = 0, fileAlignment = 0;
  std::vector<PeSection> sections;        // in table order, which the parser requires ascending by RVA
  std::vector<PeRelocation> relocations;  // in directory order
  std::string debugName;  // CodeView (RSDS/NB10) path's file stem, e.g. "HelloDxe"; else empty
};

// Parses and validates the headers, section table, base relocations and CodeView debug record.
// Checks include: DOS magic, e_lfanew, PE signature, machine vs optional-header magic, optional
// header size, NumberOfRvaAndSizes, NumberOfSections (1..96), section table inside the file and
// SizeOfHeaders, raw data inside the file, virtual ranges inside SizeOfImage and non-overlapping,
// SizeOfImage (1..16 MiB), alignments (powers of two up to 64 KiB), entry point inside an
// executable section, relocation and debug directories, every relocation block and target.
Result<PeImage> ParsePeImage(std::span<const uint8_t> file);

// Lays the image out in `memory`, which must be exactly image.sizeOfImage bytes: zero-fills it,
// copies the headers, then each section's raw data (min(rawSize, virtualSize) bytes), then applies
// the base relocations for loadBase - preferredBase (nothing is patched when they are equal).
// `image` must come from ParsePeImage(file); the copies and patches are bounds-checked again anyway,
// so a mismatched pair is refused rather than read or written out of bounds. loadBase must be a
// multiple of SectionAlignment, and a PE32 image must fit below 4 GiB. On failure the contents of
// `memory` are unspecified.
Result<void> LoadPeImage(const PeImage& image, std::span<const uint8_t> file, uint64_t loadBase,
                         std::span<uint8_t> memory);

// The section whose [virtualAddress, virtualAddress + virtualSize) holds `rva`, or nullptr (e.g.
// for the headers or alignment padding between sections).
const PeSection* SectionAt(const PeImage& image, uint32_t rva);

}  // namespace corvanix
