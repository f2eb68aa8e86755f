#include "Fv/FirmwareVolume.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>

#include "Core/Depex.h"
#include "Core/Files.h"
#include "Image/PeImage.h"
#include "Image/TeImage.h"

namespace corvanix::fv {

namespace {

// Volume header (EFI_FIRMWARE_VOLUME_HEADER): zero vector, file-system GUID, length, signature,
// attributes, header length, checksum, extended-header offset, reserved, revision, block map.
constexpr size_t kFvFileSystemGuidOffset = 16;
constexpr size_t kFvLengthOffset = 32;
constexpr size_t kFvSignatureOffset = 40;
constexpr size_t kFvAttributesOffset = 44;
constexpr size_t kFvHeaderLengthOffset = 48;
constexpr size_t kFvChecksumOffset = 50;
constexpr size_t kFvExtHeaderOffset = 52;
constexpr size_t kFvRevisionOffset = 55;
constexpr size_t kFvBlockMapOffset = 56;
constexpr size_t kFvHeaderLength = kFvBlockMapOffset + 2 * 8;  // one block-map entry and the terminator
constexpr uint32_t kFvSignature = 0x4856465F;                  // "_FVH"
constexpr uint8_t kFvRevision = 2;
constexpr uint64_t kMaxVolume = kMaxVolumeSize;
constexpr uint64_t k4GiB = 0x100000000ull;

// Volume attributes (EFI_FVB2_*).
constexpr uint32_t kFvbReadEnabledCap = 0x00000002;
constexpr uint32_t kFvbReadStatus = 0x00000004;
constexpr uint32_t kFvbStickyWrite = 0x00000200;
constexpr uint32_t kFvbMemoryMapped = 0x00000400;
constexpr uint32_t kFvbErasePolarity = 0x00000800;
constexpr uint32_t kFvbAlignmentShift = 16;  // bits 16..20: log2 of the volume's alignment
constexpr uint32_t kFvAttributes = kFvbReadEnabledCap | kFvbReadStatus | kFvbStickyWrite | kFvbMemoryMapped |
                                   kFvbErasePolarity | (12u << kFvbAlignmentShift);

// FFS2 file system (EFI_FIRMWARE_FILE_SYSTEM2_GUID).
const Guid& FileSystem2Guid() {
  static const Guid g =
      Guid::FromFields(0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3});
  return g;
}

// File header (EFI_FFS_FILE_HEADER): name, header checksum, data checksum, type, attributes,
// 24-bit size, state.
constexpr size_t kFileHeaderChecksumOffset = 16;
constexpr size_t kFileDataChecksumOffset = 17;
constexpr size_t kFileTypeOffset = 18;
constexpr size_t kFileAttributesOffset = 19;
constexpr size_t kFileSizeOffset = 20;
constexpr size_t kFileStateOffset = 23;
constexpr size_t kFileHeaderSize = 24;
constexpr uint32_t kFileAlignment = 8;
constexpr uint32_t kMaxFileSize = 0xFFFFFF;

// File attributes (FFS_ATTRIB_*).
constexpr uint8_t kAttribLargeFile = 0x01;
constexpr uint8_t kAttribDataAlignment2 = 0x02;
constexpr uint8_t kAttribDataAlignmentShift = 3;  // bits 3..5: index into kDataAlignments
constexpr uint8_t kAttribDataAlignmentMask = 0x38;
constexpr uint8_t kAttribChecksum = 0x40;
constexpr uint32_t kDataAlignments[8] = {1, 16, 128, 512, 1024, 4 * 1024, 32 * 1024, 64 * 1024};
constexpr uint8_t kFixedDataChecksum = 0xAA;  // the data checksum of a file without FFS_ATTRIB_CHECKSUM

// File states (EFI_FILE_*), as bits set when the erase polarity is 0; the highest set bit counts.
constexpr uint8_t kStateHeaderConstruction = 0x01;
constexpr uint8_t kStateHeaderValid = 0x02;
constexpr uint8_t kStateDataValid = 0x04;
constexpr uint8_t kStateMarkedForUpdate = 0x08;
constexpr uint8_t kStateDeleted = 0x10;
constexpr uint8_t kStateHeaderInvalid = 0x20;
constexpr uint8_t kStateComplete = kStateHeaderConstruction | kStateHeaderValid | kStateDataValid;

// Section header (EFI_COMMON_SECTION_HEADER): 24-bit size, type.
constexpr size_t kSectionHeaderSize = 4;
constexpr uint32_t kSectionAlignment = 4;

constexpr uint8_t kErased = 0xFF;  // with erase polarity 1, erased flash reads all ones

uint16_t Get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
uint32_t Get24(std::span<const uint8_t> b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16; }
uint32_t Get32(std::span<const uint8_t> b, size_t at) {
  return Get24(b, at) | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint64_t Get64(std::span<const uint8_t> b, size_t at) {
  return Get32(b, at) | static_cast<uint64_t>(Get32(b, at + 4)) << 32;
}
void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put24(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  Put16(b, at, v);
  b[at + 2] = static_cast<uint8_t>(v >> 16);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  Put24(b, at, v);
  b[at + 3] = static_cast<uint8_t>(v >> 24);
}
void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  Put32(b, at, static_cast<uint32_t>(v));
  Put32(b, at + 4, static_cast<uint32_t>(v >> 32));
}
uint64_t AlignUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

uint8_t Sum8(std::span<const uint8_t> b) {
  uint8_t s = 0;
  for (uint8_t x : b) s = static_cast<uint8_t>(s + x);
  return s;
}

// The 16-bit sum of a volume header, which is zero for a good one.
uint16_t Sum16(std::span<const uint8_t> b) {
  uint16_t s = 0;
  for (size_t i = 0; i + 1 < b.size(); i += 2) s = static_cast<uint16_t>(s + Get16(b, i));
  return s;
}

// The header checksum is taken with the state and the data checksum counted as zero.
uint8_t HeaderSum(std::span<const uint8_t> header) {
  return static_cast<uint8_t>(Sum8(header.first(kFileHeaderSize)) - header[kFileDataChecksumOffset] -
                              header[kFileStateOffset]);
}

void PutGuid(std::vector<uint8_t>& b, size_t at, const Guid& g) {
  std::copy(g.bytes.begin(), g.bytes.end(), b.begin() + at);
}
Guid GetGuid(std::span<const uint8_t> b, size_t at) {
  Guid g;
  std::copy_n(b.begin() + at, 16, g.bytes.begin());
  return g;
}

void AppendSection(std::vector<uint8_t>& data, uint8_t type, std::span<const uint8_t> body) {
  data.resize(AlignUp(data.size(), kSectionAlignment), 0);
  size_t at = data.size();
  data.resize(at + kSectionHeaderSize);
  Put24(data, at, static_cast<uint32_t>(kSectionHeaderSize + body.size()));
  data[at + 3] = type;
  data.insert(data.end(), body.begin(), body.end());
}

// The FFS alignment index whose alignment is the smallest at or above `align`.
uint8_t DataAlignmentIndex(uint32_t align) {
  for (uint8_t i = 0; i < 8; ++i) {
    if (kDataAlignments[i] >= align) return i;
  }
  return 7;
}

// A pad file of `size` bytes (at least a header) whose body is erased flash.
std::vector<uint8_t> PadFile(uint32_t size) {
  std::vector<uint8_t> f(size, kErased);
  std::fill_n(f.begin(), 16, kErased);  // a pad file's name is all ones
  f[kFileTypeOffset] = kFileTypePad;
  f[kFileAttributesOffset] = 0;
  Put24(f, kFileSizeOffset, size);
  f[kFileHeaderChecksumOffset] = 0;
  f[kFileDataChecksumOffset] = kFixedDataChecksum;
  f[kFileHeaderChecksumOffset] = static_cast<uint8_t>(0x100 - HeaderSum(f));
  f[kFileStateOffset] = static_cast<uint8_t>(~kStateComplete);
  return f;
}

// The package has no SEC core: the simulator's cores start PEI themselves. The top file still
// holds what a CPU would run from the reset vector, so that it stops there instead of running
// into erased flash: cli; hlt; jmp back to the hlt.
constexpr uint8_t kResetVector[16] = {0xFA, 0xF4, 0xEB, 0xFD, 0xF4, 0xF4, 0xF4, 0xF4,
                                      0xF4, 0xF4, 0xF4, 0xF4, 0xF4, 0xF4, 0xF4, 0xF4};

// A finished file: header with both checksums, then the data.
std::vector<uint8_t> MakeFile(const Guid& guid, uint8_t type, uint8_t alignIndex,
                              std::span<const uint8_t> data) {
  std::vector<uint8_t> f(kFileHeaderSize, 0);
  PutGuid(f, 0, guid);
  f[kFileTypeOffset] = type;
  f[kFileAttributesOffset] = static_cast<uint8_t>(kAttribChecksum | alignIndex << kAttribDataAlignmentShift);
  Put24(f, kFileSizeOffset, static_cast<uint32_t>(kFileHeaderSize + data.size()));
  f[kFileDataChecksumOffset] = static_cast<uint8_t>(0x100 - Sum8(data));
  f[kFileHeaderChecksumOffset] = static_cast<uint8_t>(0x100 - HeaderSum(f));
  f[kFileStateOffset] = static_cast<uint8_t>(~kStateComplete);  // erase polarity 1: state bits are cleared
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

std::string Where(const std::string& origin, uint64_t offset) {
  return origin + ": at offset " + Hex(offset);
}

}  // namespace

const Guid& VolumeTopFileGuid() {
  static const Guid g =
      Guid::FromFields(0x1BA0062E, 0xC779, 0x4582, {0x85, 0x66, 0x33, 0x6A, 0xE8, 0xF7, 0x8F, 0x09});
  return g;
}

const Section* File::Find(uint8_t sectionType) const {
  for (const Section& s : sections) {
    if (s.type == sectionType) return &s;
  }
  return nullptr;
}

const Section* File::Image() const {
  const Section* s = Find(kSectionPe32);
  return s != nullptr ? s : Find(kSectionTe);
}

bool Volume::erasePolarity() const { return (attributes & kFvbErasePolarity) != 0; }

std::string FileTypeName(uint8_t type) {
  switch (type) {
    case kFileTypePeim:
      return "PEIM";
    case kFileTypeDriver:
      return "DRIVER";
    case kFileTypePad:
      return "PAD";
    case kFileTypeRaw:
      return "RAW";
  }
  return Hex(type, 2);
}

std::string SectionTypeName(uint8_t type) {
  switch (type) {
    case kSectionPe32:
      return "PE32";
    case kSectionTe:
      return "TE";
    case kSectionDxeDepex:
      return "DXE_DEPEX";
    case kSectionUserInterface:
      return "USER_INTERFACE";
    case kSectionRaw:
      return "RAW";
    case kSectionPeiDepex:
      return "PEI_DEPEX";
  }
  return Hex(type, 2);
}

Result<std::vector<uint8_t>> PackVolume(const std::vector<FileInput>& files, uint64_t base) {
  if (base % kBlockSize != 0 || base >= k4GiB)
    return Fail("volume base " + Hex(base) + " is not a 4 KiB-aligned address below 4 GiB");
  std::vector<uint8_t> volume(kFvHeaderLength, 0);
  std::set<Guid> names;
  for (const FileInput& in : files) {
    if (!names.insert(in.guid).second)
      return Fail(in.name + ": file GUID " + in.guid.ToString() + " is used twice");
    auto pe = ParsePeImage(in.image);
    if (!pe) return Fail(in.name + ": " + pe.error());
    // A PEI module runs in place, so it is stored as a TE image, rebased below once its address
    // is known; a DXE driver is loaded into memory and keeps its PE32+ form.
    const bool inPlace = in.type == kFileTypePeim;
    std::vector<uint8_t> image = in.image;
    uint32_t skew = 0;  // bytes between the image's base and the start of its section data
    if (inPlace) {
      auto te = ConvertToTe(in.image);
      if (!te) return Fail(in.name + ": cannot be stored as a TE image: " + te.error());
      image = std::move(*te);
      skew = static_cast<uint32_t>(ParseTeImage(image)->strippedSize - kTeHeaderSize);
    }
    // The image's base must lie on its section alignment for it to run where it lies.
    const uint32_t imageAlign = std::max<uint32_t>(pe->sectionAlignment, kSectionAlignment);
    const uint8_t alignIndex = DataAlignmentIndex(imageAlign);
    if (kDataAlignments[alignIndex] < imageAlign)
      return Fail(in.name + ": section alignment " + Hex(imageAlign) + " is more than a file can promise");

    std::vector<uint8_t> data;
    AppendSection(data, inPlace ? kSectionPeiDepex : kSectionDxeDepex, in.depex);
    // A raw section in front of the image moves it onto its alignment.
    const size_t want = skew % imageAlign;
    if (want % kSectionAlignment != 0)
      return Fail(in.name + ": its TE headers end off the 4-byte section alignment");
    size_t imageAt = AlignUp(data.size(), kSectionAlignment) + kSectionHeaderSize;
    if (imageAt % imageAlign != want) {
      size_t pad = (want + imageAlign - imageAt % imageAlign) % imageAlign;
      while (pad < kSectionHeaderSize) pad += imageAlign;
      AppendSection(data, kSectionRaw, std::vector<uint8_t>(pad - kSectionHeaderSize, 0));
      imageAt = AlignUp(data.size(), kSectionAlignment) + kSectionHeaderSize;
    }
    AppendSection(data, inPlace ? kSectionTe : kSectionPe32, image);
    std::vector<uint8_t> ui;
    for (char c : in.name) ui.insert(ui.end(), {static_cast<uint8_t>(c), 0});
    ui.insert(ui.end(), {0, 0});
    AppendSection(data, kSectionUserInterface, ui);

    const uint64_t size = kFileHeaderSize + data.size();
    if (size > kMaxFileSize)
      return Fail(in.name + ": the file would be " + std::to_string(size) + " bytes, more than 16 MiB");

    // Place the file so that its data meets the alignment, with a pad file in front if needed.
    const uint32_t dataAlign = kDataAlignments[alignIndex];
    uint64_t at = AlignUp(volume.size(), kFileAlignment);
    if ((at + kFileHeaderSize) % dataAlign != 0) {
      uint64_t padAt = at;
      at = AlignUp(at + kFileHeaderSize + kFileHeaderSize, dataAlign) - kFileHeaderSize;
      volume.resize(padAt, kErased);
      std::vector<uint8_t> pad = PadFile(static_cast<uint32_t>(at - padAt));
      volume.insert(volume.end(), pad.begin(), pad.end());
    }
    volume.resize(at, kErased);

    if (inPlace) {
      // Now the image's address in flash is known: apply its relocations for it.
      auto rebased = RebaseTeImage(image, base + at + kFileHeaderSize + imageAt, imageAlign);
      if (!rebased.ok()) return Fail(in.name + ": cannot be rebased into the volume: " + rebased.error());
      std::copy(image.begin(), image.end(), data.begin() + static_cast<ptrdiff_t>(imageAt));
    }
    std::vector<uint8_t> file = MakeFile(in.guid, in.type, alignIndex, data);
    volume.insert(volume.end(), file.begin(), file.end());
  }

  // The top file ends at the end of the volume; a pad file fills the space below it.
  std::vector<uint8_t> top = MakeFile(VolumeTopFileGuid(), kFileTypeRaw, 0, kResetVector);
  uint64_t padAt = AlignUp(volume.size(), kFileAlignment);
  uint64_t length = AlignUp(padAt + top.size(), kBlockSize);
  if (length - top.size() != padAt && length - top.size() - padAt < kFileHeaderSize) length += kBlockSize;
  if (length > kMaxVolume)
    return Fail("the volume would be " + std::to_string(length) + " bytes, more than 16 MiB");
  if (base + length > k4GiB)
    return Fail("the volume of " + std::to_string(length) + " bytes at " + Hex(base) +
                " would run past 4 GiB");
  volume.resize(padAt, kErased);
  if (length - top.size() > padAt) {
    std::vector<uint8_t> pad = PadFile(static_cast<uint32_t>(length - top.size() - padAt));
    volume.insert(volume.end(), pad.begin(), pad.end());
  }
  volume.insert(volume.end(), top.begin(), top.end());
  PutGuid(volume, kFvFileSystemGuidOffset, FileSystem2Guid());
  Put64(volume, kFvLengthOffset, length);
  Put32(volume, kFvSignatureOffset, kFvSignature);
  Put32(volume, kFvAttributesOffset, kFvAttributes);
  Put16(volume, kFvHeaderLengthOffset, kFvHeaderLength);
  Put16(volume, kFvChecksumOffset, 0);
  Put16(volume, kFvExtHeaderOffset, 0);
  volume[kFvRevisionOffset] = kFvRevision;
  Put32(volume, kFvBlockMapOffset, static_cast<uint32_t>(length / kBlockSize));
  Put32(volume, kFvBlockMapOffset + 4, kBlockSize);
  Put64(volume, kFvBlockMapOffset + 8, 0);
  Put16(volume, kFvChecksumOffset, static_cast<uint16_t>(0x10000 - Sum16({volume.data(), kFvHeaderLength})));
  return volume;
}

Result<std::vector<uint8_t>> PackVolumeEndingAt(const std::vector<FileInput>& files, uint64_t top) {
  if (top % kBlockSize != 0 || top > k4GiB || top < kBlockSize)
    return Fail("volume top " + Hex(top) + " is not a 4 KiB-aligned address up to 4 GiB");
  // Where each file lies in the volume does not depend on the base, so a first packing anywhere
  // low enough gives the length, and with it the base.
  auto sized = PackVolume(files, top >= kMaxVolume ? top - kMaxVolume : 0);
  if (!sized.ok()) return sized;
  if (sized->size() > top)
    return Fail("the volume of " + std::to_string(sized->size()) + " bytes does not fit below " + Hex(top));
  return PackVolume(files, top - sized->size());
}

namespace {

// True when a complete, checksummed file header fits at `at` (used to tell an overlap apart from
// plain garbage).
bool LooksLikeFileHeader(std::span<const uint8_t> b, uint64_t at, uint64_t end) {
  if (at + kFileHeaderSize > end) return false;
  auto h = b.subspan(at, kFileHeaderSize);
  if (std::all_of(h.begin(), h.end(), [](uint8_t x) { return x == kErased; })) return false;
  uint32_t size = Get24(h, kFileSizeOffset);
  return HeaderSum(h) == 0 && size >= kFileHeaderSize && at + size <= end;
}

// The state bits as they read with erase polarity 0; the highest set bit is the state.
uint8_t StateOf(uint8_t stored, bool polarity) {
  uint8_t bits = polarity ? static_cast<uint8_t>(~stored) : stored;
  for (uint8_t bit = 0x80; bit != 0; bit >>= 1) {
    if (bits & bit) return bit;
  }
  return 0;
}

Result<void> ParseSections(std::span<const uint8_t> b, uint64_t fileAt, uint64_t fileEnd, uint64_t volumeEnd,
                           File& file, const std::string& who) {
  uint64_t at = fileAt + kFileHeaderSize;
  while (at < fileEnd) {
    at = fileAt + AlignUp(at - fileAt, kSectionAlignment);
    if (at >= fileEnd) break;
    auto fault = [&](const std::string& what) -> Error {
      // A file that claims the next file's bytes shows up as a section that makes no sense.
      std::optional<uint64_t> pad;
      for (uint64_t q = AlignUp(at, kFileAlignment); q + kFileHeaderSize <= fileEnd; q += kFileAlignment) {
        if (!LooksLikeFileHeader(b, q, volumeEnd)) continue;
        if (b[q + kFileTypeOffset] == kFileTypePad) {
          if (!pad) pad = q;
          continue;
        }
        return Fail(who + " overlaps the file " + GetGuid(b, q).ToString() + " at offset " + Hex(q));
      }
      if (pad) return Fail(who + " overlaps the pad file at offset " + Hex(*pad));
      return Fail(who + ": section at offset " + Hex(at) + " " + what);
    };
    if (fileEnd - at < kSectionHeaderSize) return fault("is cut short by the end of the file");
    uint32_t size = Get24(b, at);
    uint8_t type = b[at + 3];
    if (size == kMaxFileSize) return fault("uses an extended size, which is not supported");
    if (size < kSectionHeaderSize)
      return fault("has size " + std::to_string(size) + ", less than its header");
    if (at + size > fileEnd)
      return fault("(" + SectionTypeName(type) + ", " + std::to_string(size) +
                   " bytes) runs past the end of the file");
    Section s{type, static_cast<uint32_t>(at + kSectionHeaderSize),
              std::vector<uint8_t>(b.begin() + at + kSectionHeaderSize, b.begin() + at + size)};
    file.sections.push_back(std::move(s));
    at += size;
  }
  return Ok{};
}

// Reads the name, dependency program and image of a module file and checks them.
Result<void> CheckModuleFile(File& file, const std::string& who) {
  const uint8_t depexType = file.type == kFileTypePeim ? kSectionPeiDepex : kSectionDxeDepex;
  int images = 0, depexes = 0, names = 0;
  for (const Section& s : file.sections) {
    if (s.type == kSectionPe32 || s.type == kSectionTe) ++images;
    if (s.type == kSectionPeiDepex || s.type == kSectionDxeDepex) {
      if (s.type != depexType)
        return Fail(who + ": a " + FileTypeName(file.type) + " file carries a " + SectionTypeName(s.type) +
                    " section");
      ++depexes;
    }
    if (s.type == kSectionUserInterface) ++names;
  }
  if (images != 1) return Fail(who + ": has " + std::to_string(images) + " image sections, not one");
  if (depexes > 1 || names > 1) return Fail(who + ": has more than one dependency or name section");
  if (const Section* ui = file.Find(kSectionUserInterface)) {
    const auto& d = ui->data;
    if (d.size() < 2 || d.size() % 2 != 0 || d[d.size() - 1] != 0 || d[d.size() - 2] != 0)
      return Fail(who + ": the user-interface name is not a terminated UCS-2 string");
    std::string name;
    for (size_t i = 0; i + 2 < d.size(); i += 2) {
      uint16_t c = static_cast<uint16_t>(d[i] | d[i + 1] << 8);
      if (c == 0 || c > 0x7E || c < 0x20)
        return Fail(who + ": the user-interface name has a character outside printable ASCII");
      name.push_back(static_cast<char>(c));
    }
    file.name = name;
  }
  if (const Section* dep = file.Find(depexType)) {
    const DepexPhase phase = file.type == kFileTypePeim ? DepexPhase::Pei : DepexPhase::Dxe;
    // A BEFORE or AFTER program is placed by the dispatcher, not evaluated; WalkDepex checks its form.
    const bool placed = phase == DepexPhase::Dxe && AssociatedFile(dep->data).has_value();
    auto evaluated = EvaluateDepex(
        dep->data, [](const Guid&) { return true; }, phase);
    if (!placed && !evaluated.ok()) return Fail(who + ": bad dependency section: " + evaluated.error());
    file.depex = dep->data;
  }
  return Ok{};
}

}  // namespace

Result<Volume> ParseVolume(std::span<const uint8_t> b, const std::string& origin) {
  if (b.size() < kFvBlockMapOffset + 8)
    return Fail(origin + ": " + std::to_string(b.size()) + " bytes are too few for a volume header");
  if (Get32(b, kFvSignatureOffset) != kFvSignature)
    return Fail(origin + ": no volume signature (_FVH) at offset 0x28");
  if (GetGuid(b, kFvFileSystemGuidOffset) != FileSystem2Guid())
    return Fail(origin + ": file system " + GetGuid(b, kFvFileSystemGuidOffset).ToString() + " is not FFS2");
  Volume v;
  v.length = Get64(b, kFvLengthOffset);
  v.attributes = Get32(b, kFvAttributesOffset);
  v.headerLength = Get16(b, kFvHeaderLengthOffset);
  if (b[kFvRevisionOffset] != kFvRevision)
    return Fail(origin + ": volume header revision " + std::to_string(b[kFvRevisionOffset]) + " is not 2");
  if (v.length > b.size())
    return Fail(origin + ": the volume is truncated: its header says " + std::to_string(v.length) +
                " bytes, the file has " + std::to_string(b.size()));
  if (v.headerLength < kFvBlockMapOffset + 8 || v.headerLength % 2 != 0 || v.headerLength > v.length)
    return Fail(origin + ": volume header length " + std::to_string(v.headerLength) + " is not possible");
  if (Sum16(b.first(v.headerLength)) != 0) return Fail(origin + ": the volume header checksum is wrong");
  if (Get16(b, kFvExtHeaderOffset) != 0) return Fail(origin + ": extended volume headers are not supported");
  uint64_t mapped = 0;
  size_t entry = kFvBlockMapOffset;
  for (;; entry += 8) {
    if (entry + 8 > v.headerLength) return Fail(origin + ": the block map has no terminating entry");
    uint32_t count = Get32(b, entry), size = Get32(b, entry + 4);
    if (count == 0 && size == 0) break;
    if (v.blockSize == 0) v.blockCount = count, v.blockSize = size;
    mapped += static_cast<uint64_t>(count) * size;
  }
  if (mapped != v.length)
    return Fail(origin + ": the block map covers " + std::to_string(mapped) + " bytes, the volume is " +
                std::to_string(v.length));

  const bool polarity = v.erasePolarity();
  const uint8_t erased = polarity ? 0xFF : 0x00;
  const uint64_t end = v.length;
  std::set<Guid> seen;
  uint64_t at = AlignUp(v.headerLength, kFileAlignment);
  while (at + kFileHeaderSize <= end) {
    auto h = b.subspan(at, kFileHeaderSize);
    if (std::all_of(h.begin(), h.end(), [&](uint8_t x) { return x == erased; })) {
      // Free space: nothing may follow but erased flash.
      for (uint64_t q = at; q < end; ++q) {
        if (b[q] != erased) return Fail(Where(origin, q) + ": data in the free space after the last file");
      }
      break;
    }
    File file;
    file.guid = GetGuid(b, at);
    file.type = h[kFileTypeOffset];
    file.attributes = h[kFileAttributesOffset];
    file.offset = static_cast<uint32_t>(at);
    file.size = Get24(h, kFileSizeOffset);
    std::string who = Where(origin, at) + ": file " + file.guid.ToString();
    if (HeaderSum(h) != 0) return Fail(who + ": the header checksum is wrong");
    if (file.attributes & kAttribLargeFile) return Fail(who + ": large files are not supported");
    if (file.size < kFileHeaderSize)
      return Fail(who + ": size " + std::to_string(file.size) + " is less than its header");
    if (at + file.size > end)
      return Fail(who + ": the file is truncated: it needs " + std::to_string(file.size) +
                  " bytes, the volume has " + std::to_string(end - at) + " left");
    const uint8_t state = StateOf(h[kFileStateOffset], polarity);
    const uint64_t fileEnd = at + file.size;
    const uint64_t next = AlignUp(fileEnd, kFileAlignment);
    if (state == kStateDeleted || state == kStateHeaderInvalid) {
      at = next;
      continue;
    }
    if (state != kStateDataValid && state != kStateMarkedForUpdate)
      return Fail(who + ": the file is not completely written (state " + Hex(h[kFileStateOffset], 2) + ")");
    auto data = b.subspan(at + kFileHeaderSize, file.size - kFileHeaderSize);
    if (file.attributes & kAttribChecksum) {
      if (static_cast<uint8_t>(Sum8(data) + h[kFileDataChecksumOffset]) != 0)
        return Fail(who + ": the data checksum is wrong");
    } else if (h[kFileDataChecksumOffset] != kFixedDataChecksum) {
      return Fail(who + ": no data checksum, yet the checksum byte is not 0xAA");
    }
    if (!(file.attributes & kAttribDataAlignment2)) {
      uint32_t align =
          kDataAlignments[(file.attributes & kAttribDataAlignmentMask) >> kAttribDataAlignmentShift];
      if ((at + kFileHeaderSize) % align != 0)
        return Fail(who + ": the file's data is not on its " + std::to_string(align) + "-byte alignment");
    }
    if (file.type == kFileTypePad) {
      at = next;
      continue;
    }
    if (!seen.insert(file.guid).second) return Fail(who + ": a second file with the same GUID");
    if (file.type != kFileTypeRaw) {  // raw files are bytes, every other type is sections
      auto sections = ParseSections(b, at, fileEnd, end, file, who);
      if (!sections.ok()) return Fail(sections.error());
    }
    if (file.type == kFileTypePeim || file.type == kFileTypeDriver) {
      auto checked = CheckModuleFile(file, who);
      if (!checked.ok()) return Fail(checked.error());
    }
    v.files.push_back(std::move(file));
    for (uint64_t q = fileEnd; q < std::min(next, end); ++q) {
      if (b[q] != erased)
        return Fail(Where(origin, q) + ": the gap after file " + v.files.back().guid.ToString() +
                    " is not erased flash");
    }
    at = next;
  }
  for (uint64_t q = at; q < end; ++q) {
    if (b[q] != erased) return Fail(Where(origin, q) + ": data in the free space after the last file");
  }
  return v;
}

Result<Volume> ReadVolumeFile(const std::string& path) {
  auto text = ReadFileBounded(path, "the volume file", kMaxVolumeSize);
  if (!text.ok()) return Fail(text.error());
  std::vector<uint8_t> bytes(text->begin(), text->end());
  return ParseVolume(bytes, path);
}

}  // namespace corvanix::fv

