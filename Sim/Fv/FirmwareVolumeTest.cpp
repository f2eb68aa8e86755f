#include "Fv/FirmwareVolume.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "Core/Depex.h"
#include "Image/PeImage.h"
#include "Image/TeImage.h"

namespace corvanix::fv {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t Le(const std::vector<uint8_t>& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | b[at + i];
  return v;
}

void PutLe(std::vector<uint8_t>& b, size_t at, int bytes, uint32_t v) {
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Makes a file's two checksums right again after a test changed its header or data, so that
// only the fault under test remains.
void Reseal(std::vector<uint8_t>& v, size_t fileAt) {
  uint32_t size = Le(v, fileAt + 20, 3);
  uint8_t data = 0;
  for (size_t i = fileAt + 24; i < fileAt + size && i < v.size(); ++i)
    data = static_cast<uint8_t>(data + v[i]);
  v[fileAt + 17] = static_cast<uint8_t>(0x100 - data);
  v[fileAt + 16] = 0;
  uint8_t header = 0;
  for (size_t i = fileAt; i < fileAt + 24; ++i) {
    if (i != fileAt + 17 && i != fileAt + 23) header = static_cast<uint8_t>(header + v[i]);
  }
  v[fileAt + 16] = static_cast<uint8_t>(0x100 - header);
}

class FirmwareVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image32_ = ReadAll(IMAGE_TEST_PEIM32);
    image64_ = ReadAll(IMAGE_TEST_MODULE64);
    Guid a, b, c;
    ASSERT_TRUE(Guid::Parse("3B9A7362-46AF-4C8A-8C3B-7D31E47727B4", &a));
    ASSERT_TRUE(Guid::Parse("FF5C6DBC-8245-4534-9FE6-B7ACC36EE0CD", &b));
    ASSERT_TRUE(Guid::Parse("25B9AB2A-417A-43A5-BF8B-031102697348", &c));
    inputs_ = {
        {"FirstPei", a, kFileTypePeim, *CompileDepex("TRUE"), image32_},
        {"SecondPei", b, kFileTypePeim, *CompileDepex("gEcRegisterPpiGuid"), image32_},
        {"SomeDxe", c, kFileTypeDriver, *CompileDepex("gEcRegisterPpiGuid AND NOT gEcPatternPpiGuid"),
         image64_},
    };
    auto packed = PackVolumeEndingAt(inputs_);
    ASSERT_TRUE(packed.ok()) << packed.error();
    volume_ = *packed;
    auto parsed = ParseVolume(volume_, "test.fv");
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    parsed_ = *parsed;
  }

  std::vector<uint8_t> image32_, image64_, volume_;
  std::vector<FileInput> inputs_;
  Volume parsed_;
};

TEST_F(FirmwareVolumeTest, PackedFilesReadBackWithNameDepexAndImage) {
  // The modules, then the volume top file, which ends at the end of the volume.
  ASSERT_EQ(parsed_.files.size(), inputs_.size() + 1);
  const File& top = parsed_.files.back();
  EXPECT_EQ(top.guid, VolumeTopFileGuid());
  EXPECT_EQ(top.type, kFileTypeRaw);
  EXPECT_EQ(top.offset + top.size, volume_.size());
  for (size_t i = 0; i < inputs_.size(); ++i) {
    const File& f = parsed_.files[i];
    SCOPED_TRACE(inputs_[i].name);
    EXPECT_EQ(f.name, inputs_[i].name);
    EXPECT_EQ(f.guid, inputs_[i].guid);
    EXPECT_EQ(f.type, inputs_[i].type);
    EXPECT_EQ(f.depex, inputs_[i].depex);
    EXPECT_NE(f.Find(inputs_[i].type == kFileTypePeim ? kSectionPeiDepex : kSectionDxeDepex), nullptr);
    EXPECT_EQ(f.offset % 8, 0u);
    if (inputs_[i].type == kFileTypeDriver) {
      // A driver keeps its PE32+ image as built.
      ASSERT_NE(f.Find(kSectionPe32), nullptr);
      EXPECT_EQ(f.Find(kSectionPe32)->data, inputs_[i].image);
      EXPECT_EQ(f.Find(kSectionPe32)->offset % ParsePeImage(inputs_[i].image)->sectionAlignment, 0u);
    }
  }
}

