// The size report of the real images: its figures add up, no code is writable, and every image
// is within its budget over the floor or says why not.
#include "Image/ImageSize.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "Image/PeImage.h"

namespace corvanix {
namespace {

// A file that cannot be opened yields an empty vector, which the parser refuses as too short, so
// the test fails instead of skipping it.
std::vector<uint8_t> Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct BuiltImage {
  std::string name;
  std::vector<uint8_t> bytes;
};

// Every image the build made.
std::vector<BuiltImage> BuiltImages() {
  std::vector<BuiltImage> images;
  for (const auto& entry : std::filesystem::directory_iterator(CORVANIX_FW_DIR))
    if (entry.path().extension() == ".efi")
      images.push_back({entry.path().filename().string(), Slurp(entry.path())});
  return images;
}

TEST(ImageSize, EveryImageAddsUpAndStaysNearItsFloor) {
  const std::vector<BuiltImage> images = BuiltImages();
  ASSERT_FALSE(images.empty()) << "no images in " << CORVANIX_FW_DIR;
  for (const auto& [name, bytes] : images) {
    auto size = MeasureImage(name, bytes);
    ASSERT_TRUE(size.ok()) << size.error();
    EXPECT_EQ(size->fileSize, bytes.size()) << name;
    uint64_t floor = 0;
    for (const SectionBytes& s : size->sections) {
      floor += s.neededBytes;
      EXPECT_LE(s.neededBytes, s.fileBytes) << name << " " << s.name;
      EXPECT_FALSE((s.characteristics & kPeScnMemExecute) && (s.characteristics & kPeScnMemWrite))
          << name << ": section " << s.name << " is writable code";
    }
    EXPECT_EQ(size->floor, floor) << name;
    EXPECT_EQ(size->floor + size->excess, size->fileSize) << name;
    EXPECT_GE(size->excess, size->headerBytes) << name << ": the headers are never part of the floor";
    EXPECT_LE(size->headerNeeded, size->headerBytes) << name;
    EXPECT_EQ(size->over, size->excess > kImageExcessBudget) << name;
    EXPECT_EQ(size->over, !size->why.empty()) << name;
    auto json = ImageSizeJson(*size);
    EXPECT_EQ(json["excess"], size->excess) << name;
    EXPECT_EQ(json["sections"].size(), size->sections.size()) << name;
  }
}

// The link writes no time stamp, so a rebuild from the same sources gives the same bytes and the
// same volume (and the digests beside the images stay comparable across builds).
TEST(ImageSize, EveryImageCarriesNoLinkTime) {
  const std::vector<BuiltImage> images = BuiltImages();
  ASSERT_FALSE(images.empty()) << "no images in " << CORVANIX_FW_DIR;
  for (const auto& [name, bytes] : images) {
    ASSERT_GE(bytes.size(), 0x40u) << name;
    ASSERT_TRUE(bytes[0] == 'M' && bytes[1] == 'Z') << name;
    const uint32_t pe = bytes[0x3C] | bytes[0x3D] << 8 | bytes[0x3E] << 16 | uint32_t{bytes[0x3F]} << 24;
    ASSERT_LE(uint64_t{pe} + 12, bytes.size()) << name;
    ASSERT_EQ(std::string(bytes.begin() + pe, bytes.begin() + pe + 4), std::string("PE\0\0", 4)) << name;
    const uint32_t stamp =
        bytes[pe + 8] | bytes[pe + 9] << 8 | bytes[pe + 10] << 16 | uint32_t{bytes[pe + 11]} << 24;
    EXPECT_EQ(stamp, 0u) << name << ": the COFF header carries a link time";
  }
}

TEST(ImageSize, RefusesWhatIsNoImage) {
  // 64 bytes are just enough to pass the DOS header length check, so the refusal comes from the
  // magic: 0x4D4D instead of 0x5A4D.
  const std::vector<uint8_t> junk(64, 0x4D);
  auto size = MeasureImage("junk.efi", junk);
  ASSERT_FALSE(size.ok());
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(size.error().rfind("junk.efi: ", 0), 0u) << size.error();
}

}  // namespace
}  // namespace corvanix
