// The PI firmware volume that carries the package: an FFS2 volume with one file per module (PEIM
// files for PEI modules, DRIVER files for DXE drivers), each holding a dependency section, the
// image section and a user-interface section with the module's name.
//
// The packer lays files out in the order given, each on an 8-byte boundary and with its image
// aligned as the image needs; gaps and the free space after the last file hold the erased flash
// value. The parser treats every volume as untrusted: it checks the volume header, every file
// header, checksum, state and section, and refuses a malformed volume with a message that names
// the volume file, the FFS file and the fault.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/Machine.h"
#include "Core/Result.h"

namespace corvanix::fv {

// FFS file types (EFI_FV_FILETYPE_*) the volume uses.
inline constexpr uint8_t kFileTypeRaw = 0x01;
inline constexpr uint8_t kFileTypePeim = 0x06;
inline constexpr uint8_t kFileTypeDriver = 0x07;
inline constexpr uint8_t kFileTypePad = 0xF0;

// Section types (EFI_SECTION_*).
inline constexpr uint8_t kSectionPe32 = 0x10;
inline constexpr uint8_t kSectionTe = 0x12;
inline constexpr uint8_t kSectionDxeDepex = 0x13;
inline constexpr uint8_t kSectionUserInterface = 0x15;
inline constexpr uint8_t kSectionRaw = 0x19;
inline constexpr uint8_t kSectionPeiDepex = 0x1B;

// Where the volume ends in the board's flash unless told otherwise: at 4 GiB, as a boot volume
// does, with its top file where the processor fetches its reset vector. Everything in it lies
// below 4 GiB, as the 32-bit PEI code needs.
inline constexpr uint64_t kDefaultTop = 0x100000000ull;
inline constexpr uint32_t kBlockSize = 0x1000;
// The largest volume the packer writes and the parser reads.
inline constexpr uint64_t kMaxVolumeSize = 16u * 1024 * 1024;

// One module to pack.
struct FileInput {
  std::string name;  // the user-interface name, also the module's name
  Guid guid;         // the module's file GUID
  uint8_t type = kFileTypeDriver;
  std::vector<uint8_t> depex;  // opcode program ending in END
  std::vector<uint8_t> image;  // the PE32/PE32+ file as built
};

// The file that ends at the top of the volume: where a flash part keeps its reset vector.
const Guid& VolumeTopFileGuid();

// Builds the volume that will lie at `base`: the modules' files in the order given, then a pad file
// and the volume top file, which ends at the top of the volume. PEIM files hold the module as a TE
// image rebased to where it lies in the volume, so that it runs in place; DRIVER files hold the
// PE32+ image as built. Errors: a duplicate file GUID, a file too large for a 24-bit size, an
// image that is not a PE image, a PEI image that cannot be stored as TE or run in place, a base
// that is not 4 KiB aligned, a volume larger than 16 MiB or one that would run past 4 GiB.
Result<std::vector<uint8_t>> PackVolume(const std::vector<FileInput>& files, uint64_t base);
// The same volume placed so that it ends at `top` (4 KiB aligned, at most 4 GiB). Errors: those
// of PackVolume, and a volume that does not fit below `top`.
Result<std::vector<uint8_t>> PackVolumeEndingAt(const std::vector<FileInput>& files, uint64_t top = kDefaultTop);

struct Section {
  uint8_t type = 0;
  uint32_t offset = 0;  // of the section's data, from the start of the volume
  std::vector<uint8_t> data;
};

struct File {
  Guid guid;
  uint8_t type = 0;
  uint8_t attributes = 0;
  uint32_t offset = 0;  // of the file header, from the start of the volume
  uint32_t size = 0;    // header and data
  std::vector<Section> sections;
  std::string name;            // from the user-interface section; empty without one
  std::vector<uint8_t> depex;  // the PEI or DXE dependency section's program; empty without one
  const Section* Find(uint8_t sectionType) const;
  // The PE32 or TE image section, or null.
  const Section* Image() const;
};

struct Volume {
  uint64_t length = 0;
  uint32_t attributes = 0;
  uint16_t headerLength = 0;
  uint32_t blockCount = 0, blockSize = 0;
  std::vector<File> files;  // every file but pad files, in volume order
  bool erasePolarity() const;
};

// Parses and checks a volume; `origin` (the file name, usually) starts every error message.
Result<Volume> ParseVolume(std::span<const uint8_t> bytes, const std::string& origin);
Result<Volume> ReadVolumeFile(const std::string& path);

// Readable names: "PEIM", "DRIVER", "0x02".
std::string FileTypeName(uint8_t type);
std::string SectionTypeName(uint8_t type);

}  // namespace corvanix::fv

namespace corvanix::fv {

// One row per module file: name, type, file GUID, size, dependency program.
std::string ListVolume(const Volume& volume);
// The sizes: {"volume_size", "used", "free", "files": [{"name", "type", "guid", "image_size",
// "file_size"}]}. "used" is the header and the files; pad files and gaps are free. "image_size" is
// the image as the volume stores it: TE for a PEI module, PE32+ for a driver.
nlohmann::ordered_json VolumeReport(const Volume& volume);

}  // namespace corvanix::fv
