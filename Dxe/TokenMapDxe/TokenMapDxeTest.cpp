// TokenMapDxe on the simulated board: the record it installs, the block behind it read the way
// an outside reader reads it (through the published pointers only), and its entry status.
#include <gtest/gtest.h>

#include <Protocol/TokenMap.h>
#include <TokenMapData.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "Core/Depex.h"
#include "Core/EfiGuid.h"
#include "Engine/DxeFixture.h"

namespace corvanix {
namespace {

constexpr char kDriver[] = "TokenMapDxe";

uint16_t Le16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b.at(at) | b.at(at + 1) << 8);
}
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(Le16(b, at) | static_cast<uint32_t>(Le16(b, at + 2)) << 16);
}

// The published map as a reader outside the package sees it: the eleven pointers of the record
// and the bytes they lead to. Every table is found through its own pointer.
class PublishedMap {
 public:
  PublishedMap(Machine& m, Addr record) : m_(m) {
    for (size_t i = 0; i < 11; ++i) pointers_[i] = m.Read64(record + 8 * i);
    block_ = m.ReadVector(pointers_[0], TOKEN_MAP_BLOCK_SIZE);
  }
  enum Member {
    kHeader,
    kVariables,
    kLocations,
    kTokenSpaces,
    kTokens,
    kImages,
    kGuids,
    kIndex,
    kNames,
    kData,
    kKeyMap
  };
  Addr Pointer(Member k) const { return pointers_[k]; }
  uint64_t OffsetOf(Member k) const { return pointers_[k] - pointers_[kHeader]; }
  const std::vector<uint8_t>& block() const { return block_; }
  uint16_t Count(size_t field) const { return Le16(block_, field); }

  struct Location {
    uint16_t row;
    uint32_t token;
    uint16_t guidIndex, offset;
    uint32_t size;
  };
  Location LocationRow(uint16_t row) const {
    size_t at = OffsetOf(kLocations) + row * sizeof(TOKEN_LOCATION);
    return {row, Le32(block_, at), Le16(block_, at + 4), Le16(block_, at + 6), Le32(block_, at + 8)};
  }
  // The token's rows, walked through LocationIndex.
  std::vector<Location> Locations(uint32_t token) const {
    std::vector<Location> rows;
    for (uint16_t i = 0; i < Count(offsetof(TOKEN_MAP_HEADER, LocationCount)); ++i) {
      Location l = LocationRow(Le16(block_, OffsetOf(kIndex) + 2 * i));
      if (l.token == token) rows.push_back(l);
    }
    return rows;
  }
  // Attributes and size of the token's Tokens row; nothing when it has none.
  std::optional<std::pair<uint16_t, uint16_t>> Token(uint32_t token) const {
    for (uint16_t i = 0; i < Count(offsetof(TOKEN_MAP_HEADER, TokenCount)); ++i) {
      size_t at = OffsetOf(kTokens) + i * sizeof(TOKEN_ENTRY);
      if (Le32(block_, at) == token) return std::make_pair(Le16(block_, at + 4), Le16(block_, at + 6));
    }
    return std::nullopt;
  }
  std::u16string Name(uint16_t offset) const {
    std::u16string s;
    for (size_t at = OffsetOf(kNames) + 2 * offset; Le16(block_, at) != 0; at += 2)
      s += static_cast<char16_t>(Le16(block_, at));
    return s;
  }
  // The bytes of the variable image whose Images row names `nameOffset`.
  std::vector<uint8_t> Image(uint16_t nameOffset, uint16_t* imageOffset = nullptr) const {
    for (uint16_t i = 0; i < Count(offsetof(TOKEN_MAP_HEADER, ImageCount)); ++i) {
      size_t at = OffsetOf(kImages) + i * sizeof(VARIABLE_IMAGE_ENTRY);
      if (Le16(block_, at) != nameOffset) continue;
      uint16_t offset = Le16(block_, at + 4), size = Le16(block_, at + 6);
      if (imageOffset) *imageOffset = offset;
      auto first = block_.begin() + static_cast<long>(OffsetOf(kData) + offset);
      return std::vector<uint8_t>(first, first + size);
    }
    return {};
  }
  std::vector<std::pair<uint16_t, uint16_t>> KeyPairs() const {
    std::vector<std::pair<uint16_t, uint16_t>> pairs;
    for (Addr at = pointers_[kKeyMap];; at += 4) {
      uint16_t key = m_.Read16(at), value = m_.Read16(at + 2);
      if (key == 0 && value == 0) return pairs;
      pairs.push_back({key, value});
      if (pairs.size() > 1000) return pairs;  // no end: the test below fails on the count
    }
  }