// A PEI module lies in the volume as a TE image rebased for the address it lies at, with its
// base on its section alignment: it runs in place, wherever the volume's base puts it.
TEST_F(FirmwareVolumeTest, PeiModulesAreTeImagesRebasedToWhereTheyLie) {
  auto pe = ParsePeImage(image32_);
  ASSERT_TRUE(pe.ok());
  for (uint64_t base : {uint64_t{0xFF800000}, uint64_t{0xFFF00000}, uint64_t{0x00800000}}) {
    SCOPED_TRACE(base);
    auto packed = PackVolume(inputs_, base);
    ASSERT_TRUE(packed.ok()) << packed.error();
    auto parsed = ParseVolume(*packed, "test.fv");
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    for (const File& f : parsed->files) {
      if (f.type != kFileTypePeim) continue;
      SCOPED_TRACE(f.name);
      EXPECT_EQ(f.Find(kSectionPe32), nullptr);
      const Section* section = f.Find(kSectionTe);
      ASSERT_NE(section, nullptr);
      auto te = ParseTeImage(section->data);
      ASSERT_TRUE(te.ok()) << te.error();
      EXPECT_EQ(te->HeaderAddress(), base + section->offset);
      EXPECT_EQ(te->imageBase % pe->sectionAlignment, 0u);
      // The same bytes as the PE image converted and rebased there by hand.
      auto expected = ConvertToTe(image32_);
      ASSERT_TRUE(expected.ok());
      ASSERT_TRUE(RebaseTeImage(*expected, base + section->offset, 0).ok());
      EXPECT_EQ(section->data, *expected);
    }
  }
  for (uint64_t bad : {uint64_t{0xFF800100}, uint64_t{0x100000000}}) {
    auto packed = PackVolume(inputs_, bad);
    EXPECT_FALSE(packed.ok()) << std::hex << bad;
  }
  // Placed by its top: it ends there, its images rebased for where that puts them.
  auto ending = PackVolumeEndingAt(inputs_, 0xFFF00000);
  ASSERT_TRUE(ending.ok()) << ending.error();
  auto parsedEnding = ParseVolume(*ending, "test.fv");
  ASSERT_TRUE(parsedEnding.ok()) << parsedEnding.error();
  const Section* first = parsedEnding->files[0].Find(kSectionTe);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(ParseTeImage(first->data)->HeaderAddress(), 0xFFF00000 - ending->size() + first->offset);
  EXPECT_FALSE(PackVolumeEndingAt(inputs_, 0xFFF00800).ok()) << "a top off the block size";
  // An image that cannot run in place is named.
  auto withData = inputs_;
  withData[0].image = ReadAll(IMAGE_TEST_MODULE32);
  auto packed = PackVolumeEndingAt(withData);
  ASSERT_FALSE(packed.ok());
  EXPECT_THAT(packed.error(), StartsWith("FirstPei: cannot be stored as a TE image: "));
}

TEST_F(FirmwareVolumeTest, HeadersCarryTheFormatsFields) {
  const auto& v = volume_;
  EXPECT_EQ(Le(v, 0x28, 4), 0x4856465Fu) << "signature _FVH";
  Guid fs;
  std::copy_n(v.begin() + 16, 16, fs.bytes.begin());
  EXPECT_EQ(fs.ToString(), "8C8CE578-8A3D-4F1C-9935-896185C32DD3");
  uint32_t length = Le(v, 32, 4);
  EXPECT_EQ(length, v.size());
  EXPECT_EQ(length % kBlockSize, 0u);
  EXPECT_EQ(Le(v, 56, 4) * Le(v, 60, 4), length) << "block map";
  EXPECT_EQ(Le(v, 64, 4) | Le(v, 68, 4), 0u) << "block map terminator";
  uint16_t sum = 0;
  for (size_t i = 0; i < Le(v, 48, 2); i += 2) sum = static_cast<uint16_t>(sum + Le(v, i, 2));
  EXPECT_EQ(sum, 0) << "volume header checksum";
  EXPECT_NE(Le(v, 44, 4) & 0x800, 0u) << "erase polarity 1";
  for (const File& f : parsed_.files) {
    SCOPED_TRACE(f.name);
    uint8_t header = 0, data = 0;
    for (size_t i = f.offset; i < f.offset + 24; ++i) header = static_cast<uint8_t>(header + v[i]);
    header = static_cast<uint8_t>(header - v[f.offset + 17] - v[f.offset + 23]);
    for (size_t i = f.offset + 24; i < f.offset + f.size; ++i) data = static_cast<uint8_t>(data + v[i]);
    EXPECT_EQ(header, 0) << "header checksum";
    EXPECT_EQ(static_cast<uint8_t>(data + v[f.offset + 17]), 0) << "data checksum";
    EXPECT_EQ(v[f.offset + 23], 0xF8) << "state: header and data valid, bits cleared from erased ones";
    uint32_t align =
        std::array<uint32_t, 8>{1, 16, 128, 512, 1024, 4096, 32768, 65536}[(v[f.offset + 19] >> 3) & 7];
    EXPECT_EQ((f.offset + 24) % align, 0u) << "data alignment " << align;
  }
  // Between the files lies erased flash: the gaps to the next 8 bytes, and pad files, whose
  // bodies are erased.
  for (size_t i = 1; i < parsed_.files.size(); ++i) {
    size_t at = parsed_.files[i - 1].offset + parsed_.files[i - 1].size;
    const size_t to = parsed_.files[i].offset;
    while (at < to) {
      if (at % 8 == 0 && v[at + 18] == kFileTypePad) {
        size_t padEnd = at + Le(v, at + 20, 3);
        for (size_t j = at + 24; j < padEnd; ++j) ASSERT_EQ(v[j], 0xFF) << "pad file body, offset " << j;
        at = padEnd;
      } else {
        ASSERT_EQ(v[at], 0xFF) << "offset " << at;
        ++at;
      }
    }
  }
}

