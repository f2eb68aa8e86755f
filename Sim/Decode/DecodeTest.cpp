// The decoder over structures laid out in this process's memory (the 64-bit layout DXE readers
// see), and the layout check that the headers run at compile time.
#include "Decode/Decode.h"

#include <gtest/gtest.h>

#include <Protocol/BootNameTable.h>
#include <Protocol/DriveNameTable.h>
#include <TokenMapData.h>

#include <cstring>

#include "Outside/TokenNames.h"

namespace corvanix {
namespace {

// Follows real pointers of this process, as the board's memory is followed through `--path`.
// Reads that end past `limit` of the place they start in fail, as unmapped memory would. The
// decoder reads strings in pieces of 32 bytes and more, so the strings the tests point at are
// kept in arrays at least that long (a shorter literal would be read past its end).
PathReader HostReader(const void* root, size_t limit = SIZE_MAX) {
  return [root, limit](const std::vector<uint64_t>& path, size_t length) -> Result<std::vector<uint8_t>> {
    const uint8_t* at = static_cast<const uint8_t*>(root);
    for (uint64_t off : path) {
      const uint8_t* next = nullptr;
      std::memcpy(&next, at + off, sizeof next);
      at = next;
    }
    if (at == root && length > limit) return Fail("unmapped");
    return std::vector<uint8_t>(at, at + length);
  };
}

// Structures whose descriptions the check must refuse or accept.
struct Gap {
  UINT32 A;
  UINT64 B;  // the compiler puts 4 bytes before it
};
constexpr LAYOUT_FIELD kGapFields[] = {LAYOUT_FIELD_OF(Gap, A, LAYOUT_UINT, 4, 1),
                                       LAYOUT_FIELD_OF(Gap, B, LAYOUT_UINT, 8, 1)};
constexpr LAYOUT kGap = LAYOUT_OF(Gap, kGapFields);

struct Counted {
  UINT32 Count;
  const UINT32* Rows;
};
constexpr LAYOUT_FIELD kRowFields[] = {LAYOUT_SCALAR(UINT32, LAYOUT_UINT, 4)};
constexpr LAYOUT kRow = LAYOUT_OF(UINT32, kRowFields);
constexpr LAYOUT_FIELD kWiderThanMember[] = {LAYOUT_FIELD_OF(Counted, Count, LAYOUT_UINT, 8, 1),
                                             LAYOUT_ROWS_OF(Counted, Rows, kRow, 0, "Count")};
constexpr LAYOUT_FIELD kNoSuchCounter[] = {
    LAYOUT_FIELD_OF(Counted, Count, LAYOUT_UINT, 4, 1),
    LAYOUT_FIELD{"pad", LAYOUT_BYTES, 4, 1, nullptr, 0, 0, nullptr, 4, 4},
    LAYOUT_ROWS_OF(Counted, Rows, kRow, 0, "Rowcount")};
constexpr LAYOUT_FIELD kSound[] = {LAYOUT_FIELD_OF(Counted, Count, LAYOUT_UINT, 4, 1),
                                   LAYOUT_FIELD{"pad", LAYOUT_BYTES, 4, 1, nullptr, 0, 0, nullptr, 4, 4},
                                   LAYOUT_ROWS_OF(Counted, Rows, kRow, 0, "Count")};

TEST(LayoutCheck, RefusesADescriptionTheCompilerDoesNotFollow) {
  static_assert(!LayoutMatchesBuild(kGap), "a hidden gap is refused");
  EXPECT_FALSE(LayoutMatchesBuild(LAYOUT_OF(Counted, kWiderThanMember))) << "field wider than the member";
  EXPECT_FALSE(LayoutMatchesBuild(LAYOUT_OF(Counted, kNoSuchCounter))) << "count field that does not exist";
  EXPECT_TRUE(LayoutMatchesBuild(LAYOUT_OF(Counted, kSound)));
  // The same description, laid out for PEI: pointers of 4 bytes.
  EXPECT_EQ(LayoutSize(kDriveNameEntryLayout, 8), 24u);
  EXPECT_EQ(LayoutSize(kDriveNameEntryLayout, 4), 20u);
}

TEST(Decode, DriveTableShowsNamesAndNumbersFieldByField) {
  static const char kBay[64] = "System Modular Bay HDD", kInternal[64] = "Internal HDD";
  static const DRIVE_NAME_ENTRY drives[] = {{3, 0, kBay, 1, 0x1F8}, {1, 0, kInternal, 0, 0x100}};
  static const DRIVE_NAME_TABLE_PROTOCOL table = {2, drives};
  auto text = DecodeTargetText(*FindDecodeTarget("DRIVE_NAME_TABLE_PROTOCOL"), HostReader(&table));
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_NE(text->find("DriveCount  2"), std::string::npos) << *text;
  EXPECT_NE(text->find("-> 2 x DRIVE_NAME_ENTRY"), std::string::npos) << *text;
  // A row per drive: Id, Reserved, the string the Name pointer leads to, Number, Mask.
  EXPECT_NE(text->find("0  3   0         \"System Modular Bay HDD\"  1       0x01F8"), std::string::npos)
      << *text;
  EXPECT_NE(text->find("1  1   0         \"Internal HDD\"            0       0x0100"), std::string::npos)
      << *text;
}

TEST(Decode, FaultsInPublishedDataAreNamed) {
  // A damaged count, a NULL pointer, a name with bytes after its NUL, an unreadable record.
  static const char kSystem[64] = "System";
  static const DRIVE_NAME_ENTRY drives[] = {{3, 0, kSystem, 1, 0x1F8}};
  static const DRIVE_NAME_TABLE_PROTOCOL huge = {0xFFFFFFFFull, drives};
  auto damaged = DecodeTargetText(*FindDecodeTarget("DRIVE_NAME_TABLE_PROTOCOL"), HostReader(&huge));
  ASSERT_FALSE(damaged.ok());
  EXPECT_NE(damaged.error().find("DRIVE_NAME_TABLE_PROTOCOL.Drives: 4294967295 rows"), std::string::npos)
      << damaged.error();

  static const DRIVE_NAME_TABLE_PROTOCOL none = {5, nullptr};
  auto null = DecodeTargetText(*FindDecodeTarget("DRIVE_NAME_TABLE_PROTOCOL"), HostReader(&none));
  ASSERT_TRUE(null.ok()) << null.error();
  EXPECT_NE(null->find("Drives      NULL"), std::string::npos) << *null;

  static BOOT_NAME_ENTRY entries[2] = {{1, 1, u"Diskette Drive"}, {0x100, 1, u"Bios Setup"}};
  entries[1].Name[20] = u'x';  // left over after the NUL
  static const BOOT_NAME_TABLE_PROTOCOL boot = {1, &entries[0], 1, &entries[1]};
  auto names = DecodeTargetText(*FindDecodeTarget("BOOT_NAME_TABLE_PROTOCOL"), HostReader(&boot));
  ASSERT_TRUE(names.ok()) << names.error();
  EXPECT_NE(names->find("\"Diskette Drive\"\n"), std::string::npos) << *names;
  EXPECT_NE(names->find("\"Bios Setup\" (not zero after the NUL)"), std::string::npos) << *names;

  auto cut = DecodeTargetText(*FindDecodeTarget("BOOT_NAME_TABLE_PROTOCOL"), HostReader(&boot, 8));
  ASSERT_FALSE(cut.ok());
  EXPECT_NE(cut.error().find("BOOT_NAME_TABLE_PROTOCOL: unmapped"), std::string::npos) << cut.error();

  EXPECT_NE(FindDecodeTarget("PLATFORM_INFO_PPI").error().find("it decodes EC_PATTERN_PPI, "),
            std::string::npos);
}

TEST(Decode, TokenMapJoinsEachTokenWithItsPlaceAndDefault) {
  // The block TokenMapDxe publishes, its pointers computed as the driver computes them.
  static constexpr TOKEN_MAP_BLOCK_BYTES block = TokenMapBuildBlock();
  const uint8_t* b = block.Bytes;
  const TOKEN_MAP_PROTOCOL map = {
      reinterpret_cast<const TOKEN_MAP_HEADER*>(b),
      reinterpret_cast<const TOKEN_MAP_VARIABLE*>(b + TOKEN_MAP_BLOCK_VARIABLES_OFFSET),
      reinterpret_cast<const TOKEN_LOCATION*>(b + TOKEN_MAP_BLOCK_LOCATIONS_OFFSET),
      reinterpret_cast<const TOKEN_SPACE_ENTRY*>(b + TOKEN_MAP_BLOCK_TOKEN_SPACES_OFFSET),
      reinterpret_cast<const TOKEN_ENTRY*>(b + TOKEN_MAP_BLOCK_TOKENS_OFFSET),
      reinterpret_cast<const VARIABLE_IMAGE_ENTRY*>(b + TOKEN_MAP_BLOCK_IMAGES_OFFSET),
      reinterpret_cast<const EFI_GUID*>(b + TOKEN_MAP_BLOCK_GUIDS_OFFSET),
      reinterpret_cast<const UINT16*>(b + TOKEN_MAP_BLOCK_LOCATION_INDEX_OFFSET),
      reinterpret_cast<const CHAR16*>(b + TOKEN_MAP_BLOCK_NAMES_OFFSET),
      b + TOKEN_MAP_BLOCK_IMAGE_DATA_OFFSET,
      kTokenMapKeyPairs};
  auto text = DecodeTargetText(*FindDecodeTarget("TOKEN_MAP_PROTOCOL"), HostReader(&map));
  ASSERT_TRUE(text.ok()) << text.error();
  const std::string& t = *text;
  auto has = [&](const std::string& s) { return t.find(s) != std::string::npos; };
  EXPECT_TRUE(
      has("Header: VariableCount 1, LocationCount 136, TokenSpaceCount 1, TokenCount 118, ImageCount 2, "
          "GuidCount 9, "
          "NameTableLength 171, ImageSize 3392"))
      << t;
  // token, its number in hex, name, variable, offset, size, attributes, default, Locations row
  EXPECT_TRUE(has("1144  0x0478  LAN_WAKE_MODE    Setup     0x033B  1     0x0000      0x00      37")) << t;
  EXPECT_TRUE(has("1042  0x0412  LAN_WAKE_ENABLE  Setup     0x0030  1     0x000C      0x02      5")) << t;
  EXPECT_TRUE(has("1631  0x065F  POLICY_SETTING   Setup     0x0B74  1")) << t;
  // A 32-byte token with twelve places, the first in LocationIndex order row 63; the tokens with
  // no place; the key map's last pair.
  EXPECT_TRUE(has("1584  0x0630  -                Setup     0x078C  32    0x002F      32 x 00   63")) << t;
  EXPECT_TRUE(has("33946 0x849A  -                (none)    -       1     0x0002")) << t;
  EXPECT_FALSE(has("1113")) << "token 1113 has no row in the map";
  EXPECT_TRUE(has("0xD082=8\n")) << t;
  EXPECT_TRUE(has("KeyMap (59 pairs")) << t;
  EXPECT_TRUE(has("\"UsbSupport\" vendor EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9")) << t;
}

TEST(TokenNames, BootLogNamesTokensWithTheirPlace) {
  EXPECT_EQ(DescribeToken("platform", 1144), "1144 LAN_WAKE_MODE (Setup+0x033B)");
  EXPECT_EQ(DescribeToken("platform", 1113), "1113 LAN_WAKE_EVENT (not in the token map)");
  EXPECT_EQ(DescribeToken("platform", 0x0402), "1026 (Setup+0x0B3A)");
  EXPECT_EQ(DescribeToken("mfg", 1281), "1281 MFG_FLAG_WORD");
}

}  // namespace
}  // namespace corvanix