 private:
  Machine& m_;
  Addr pointers_[11] = {};
  std::vector<uint8_t> block_;
};

class TokenMapDxeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    report_ = f_.Boot({kDriver});
    ASSERT_FALSE(report_.stop.has_value()) << report_.stop->reason;
    ASSERT_EQ(report_.runs.size(), 1u);
    ASSERT_EQ(report_.runs[0].status, status::kSuccess) << "entry status";
    record_ = f_.core().LocateProtocol(ToGuid(gTokenMapProtocolGuid));
    ASSERT_NE(record_, 0u) << "TOKEN_MAP_PROTOCOL not installed";
    map_ = std::make_unique<PublishedMap>(f_.machine(), record_);
  }
  DxeFixture f_;
  DispatchReport report_;
  Addr record_ = 0;
  std::unique_ptr<PublishedMap> map_;
};

TEST_F(TokenMapDxeTest, TheHeaderHoldsThePublishedCounts) {
  const uint16_t want[8] = {1, 136, 1, 118, 2, 9, 171, 0x0D40};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(map_->Count(2 * i), want[i]) << "header field at offset " << 2 * i;
  EXPECT_EQ(f_.machine().ModuleAt(map_->Pointer(PublishedMap::kHeader)), kDriver)
      << "the block lies in the image";
}

TEST_F(TokenMapDxeTest, EachTablePointerIsTheBlockOffsetOfItsTable) {
  using P = PublishedMap;
  const struct {
    P::Member member;
    uint64_t offset;
  } cases[] = {{P::kVariables, 0x0010}, {P::kLocations, 0x0020}, {P::kTokenSpaces, 0x0680},
               {P::kTokens, 0x0688},    {P::kImages, 0x0A38},    {P::kGuids, 0x0A48},
               {P::kIndex, 0x0AD8},     {P::kNames, 0x0BE8},     {P::kData, 0x0D3E}};
  for (const auto& c : cases) EXPECT_EQ(map_->OffsetOf(c.member), c.offset) << "member " << c.member + 1;
  const std::vector<uint8_t> first(map_->block().begin() + 0x0D3E, map_->block().begin() + 0x0D42);
  EXPECT_EQ(first, (std::vector<uint8_t>{0x00, 0x20, 0x01, 0x37})) << "first ImageData bytes";
  // The block is the one built from the map's rows, byte for byte.
  EXPECT_EQ(map_->block(),
            std::vector<uint8_t>(kTokenMapBlock.Bytes, kTokenMapBlock.Bytes + TOKEN_MAP_BLOCK_SIZE));
  // The key map is apart from the block, on a 4-byte boundary.
  Addr keys = map_->Pointer(P::kKeyMap);
  EXPECT_EQ(keys % 4, 0u) << "KeyMap alignment";
  Addr block = map_->Pointer(P::kHeader);
  EXPECT_TRUE(keys + 240 <= block || keys >= block + TOKEN_MAP_BLOCK_SIZE) << "KeyMap overlaps the block";
}

