#include "Image/TeImage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

namespace corvanix {
namespace {

using ::testing::HasSubstr;

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint64_t Le(const std::vector<uint8_t>& b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | b[at + i];
  return v;
}
void PutLe(std::vector<uint8_t>& b, size_t at, int bytes, uint64_t v) {
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

class TeImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pe_ = ReadAll(IMAGE_TEST_PEIM32);
    auto parsed = ParsePeImage(pe_);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    image_ = *parsed;
    ASSERT_FALSE(image_.relocations.empty()) << "the test image must need rebasing";
    auto te = ConvertToTe(pe_);
    ASSERT_TRUE(te.ok()) << te.error();
    te_ = *te;
    stripped_ = Le(pe_, Le(pe_, 0x3C, 4) + 4 + 16, 2) + Le(pe_, 0x3C, 4) + 24;
  }

  std::vector<uint8_t> pe_, te_;
  PeImage image_;
  uint64_t stripped_ = 0;
};

TEST_F(TeImageTest, HeaderReplacesThePeHeadersAndKeepsEveryRva) {
  EXPECT_EQ(Le(te_, 0, 2), 0x5A56u) << "signature VZ";
  EXPECT_EQ(Le(te_, 2, 2), kPeMachineI386);
  EXPECT_EQ(te_[4], image_.sections.size());
  EXPECT_EQ(te_[5], image_.subsystem);
  EXPECT_EQ(Le(te_, 6, 2), stripped_);
  EXPECT_EQ(Le(te_, 8, 4), image_.entryRva);
  EXPECT_EQ(Le(te_, 16, 8), image_.preferredBase);
  EXPECT_EQ(te_.size(), pe_.size() - stripped_ + kTeHeaderSize);
  // Everything after the stripped headers is the PE file's, byte for byte.
  EXPECT_TRUE(std::equal(te_.begin() + kTeHeaderSize, te_.end(), pe_.begin() + stripped_));

  auto parsed = ParseTeImage(te_);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->HeaderAddress(), image_.preferredBase + stripped_ - kTeHeaderSize);
  ASSERT_EQ(parsed->relocations.size(), image_.relocations.size());
  for (size_t i = 0; i < image_.relocations.size(); ++i) EXPECT_EQ(parsed->relocations[i].rva, image_.relocations[i].rva);
}

TEST_F(TeImageTest, RebasedImageIsThePeImageLoadedThere) {
  // Placed at its header address, the rebased TE image must hold exactly what the PE loader lays
  // out for the same base: that is what lets it run in place.
  for (uint64_t base : {uint64_t{0xFF800000}, uint64_t{0xFFF01000}, uint64_t{0x00400000}}) {
    SCOPED_TRACE(base);
    std::vector<uint8_t> memory(image_.sizeOfImage);
    ASSERT_TRUE(LoadPeImage(image_, pe_, base, memory).ok());
    std::vector<uint8_t> te = te_;
    auto rebased = RebaseTeImage(te, base + stripped_ - kTeHeaderSize, image_.sectionAlignment);
    ASSERT_TRUE(rebased.ok()) << rebased.error();
    EXPECT_EQ(Le(te, 16, 8), base) << "ImageBase";
    // The section table and every section's bytes (the file's padding past a section's end is
    // the linker's fill, which the PE loader leaves as zeros: nothing runs or reads there).
    auto same = [&](uint64_t from, uint64_t to) {
      for (uint64_t rva = from; rva < to; ++rva)
        ASSERT_EQ(te[rva - stripped_ + kTeHeaderSize], memory[rva]) << "at RVA " << std::hex << rva;
    };
    same(stripped_, stripped_ + 40 * image_.sections.size());
    for (const PeSection& sec : image_.sections) same(sec.virtualAddress, sec.virtualAddress + sec.virtualSize);
    // Back to where it was linked for: the relocations undo exactly.
    ASSERT_TRUE(RebaseTeImage(te, image_.preferredBase + stripped_ - kTeHeaderSize, 0).ok());
    EXPECT_EQ(te, te_);
  }
}

TEST_F(TeImageTest, MalformedOrMisplacedImagesAreRefused) {
  const uint64_t relocRva = Le(te_, 24, 4);
  const uint64_t relocAt = relocRva - stripped_ + kTeHeaderSize;
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> spoil;
    std::string message;
  };
  const Case cases[] = {
      {"signature", [](auto& t) { t[0] = 'M'; }, "is not 'VZ'"},
      {"too short", [](auto& t) { t.resize(20); }, "shorter than the 40-byte header"},
      {"section table cut", [](auto& t) { t.resize(kTeHeaderSize + 50); }, "runs past the end of the file"},
      {"section cut", [](auto& t) { t.resize(t.size() - 40); }, "runs past the end of the"},
      {"entry outside code", [&](auto& t) { PutLe(t, 8, 4, relocRva); }, "not inside an executable section"},
      {"section off its place",
       [](auto& t) { PutLe(t, kTeHeaderSize + 20, 4, Le(t, kTeHeaderSize + 20, 4) + 32); },
       "is not laid out to run in place"},
      {"relocation block size", [&](auto& t) { PutLe(t, relocAt + 4, 4, 6); }, "is malformed"},
      {"relocation target", [&](auto& t) { PutLe(t, relocAt, 4, 0x100000); }, "is not inside a section"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bad = te_;
    c.spoil(bad);
    auto parsed = ParseTeImage(bad);
    ASSERT_FALSE(parsed.ok());
    EXPECT_THAT(parsed.error(), HasSubstr(c.message));
    EXPECT_FALSE(RebaseTeImage(bad, 0xFF800000, 0).ok());
  }

  std::vector<uint8_t> te = te_;
  auto offAlignment = RebaseTeImage(te, 0xFF800000 + 8 + stripped_ - kTeHeaderSize, 32);
  ASSERT_FALSE(offAlignment.ok());
  EXPECT_THAT(offAlignment.error(), HasSubstr("is not on the image's 32-byte section alignment"));
  auto above4GiB = RebaseTeImage(te, 0xFFFFFF00, 0);
  ASSERT_FALSE(above4GiB.ok());
  EXPECT_THAT(above4GiB.error(), HasSubstr("would not lie below 4 GiB"));
}

TEST(TeConversionTest, ImagesThatCannotRunInPlaceAreRefused) {
  // The x64 test module keeps a writable global with no file data, and its relocation section
  // lies in the file below its RVA.
  auto te = ConvertToTe(ReadAll(IMAGE_TEST_MODULE64));
  ASSERT_FALSE(te.ok());
  EXPECT_THAT(te.error(), ::testing::AnyOf(HasSubstr("bytes with no file data"), HasSubstr("cannot run in place")));
  auto notPe = ConvertToTe(std::vector<uint8_t>(200, 0));
  ASSERT_FALSE(notPe.ok());
  EXPECT_THAT(notPe.error(), HasSubstr("DOS header"));
}

}  // namespace
}  // namespace corvanix
