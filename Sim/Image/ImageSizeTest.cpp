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

TEST(ImageSize, EveryImageAddsUpAndStaysNearItsFloor) {
  // Counted so that a directory without images fails at the end instead of passing with nothing
  // checked.
  size_t images = 0;
  for (const auto& entry : std::filesystem::directory_iterator(CORVANIX_FW_DIR)) {
    if (entry.path().extension() != ".efi") continue;
    ++images;
    const std::string name = entry.path().filename().string();
    std::vector<uint8_t> bytes = Slurp(entry.path());
    auto size = MeasureImage(name, bytes);
    // Must be an ASSERT, since the lines below dereference the result; the first refused image
    // therefore ends the whole test.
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
    // Holds as long as no section's raw data overlaps the headers or another section's data, which
    // the parser itself does not check.
    EXPECT_GE(size->excess, size->headerBytes) << name << ": the headers are never part of the floor";
    EXPECT_LE(size->headerNeeded, size->headerBytes) << name;
    EXPECT_EQ(size->over, size->excess > kImageExcessBudget) << name;
    EXPECT_EQ(size->over, !size->why.empty()) << name;
    auto json = ImageSizeJson(*size);
    EXPECT_EQ(json["excess"], size->excess) << name;
    EXPECT_EQ(json["sections"].size(), size->sections.size()) << name;
  }
  EXPECT_GT(images, 0u) << "no images in " << CORVANIX_FW_DIR;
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