TEST_F(TokenMapDxeTest, TheTokensOfThePackageLiveInSetup) {
  const std::vector<uint8_t> setup = map_->Image(90);
  ASSERT_EQ(setup.size(), 0x0CD4u) << "\"Setup\" image";
  EXPECT_EQ(map_->Name(90), u"Setup");
  struct Case {
    uint32_t token;
    uint16_t row, offset;
    uint8_t imageByte;
    uint16_t attributes;
  };
  const Case cases[] = {
      {1144, 37, 0x033B, 0x00, 0x0000}, {1042, 5, 0x0030, 0x02, 0x000C}, {1631, 128, 0x0B74, 0x00, 0x0000}};
  for (const Case& c : cases) {
    SCOPED_TRACE("token " + std::to_string(c.token));
    auto rows = map_->Locations(c.token);
    ASSERT_EQ(rows.size(), 1u) << "locations";
    EXPECT_EQ(rows[0].row, c.row);
    EXPECT_EQ(rows[0].guidIndex, 6) << "token space";
    EXPECT_EQ(rows[0].offset, c.offset);
    EXPECT_EQ(rows[0].size, 1u);
    EXPECT_EQ(setup.at(c.offset), c.imageByte) << "\"Setup\" byte";
    auto token = map_->Token(c.token);
    ASSERT_TRUE(token.has_value()) << "Tokens row";
    EXPECT_EQ(token->first, c.attributes) << "attributes";
    EXPECT_EQ(token->second, 1) << "size";
  }
  // Variables row: "Setup", vendor GUID 1, 0x0CD4 bytes, all 136 rows from row 0.
  const auto& b = map_->block();
  EXPECT_EQ(Le16(b, 0x10), 90);
  EXPECT_EQ(Le16(b, 0x12), 1);
  EXPECT_EQ(Le32(b, 0x14), 0x0CD4u);
  EXPECT_EQ(Le32(b, 0x18), 136u);
  EXPECT_EQ(Le32(b, 0x1C), 0u);
  // The vendor GUID and the token space in the pool.
  auto pooled = [&](size_t index) {
    Guid g;
    std::copy(b.begin() + 0x0A48 + 16 * index, b.begin() + 0x0A48 + 16 * (index + 1), g.bytes.begin());
    return g.ToString();
  };
  EXPECT_EQ(pooled(1), "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9") << "vendor GUID of \"Setup\"";
  EXPECT_EQ(pooled(6), "417ACEE0-6FA9-4A82-99D7-F9B1DD271E48") << "token space";
  EXPECT_EQ(pooled(2), "8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
}

TEST_F(TokenMapDxeTest, TokensWithoutAPlace) {
  EXPECT_TRUE(map_->Locations(1113).empty()) << "1113 in Locations";
  EXPECT_FALSE(map_->Token(1113).has_value()) << "1113 in Tokens";
  for (uint32_t token : {1280u, 1281u}) EXPECT_FALSE(map_->Token(token).has_value()) << token;
  for (uint32_t token = 0x849A; token <= 0x849D; ++token) {
    EXPECT_TRUE(map_->Locations(token).empty()) << token;
    auto row = map_->Token(token);
    ASSERT_TRUE(row.has_value()) << token;
    EXPECT_EQ(row->first, 0x0002) << token;
  }
}

TEST_F(TokenMapDxeTest, LocationIndexWalksTheRowsByToken) {
  auto rows = map_->Locations(0x0630);
  const uint16_t want[] = {63, 53, 62, 61, 60, 59, 58, 57, 56, 52, 55, 54};
  ASSERT_EQ(rows.size(), 12u);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].row, want[i]) << "entry " << i;
    EXPECT_EQ(rows[i].size, 32u) << "row " << rows[i].row;
  }
  // The twelve stand together in the index.
  const auto& b = map_->block();
  size_t first = 0;
  while (Le16(b, 0x0AD8 + 2 * first) != 63) ++first;
  for (size_t i = 0; i < 12; ++i)
    EXPECT_EQ(Le16(b, 0x0AD8 + 2 * (first + i)), want[i]) << "index entry " << first + i;
  const uint16_t head[] = {98, 103, 32, 5, 130, 135, 0}, tail[] = {22, 94, 97};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(Le16(b, 0x0AD8 + 2 * i), head[i]) << "index entry " << i;
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(Le16(b, 0x0AD8 + 2 * (133 + i)), tail[i]) << "index entry " << 133 + i;
}

TEST_F(TokenMapDxeTest, UsbSupportIsTheLastImage) {
  EXPECT_EQ(map_->Name(160), u"UsbSupport");
  uint16_t offset = 0;
  const std::vector<uint8_t> usb = map_->Image(160, &offset);
  EXPECT_EQ(offset, 0x0D23);
  // 29 bytes: nine, sixteen zeros, then 01 01 00 05.
  std::vector<uint8_t> full = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x14};
  full.insert(full.end(), 16, 0x00);
  full.insert(full.end(), {0x01, 0x01, 0x00, 0x05});
  EXPECT_EQ(usb, full);
  EXPECT_EQ(std::vector<uint8_t>(map_->block().end() - 29, map_->block().end()), full)
      << "last 29 bytes of ImageData";
}

TEST_F(TokenMapDxeTest, TheKeyMapEndsWithItsClosingPair) {
  auto pairs = map_->KeyPairs();
  ASSERT_EQ(pairs.size(), 59u);
  EXPECT_EQ(pairs.front(), (std::pair<uint16_t, uint16_t>{0x0321, 9}));
  EXPECT_EQ(pairs.back(), (std::pair<uint16_t, uint16_t>{0xD082, 8}));
}

TEST(TokenMapDxeEntry, ReturnsTheStatusOfTheInstallation) {
  DxeFixture f;
  ASSERT_TRUE(f.core().FailNext("InstallProtocolInterface", f.machine().Error(status::kOutOfResources)));
  DispatchReport r = f.Boot({kDriver});
  ASSERT_EQ(r.runs.size(), 1u);
  EXPECT_EQ(r.runs[0].status, f.machine().Error(status::kOutOfResources));
  EXPECT_EQ(f.core().LocateProtocol(ToGuid(gTokenMapProtocolGuid)), 0u);
}

}  // namespace
}  // namespace corvanix