namespace corvanix::fv {

namespace {

// The header and the files; pad files and the gaps between files count as free.
uint64_t UsedBytes(const Volume& volume) {
  uint64_t used = volume.headerLength;
  for (const File& f : volume.files) used += f.size;
  return used;
}

}  // namespace

std::string ListVolume(const Volume& volume) {
  std::string out;
  char line[512];
  std::snprintf(line, sizeof line, "%-24s %-7s %-36s %8s  %s\n", "NAME", "TYPE", "FILE GUID", "SIZE",
                "DEPEX");
  out += line;
  for (const File& f : volume.files) {
    std::string depex = !f.depex.empty() ? DescribeDepex(f.depex) : f.type == kFileTypeRaw ? "" : "(none)";
    const char* name = !f.name.empty()                 ? f.name.c_str()
                       : f.guid == VolumeTopFileGuid() ? "(volume top file)"
                                                       : "(unnamed)";
    std::snprintf(line, sizeof line, "%-24s %-7s %-36s %8u  ", name, FileTypeName(f.type).c_str(),
                  f.guid.ToString().c_str(), f.size);
    out += line + depex + "\n";
  }
  uint64_t used = UsedBytes(volume);
  out += std::to_string(volume.files.size()) + " files; volume " + std::to_string(volume.length) +
         " bytes, " + std::to_string(used) + " used\n";
  return out;
}

nlohmann::ordered_json VolumeReport(const Volume& volume) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  const uint64_t used = UsedBytes(volume);
  for (const File& f : volume.files) {
    const Section* image = f.Image();
    files.push_back({{"name", f.name},
                     {"type", FileTypeName(f.type)},
                     {"guid", f.guid.ToString()},
                     {"image_size", image != nullptr ? image->data.size() : 0},
                     {"file_size", f.size}});
  }
  return {{"volume_size", volume.length}, {"used", used}, {"free", volume.length - used}, {"files", files}};
}

}  // namespace corvanix::fv
