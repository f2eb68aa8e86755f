// TokenMapDxe on the simulated board: the record it installs, the block behind it read the way
// an outside reader reads it (through the published pointers only), and its entry status.
#include <gtest/gtest.h>

#include <Protocol/TokenMap.h>

#include <algorithm>
#include <array>
#include <map>
#include <cstring>
#include <string>
#include <vector>

#include "Core/Depex.h"
#include "Core/EfiGuid.h"
#include "Core/Text.h"
#include "Engine/DxeFixture.h"

namespace corvanix {
namespace {

constexpr char kDriver[] = "TokenMapDxe";
constexpr size_t kBlockSize = 6782;  // the header and the tables of members 2 to 10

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
    block_ = m.ReadVector(pointers_[0], kBlockSize);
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

// ---- the map as its readers are promised it ----
//
// Written out by hand from the map's documented contents, never from the driver's data: the
// tables row by row, the pools, the leading bytes of ImageData and the "UsbSupport" image. Of the
// "Setup" image only its telling bytes and counts are promised; they are checked on their own.

// Locations, in row order: token and offset in "Setup".
struct LocationRow {
  uint32_t token;
  uint16_t offset;
};
constexpr LocationRow kLocationRows[] = {
    {0x0420, 0x000}, {0x0C70, 0x01E}, {0x0473, 0x01F}, {0x0435, 0x020}, {0x0437, 0x022}, {0x0412, 0x030},
    {0x042A, 0x034}, {0x0A07, 0x035}, {0x045A, 0x109}, {0x0472, 0x1CB}, {0x048B, 0x23A}, {0x0481, 0x241},
    {0x04C0, 0x242}, {0x04C0, 0x243}, {0x04CE, 0x244}, {0x0458, 0x245}, {0x060C, 0x24A}, {0x064C, 0x24B},
    {0x064A, 0x24C}, {0x064B, 0x24D}, {0x0705, 0x24E}, {0x0706, 0x2E3}, {0x0E15, 0x2E4}, {0x060F, 0x324},
    {0x0441, 0x325}, {0x0C74, 0x326}, {0x0C76, 0x327}, {0x0C7C, 0x328}, {0x066B, 0x329}, {0x042F, 0x331},
    {0x0600, 0x332}, {0x0445, 0x333}, {0x0411, 0x335}, {0x0476, 0x337}, {0x0477, 0x338}, {0x0429, 0x339},
    {0x0601, 0x33A}, {0x0478, 0x33B}, {0x04E1, 0x342}, {0x04E2, 0x343}, {0x04E3, 0x344}, {0x04E4, 0x345},
    {0x04E5, 0x346}, {0x04E6, 0x347}, {0x04E7, 0x348}, {0x047C, 0x34B}, {0x0497, 0x34C}, {0x0497, 0x38C},
    {0x0497, 0x3CC}, {0x0496, 0x40C}, {0x0496, 0x44C}, {0x0496, 0x48C}, {0x0630, 0x4CC}, {0x0630, 0x50C},
    {0x0630, 0x54C}, {0x0630, 0x58C}, {0x0630, 0x5CC}, {0x0630, 0x60C}, {0x0630, 0x64C}, {0x0630, 0x68C},
    {0x0630, 0x6CC}, {0x0630, 0x70C}, {0x0630, 0x74C}, {0x0630, 0x78C}, {0x0631, 0x7CC}, {0x0631, 0x80C},
    {0x0631, 0x84C}, {0x0633, 0x94C}, {0x0633, 0x98C}, {0x0633, 0x9CC}, {0x0634, 0xA0C}, {0x0634, 0xA4C},
    {0x0634, 0xA8C}, {0x04CD, 0xACE}, {0x044B, 0xACF}, {0x0449, 0xAD1}, {0x0442, 0xAD2}, {0x04C2, 0xAD9},
    {0x0652, 0xAFB}, {0x0653, 0xAFC}, {0x0654, 0xAFD}, {0x0655, 0xAFE}, {0x0656, 0xAFF}, {0x0657, 0xB00},
    {0x0661, 0xB01}, {0x04C8, 0xB02}, {0x04CA, 0xB03}, {0x04CB, 0xB04}, {0x04CC, 0xB05}, {0x04C9, 0xB06},
    {0x0643, 0xB0A}, {0x0644, 0xB0B}, {0x044C, 0xB0C}, {0x044D, 0xB0D}, {0x2444, 0xB0F}, {0x0486, 0xB34},
    {0x0487, 0xB35}, {0x2635, 0xB38}, {0x0402, 0xB3A}, {0x0701, 0xB3B}, {0x060B, 0xB3E}, {0x0626, 0xB40},
    {0x060A, 0xB43}, {0x040A, 0xB45}, {0x045B, 0xB47}, {0x0430, 0xB49}, {0x0658, 0xB4A}, {0x0659, 0xB4B},
    {0x065A, 0xB4C}, {0x0638, 0xB51}, {0x0639, 0xB52}, {0x0640, 0xB53}, {0x061D, 0xB56}, {0x0468, 0xB57},
    {0x0469, 0xB58}, {0x046A, 0xB59}, {0x046B, 0xB5A}, {0x046C, 0xB5B}, {0x046D, 0xB5C}, {0x0460, 0xB5D},
    {0x0461, 0xB5E}, {0x0462, 0xB5F}, {0x0463, 0xB60}, {0x0464, 0xB61}, {0x0465, 0xB62}, {0x042E, 0xB69},
    {0x042C, 0xB6A}, {0x0647, 0xB6C}, {0x065F, 0xB74}, {0x048A, 0xB7B}, {0x041B, 0xBBC}, {0x044A, 0xBC2},
    {0x0436, 0xBCF}, {0x043D, 0xBD0}, {0x063F, 0xBD3}, {0x041C, 0xBDD},
};
// Tokens whose value is 32 bytes; every other is 1 byte.
constexpr uint32_t kWideTokens[] = {0x0496, 0x0497, 0x0630, 0x0631, 0x0633, 0x0634};

// Tokens rows by attribute word (the rows themselves stand in ascending token order).
struct AttributeList {
  uint16_t attributes;
  std::vector<uint32_t> tokens;
};
const AttributeList kAttributeLists[] = {
    {0x0000,
     {
         0x0411, 0x041B, 0x0429, 0x042A, 0x042C, 0x042E, 0x042F, 0x0435, 0x0441, 0x0442, 0x0445, 0x0449,
         0x044A, 0x044B, 0x044C, 0x0458, 0x045B, 0x0468, 0x0469, 0x046A, 0x046B, 0x046C, 0x046D, 0x0476,
         0x0477, 0x0478, 0x047C, 0x0481, 0x0486, 0x048A, 0x048B, 0x04C0, 0x04C2, 0x04C8, 0x04C9, 0x04CA,
         0x04CB, 0x04CC, 0x04CD, 0x04CE, 0x04E1, 0x04E2, 0x04E3, 0x04E4, 0x04E5, 0x04E6, 0x04E7, 0x0600,
         0x060A, 0x060B, 0x060C, 0x061D, 0x0638, 0x0639, 0x063F, 0x0640, 0x0643, 0x064A, 0x064B, 0x064C,
         0x0652, 0x0653, 0x065F, 0x066B, 0x0701, 0x0705, 0x0706, 0x0E15, 0x2444,
     }},
    {0x0002,
     {
         0x040A, 0x041C, 0x0420, 0x0430, 0x0436, 0x0437, 0x043D, 0x044D, 0x045A, 0x0460,
         0x0461, 0x0462, 0x0463, 0x0464, 0x0465, 0x0472, 0x0473, 0x0487, 0x0601, 0x060F,
         0x0626, 0x0644, 0x0647, 0x0658, 0x0659, 0x065A, 0x0661, 0x0A07, 0x0C70, 0x0C74,
         0x0C76, 0x0C7C, 0x2635, 0x849A, 0x849B, 0x849C, 0x849D,
     }},
    {0x0001,
     {
         0x0655,
         0x0657,
     }},
    {0x000B,
     {
         0x0654,
         0x0656,
     }},
    {0x000C,
     {
         0x0402,
         0x0412,
     }},
    {0x002F,
     {
         0x0496,
         0x0497,
         0x0630,
         0x0631,
         0x0633,
         0x0634,
     }},
};

// LocationIndex order of the rows of tokens that have several.
const std::map<uint32_t, std::vector<uint16_t>> kIndexOrder = {
    {0x0496, {51, 49, 50}}, {0x0497, {46, 48, 47}},
    {0x04C0, {13, 12}},     {0x0630, {63, 53, 62, 61, 60, 59, 58, 57, 56, 52, 55, 54}},
    {0x0631, {64, 65, 66}}, {0x0633, {68, 69, 67}},
    {0x0634, {71, 72, 70}},
};

const char* const kGuidPool[] = {
    "D1405D16-7AFC-4695-BB12-41459D3695A2", "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9",
    "8BE4DF61-93CA-11D2-AA0D-00E098032B8C", "E770BB69-BCB4-4D04-9E97-23FF9456FEAC",
    "7B77FB8B-1E0D-4D7E-953F-3980A261E076", "7B77FB8B-1E0D-4D7E-953F-3980A261E077",
    "417ACEE0-6FA9-4A82-99D7-F9B1DD271E48", "981CEAEE-931C-4A17-B9C8-66C7BCFD77E1",
    "B4909CF3-7B93-4751-9BD8-5BA8220B9BB2",
};

const char16_t* const kNamePool[] = {
    u"AmiTseMode",
    u"BootManager",
    u"BootOrder",
    u"IccAdvancedSetupDataVar",
    u"NetworkStackVar",
    u"SecureVarPresent",
    u"Setup",
    u"SetupAmtFeatures",
    u"SetupMode",
    u"SystemAccess",
    u"TdtAdvancedSetupDataVar",
    u"UsbSupport",
};

// ImageData before the "Setup" image: 46 bytes, then 33 zeros.
const std::vector<uint8_t> kLeadingImageBytes = {
    0x00, 0x20, 0x01, 0x37, 0x05, 0x64, 0x00, 0x03, 0x00, 0x84, 0x12, 0x04, 0x02, 0x03, 0x0A, 0x00,
    0x07, 0x08, 0x69, 0x47, 0x64, 0x4B, 0x5F, 0x0A, 0x14, 0x4F, 0x3F, 0x1F, 0x06, 0x16, 0x0F, 0x0C,
    0x80, 0x84, 0x1E, 0x00, 0x35, 0x05, 0x10, 0x09, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x1E,
};
constexpr size_t kLeadingZeros = 33;

// The "UsbSupport" image: nine bytes, sixteen zeros, then 01 01 00 05.
std::vector<uint8_t> UsbSupportImage() {
  std::vector<uint8_t> usb = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x14};
  usb.insert(usb.end(), 16, 0x00);
  usb.insert(usb.end(), {0x01, 0x01, 0x00, 0x05});
  return usb;
}

const std::vector<std::pair<uint16_t, uint16_t>> kKeyPairs = {
    {0x0321, 9},  {0x0322, 38}, {0x0323, 39}, {0x0326, 25}, {0x032A, 40}, {0x032B, 12}, {0x0334, 12},
    {0x0335, 12}, {0x0340, 26}, {0x0341, 26}, {0x0342, 26}, {0x0343, 26}, {0x0344, 46}, {0x0345, 47},
    {0x0346, 48}, {0x034F, 28}, {0x0352, 42}, {0x0353, 41}, {0x0360, 23}, {0x036D, 50}, {0x036E, 51},
    {0xD010, 33}, {0xD011, 34}, {0xD012, 35}, {0xD013, 36}, {0xD014, 37}, {0xD020, 10}, {0xD021, 11},
    {0xD040, 14}, {0xD041, 14}, {0xD042, 14}, {0xD044, 13}, {0xD045, 13}, {0xD046, 13}, {0xD047, 29},
    {0xD048, 29}, {0xD049, 29}, {0xD04A, 30}, {0xD04B, 30}, {0xD04C, 30}, {0xD04D, 31}, {0xD04E, 31},
    {0xD04F, 31}, {0xD050, 32}, {0xD051, 32}, {0xD052, 32}, {0xD053, 16}, {0xD054, 16}, {0xD055, 16},
    {0xD056, 27}, {0xD057, 27}, {0xD058, 27}, {0xD059, 17}, {0xD05A, 17}, {0xD05B, 17}, {0xD062, 21},
    {0xD065, 21}, {0xD068, 21}, {0xD082, 8},
};

constexpr uint16_t kSetupNameOffset = 90, kUsbNameOffset = 160;
constexpr uint16_t kVendorGuidIndex = 1, kTokenSpaceGuidIndex = 6;
constexpr uint32_t kSetupSize = 0x0CD4;

void Put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}

