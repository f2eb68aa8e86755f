// Compacted headers: the image must load to the same bytes, at the same RVAs, with the same
// relocations and entry point, and be smaller by exactly the header bytes it no longer carries.
#include "PeCompact.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Image/PeImage.h"

namespace corvanix {
namespace {

std::vector<uint8_t> Slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> Load(const std::vector<uint8_t>& file, uint64_t base) {
  auto image = ParsePeImage(file);
  EXPECT_TRUE(image.ok()) << image.error();
  std::vector<uint8_t> memory(image->sizeOfImage);
  auto loaded = LoadPeImage(*image, file, base, memory);
  EXPECT_TRUE(loaded.ok()) << loaded.error();
  return memory;
}

class PeCompactTest : public ::testing::TestWithParam<const char*> {};

TEST_P(PeCompactTest, LoadsToTheSameBytesWithSmallerHeaders) {
  const std::vector<uint8_t> linked = Slurp(GetParam());
  ASSERT_FALSE(linked.empty()) << GetParam();
  auto compact = CompactPeHeaders(linked);
  ASSERT_TRUE(compact.ok()) << compact.error();
  auto before = ParsePeImage(linked);
  auto after = ParsePeImage(*compact);
  ASSERT_TRUE(before.ok() && after.ok());

  // Same image in memory: RVAs, sizes, entry, relocations, and every byte past the headers, also
  // when loaded away from its preferred base (the relocations patch the same places).
  EXPECT_EQ(after->sizeOfImage, before->sizeOfImage);
  EXPECT_EQ(after->entryRva, before->entryRva);
  ASSERT_EQ(after->sections.size(), before->sections.size());
  for (size_t i = 0; i < after->sections.size(); ++i) {
    EXPECT_EQ(after->sections[i].virtualAddress, before->sections[i].virtualAddress) << i;
    EXPECT_EQ(after->sections[i].rawSize, before->sections[i].rawSize) << i;
    EXPECT_EQ(after->sections[i].rawOffset % after->fileAlignment, 0u) << i;
  }
  ASSERT_EQ(after->relocations.size(), before->relocations.size());
  const uint64_t base = 0x10000000;
  std::vector<uint8_t> a = Load(linked, base), b = Load(*compact, base);
  const uint32_t firstRva = before->sections.front().virtualAddress;
  EXPECT_TRUE(std::equal(a.begin() + firstRva, a.end(), b.begin() + firstRva)) << "loaded sections differ";

  // Headers: a DOS header alone, then the PE headers with the used directories, rounded to the
  // file alignment; the section data follows at once.
  const uint32_t optSize = uint32_t{(*compact)[0x40 + 4 + 16]} | uint32_t{(*compact)[0x40 + 4 + 17]} << 8;
  const uint32_t needed = 0x40 + 4 + 20 + optSize + 40 * static_cast<uint32_t>(after->sections.size());
  EXPECT_EQ(after->sizeOfHeaders,
            (needed + after->fileAlignment - 1) / after->fileAlignment * after->fileAlignment);
  EXPECT_LT(after->sizeOfHeaders, before->sizeOfHeaders);
  EXPECT_EQ(linked.size() - compact->size(), before->sizeOfHeaders - after->sizeOfHeaders);

  // Compacting again changes nothing.
  auto again = CompactPeHeaders(*compact);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, *compact);
}

INSTANTIATE_TEST_SUITE_P(Images, PeCompactTest, ::testing::Values(IMAGE_TEST_MODULE32, IMAGE_TEST_MODULE64),
                         [](const auto& info) { return info.index == 0 ? "Pe32" : "Pe32Plus"; });

TEST(PeCompact, RefusesWhatItCannotMoveSafely) {
  std::vector<uint8_t> trailing = Slurp(IMAGE_TEST_MODULE64);
  trailing.push_back(0xCC);
  auto t = CompactPeHeaders(trailing);
  ASSERT_FALSE(t.ok());
  EXPECT_NE(t.error().find("1 bytes follow the last section"), std::string::npos) << t.error();

  std::vector<uint8_t> notPe(256, 0);
  EXPECT_FALSE(CompactPeHeaders(notPe).ok());
}

}  // namespace
}  // namespace corvanix