TEST_F(FirmwareVolumeTest, MalformedVolumesAreRefusedNamingFileAndFault) {
  const File& first = parsed_.files[0];
  const File& second = parsed_.files[1];
  const File& last = parsed_.files.back();
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> spoil;
    std::string message;
  };
  const Case cases[] = {
      {"bad volume header checksum", [](auto& v) { v[50] ^= 1; }, "volume header checksum is wrong"},
      {"no signature", [](auto& v) { v[0x28] = 'x'; }, "no volume signature"},
      {"truncated volume", [](auto& v) { v.resize(v.size() / 2); }, "the volume is truncated"},
      {"bad file header checksum", [&](auto& v) { v[second.offset + 18] ^= 0x01; },
       "file " + second.guid.ToString() + ": the header checksum is wrong"},
      {"bad data checksum", [&](auto& v) { v[second.offset + 40] ^= 0x10; },
       "file " + second.guid.ToString() + ": the data checksum is wrong"},
      {"truncated file",
       [&](auto& v) {
         PutLe(v, last.offset + 20, 3, static_cast<uint32_t>(v.size() - last.offset + 8));
         Reseal(v, last.offset);
       },
       "file " + last.guid.ToString() + ": the file is truncated"},
      {"file overlapping the next",
       [&](auto& v) {
         PutLe(v, first.offset + 20, 3, second.offset - first.offset + 32);
         Reseal(v, first.offset);
       },
       "file " + first.guid.ToString() + " overlaps the file " + second.guid.ToString()},
      {"data in free space",
       [&](auto& v) {
         std::fill(v.begin() + last.offset, v.end(), 0xFF);  // the top file erased: free space to the end
         v[v.size() - 3] = 0x12;
       },
       "data in the free space"},
      {"partly written file",
       [&](auto& v) {
         v[second.offset + 23] = 0xFC;  // header constructed, never marked valid
       },
       "not completely written"},
      {"dependency without END",
       [&](auto& v) {
         const Section* d = second.Find(kSectionPeiDepex);
         v[d->offset + d->data.size() - 1] = depex::kTrue;
         Reseal(v, second.offset);
       },
       "bad dependency section"},
      {"DXE opcode in a PEI dependency",
       [&](auto& v) {
         const Section* d = first.Find(kSectionPeiDepex);
         v[d->offset] = depex::kSor;
         Reseal(v, first.offset);
       },
       "which PEI does not have"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> v = volume_;
    c.spoil(v);
    auto parsed = ParseVolume(v, "test.fv");
    ASSERT_FALSE(parsed.ok()) << c.what;
    EXPECT_THAT(parsed.error(), StartsWith("test.fv: ")) << c.what;
    EXPECT_THAT(parsed.error(), HasSubstr(c.message)) << c.what;
  }
}

TEST_F(FirmwareVolumeTest, DeletedFilesAreSkipped) {
  std::vector<uint8_t> v = volume_;
  v[parsed_.files[1].offset + 23] = 0xE8;  // the deleted bit cleared too
  auto parsed = ParseVolume(v, "test.fv");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  ASSERT_EQ(parsed->files.size(), 3u);
  EXPECT_EQ(parsed->files[0].name, "FirstPei");
  EXPECT_EQ(parsed->files[1].name, "SomeDxe");
}

TEST_F(FirmwareVolumeTest, PackingRefusesDuplicateGuidsAndNonImages) {
  auto twice = inputs_;
  twice[2].guid = twice[0].guid;
  auto packed = PackVolumeEndingAt(twice);
  ASSERT_FALSE(packed.ok());
  EXPECT_THAT(packed.error(), HasSubstr("SomeDxe: file GUID " + twice[0].guid.ToString() + " is used twice"));

  auto junk = inputs_;
  junk[1].image = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  packed = PackVolumeEndingAt(junk);
  ASSERT_FALSE(packed.ok());
  EXPECT_THAT(packed.error(), StartsWith("SecondPei: "));
}

TEST_F(FirmwareVolumeTest, ListingShowsEveryFile) {
  std::string list = ListVolume(parsed_);
  for (const FileInput& in : inputs_) {
    EXPECT_THAT(list, HasSubstr(in.name)) << list;
    EXPECT_THAT(list, HasSubstr(in.guid.ToString())) << list;
  }
  EXPECT_THAT(list, HasSubstr("PUSH gEcRegisterPpiGuid")) << list;
  auto report = VolumeReport(parsed_);
  EXPECT_EQ(report["volume_size"], volume_.size());
  ASSERT_EQ(report["files"].size(), 4u);
  EXPECT_EQ(report["files"][0]["image_size"], parsed_.files[0].Find(kSectionTe)->data.size());
  EXPECT_EQ(report["files"][2]["image_size"], image64_.size());
}

}  // namespace
}  // namespace corvanix::fv