uint16_t TokenSize(uint32_t token) {
  return std::find(std::begin(kWideTokens), std::end(kWideTokens), token) != std::end(kWideTokens) ? 32 : 1;
}

// The block as described, with the free bytes of the "Setup" image taken from `setup`.
std::vector<uint8_t> DescribedBlock(const std::vector<uint8_t>& setup) {
  std::map<uint32_t, uint16_t> attributes;
  for (const AttributeList& list : kAttributeLists)
    for (uint32_t token : list.tokens) attributes[token] = list.attributes;
  std::vector<std::u16string> names(std::begin(kNamePool), std::end(kNamePool));
  size_t nameUnits = 0;
  for (const auto& n : names) nameUnits += n.size() + 1;

  std::vector<uint8_t> b;
  // Header: the counts.
  for (uint32_t count : {1u, 136u, 1u, 118u, 2u, 9u, 171u, 0x0D40u}) Put16(b, count);
  // Variables: "Setup", its vendor GUID, its size, all 136 locations from row 0.
  Put16(b, kSetupNameOffset);
  Put16(b, kVendorGuidIndex);
  Put32(b, kSetupSize);
  Put32(b, 136);
  Put32(b, 0);
  for (const LocationRow& row : kLocationRows) {
    Put32(b, row.token);
    Put16(b, kTokenSpaceGuidIndex);
    Put16(b, row.offset);
    Put32(b, TokenSize(row.token));
  }
  Put32(b, kTokenSpaceGuidIndex);
  Put32(b, 118);
  for (const auto& [token, attr] : attributes) {
    Put32(b, token);
    Put16(b, attr);
    Put16(b, attr == 0x2F ? 32 : 1);
  }
  // Images: "Setup" after the leading bytes, "UsbSupport" after it.
  for (const uint16_t v : {kSetupNameOffset, kVendorGuidIndex, uint16_t{0x004F}, uint16_t{0x0CD4},
                           kUsbNameOffset, kVendorGuidIndex, uint16_t{0x0D23}, uint16_t{0x001D}})
    Put16(b, v);
  for (const char* text : kGuidPool) {
    Guid g;
    EXPECT_TRUE(Guid::Parse(text, &g)) << text;
    b.insert(b.end(), g.bytes.begin(), g.bytes.end());
  }
  // LocationIndex: rows by ascending token.
  std::map<uint32_t, std::vector<uint16_t>> rowsOf;
  for (uint16_t row = 0; row < std::size(kLocationRows); ++row)
    rowsOf[kLocationRows[row].token].push_back(row);
  for (const auto& [token, rows] : rowsOf) {
    auto ordered = kIndexOrder.find(token);
    for (uint16_t row : ordered != kIndexOrder.end() ? ordered->second : rows) Put16(b, row);
  }
  for (const auto& name : names) {
    for (char16_t c : name) Put16(b, c);
    Put16(b, 0);
  }
  EXPECT_EQ(nameUnits, 171u) << "names as described";
  b.insert(b.end(), kLeadingImageBytes.begin(), kLeadingImageBytes.end());
  b.insert(b.end(), kLeadingZeros, 0);
  b.insert(b.end(), setup.begin(), setup.end());
  const std::vector<uint8_t> usb = UsbSupportImage();
  b.insert(b.end(), usb.begin(), usb.end());
  return b;
}

// Where a block offset falls, for a failure message.
std::string PlaceInBlock(size_t at) {
  const struct {
    size_t start;
    const char* table;
    size_t row;
  } tables[] = {{0x0000, "header", 16},     {0x0010, "Variables", 16},    {0x0020, "Locations", 12},
                {0x0680, "TokenSpaces", 8}, {0x0688, "Tokens", 8},        {0x0A38, "Images", 8},
                {0x0A48, "Guids", 16},      {0x0AD8, "LocationIndex", 2}, {0x0BE8, "Names", 2},
                {0x0D3E, "ImageData", 1}};
  for (size_t i = std::size(tables); i-- > 0;) {
    if (at < tables[i].start) continue;
    const size_t rel = at - tables[i].start;
    return std::string(tables[i].table) + " row " + std::to_string(rel / tables[i].row) + " byte " +
           std::to_string(rel % tables[i].row);
  }
  return "?";
}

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
  // The key map is apart from the block, on a 4-byte boundary.
  Addr keys = map_->Pointer(P::kKeyMap);
  EXPECT_EQ(keys % 4, 0u) << "KeyMap alignment";
  Addr block = map_->Pointer(P::kHeader);
  EXPECT_TRUE(keys + 240 <= block || keys >= block + kBlockSize) << "KeyMap overlaps the block";
}

// The whole block, byte for byte, against the documented tables; the "Setup" image against its
// documented bytes and counts.
TEST_F(TokenMapDxeTest, TheBlockIsTheDocumentedTablesByteForByte) {
  const std::vector<uint8_t>& block = map_->block();
  ASSERT_EQ(block.size(), 6782u);
  const std::vector<uint8_t> setup(block.begin() + 0x0D3E + 0x004F,
                                   block.begin() + 0x0D3E + 0x004F + kSetupSize);
  const std::vector<uint8_t> want = DescribedBlock(setup);
  ASSERT_EQ(want.size(), block.size()) << "the documented tables";
  for (size_t i = 0; i < block.size(); ++i) {
    if (block[i] != want[i]) {
      ADD_FAILURE() << "block offset " << Hex(i, 4) << " (" << PlaceInBlock(i) << "): " << Hex(block[i], 2)
                    << ", documented " << Hex(want[i], 2);
      break;
    }
  }
  // The "Setup" image: its telling bytes, 365 nonzero bytes, none above 0x84.
  const struct {
    uint16_t offset;
    uint8_t value;
  } telling[] = {{0x000, 0x01}, {0x030, 0x02}, {0x33A, 0x01}, {0x33B, 0x00}, {0xB74, 0x00}, {0xBDD, 0x01}};
  for (const auto& t : telling)
    EXPECT_EQ(setup.at(t.offset), t.value) << "\"Setup\" offset " << Hex(t.offset, 4);
  for (unsigned at = 0xC2; at <= 0xE0; at += 2)
    EXPECT_EQ(setup.at(at), 0x0A) << "\"Setup\" offset " << Hex(at, 4);
  for (unsigned at = 0xBFA; at <= 0xC09; ++at)
    EXPECT_EQ(setup.at(at), 0x01) << "\"Setup\" offset " << Hex(at, 4);
  EXPECT_EQ(std::count_if(setup.begin(), setup.end(), [](uint8_t v) { return v != 0; }), 365)
      << "nonzero bytes of \"Setup\"";
  EXPECT_EQ(*std::max_element(setup.begin(), setup.end()), 0x84) << "largest byte of \"Setup\"";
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

// Up to the closing {0, 0}: the documented 59 pairs, in order.
TEST_F(TokenMapDxeTest, TheKeyMapIsTheDocumentedPairsThenItsClosingPair) {
  auto pairs = map_->KeyPairs();
  ASSERT_EQ(pairs.size(), kKeyPairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(pairs[i], kKeyPairs[i])
        << "pair " << i << ": key " << Hex(pairs[i].first, 4) << " value " << pairs[i].second;
  }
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
