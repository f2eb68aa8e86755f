// The token map's contents: where each setting token of gPlatformTokenSpaceGuid lives in the
// "Setup" variable, the tokens with their attribute words, the default images of "Setup" and
// "UsbSupport", the name and GUID pools and the key map.
//
// One definition for everyone: TokenMapDxe publishes the block built here, and the simulator's
// token store keeps the located tokens at these offsets of its "Setup" variable, starting from
// the default image built here.
//
// The tables below are written as rows; TokenMapBuildBlock() turns them into the published
// 6782-byte block at compile time (little-endian, packed, each table right after the previous
// one), and the static_asserts at the end check what a reader of the block relies on.

#ifndef CORVANIX_TOKEN_MAP_DATA_H_
#define CORVANIX_TOKEN_MAP_DATA_H_

#include <Guid/TokenSpace.h>
#include <Protocol/TokenMap.h>
#include <Uefi/BaseTypes.h>

// ---------------------------------------------------------------------------
// Published counts and fixed values
// ---------------------------------------------------------------------------

inline constexpr UINT16 TOKEN_MAP_VARIABLE_COUNT = 1;
inline constexpr UINT16 TOKEN_MAP_LOCATION_COUNT = 136;
inline constexpr UINT16 TOKEN_MAP_TOKEN_SPACE_COUNT = 1;
inline constexpr UINT16 TOKEN_MAP_TOKEN_COUNT = 118;
inline constexpr UINT16 TOKEN_MAP_IMAGE_COUNT = 2;
inline constexpr UINT16 TOKEN_MAP_GUID_COUNT = 9;
inline constexpr UINT16 TOKEN_MAP_NAME_TABLE_LENGTH = 171;  // CHAR16 units, terminators included
inline constexpr UINT16 TOKEN_MAP_IMAGE_SIZE = 0x0D40;
inline constexpr UINT16 TOKEN_MAP_KEY_PAIR_COUNT = 59;  // without the closing {0, 0}

// Indices in the GUID pool that the tables refer to.
inline constexpr UINT16 TOKEN_MAP_SETUP_VENDOR_GUID_INDEX = 1;  // "Setup" and "UsbSupport"
inline constexpr UINT16 TOKEN_MAP_PLATFORM_SPACE_GUID_INDEX = 6;

// The "Setup" variable: its size, which is also the size of its default image.
inline constexpr UINT16 TOKEN_MAP_SETUP_SIZE = 0x0CD4;
// Where the images lie in ImageData. The bytes before the "Setup" image belong to no variable.
inline constexpr UINT16 TOKEN_MAP_LEADING_BYTES = 0x004F;
inline constexpr UINT16 TOKEN_MAP_SETUP_IMAGE_OFFSET = TOKEN_MAP_LEADING_BYTES;
inline constexpr UINT16 TOKEN_MAP_USB_SUPPORT_SIZE = 0x001D;
inline constexpr UINT16 TOKEN_MAP_USB_SUPPORT_IMAGE_OFFSET =
    TOKEN_MAP_SETUP_IMAGE_OFFSET + TOKEN_MAP_SETUP_SIZE;

// Attribute word of the 32-byte tokens; every other token is one byte.
inline constexpr UINT16 TOKEN_MAP_ATTRIBUTES_ARRAY = 0x002F;
inline constexpr UINT16 TOKEN_MAP_ARRAY_SIZE = 32;

// ---------------------------------------------------------------------------
// Source rows
// ---------------------------------------------------------------------------

// A token: its number, attribute word, value size and the default of its value in the
// "Setup" image (every byte of a 32-byte value takes it). A token without a location has no
// place in the image and its default is not used.
struct TOKEN_MAP_TOKEN_ROW {
  UINT32 Token;
  UINT16 Attributes;
  UINT16 Size;
  UINT8 Default;
};

// A place of a token's value in "Setup"; the row's size is the token's.
struct TOKEN_MAP_LOCATION_ROW {
  UINT32 Token;
  UINT16 Offset;
};

// The order in LocationIndex of the rows of a token that has several places.
struct TOKEN_MAP_ROW_ORDER {
  UINT32 Token;
  UINT16 Count;
  UINT16 Rows[12];
};

// Bytes of the "Setup" image that no token location covers: First, First + Step, ... up to Last.
struct TOKEN_MAP_IMAGE_RANGE {
  UINT16 First;
  UINT16 Last;
  UINT16 Step;
  UINT8 Value;
};

// The tokens, in ascending order. Defaults: the switches of attribute word 0x0002 are on (1),
// those of 0x0000 off (0); 0x000C selects 2, 0x000B 3, 0x0001 is on; the 32-byte arrays are
// all zero.
inline constexpr TOKEN_MAP_TOKEN_ROW kTokenMapTokens[] = {
    {0x0402, 0x000C, 1, 0x02},
    {0x040A, 0x0002, 1, 0x01},
    {0x0411, 0x0000, 1, 0x00},
    {0x0412, 0x000C, 1, 0x02},
    {0x041B, 0x0000, 1, 0x00},
    {0x041C, 0x0002, 1, 0x01},
    {0x0420, 0x0002, 1, 0x01},
    {0x0429, 0x0000, 1, 0x00},
    {0x042A, 0x0000, 1, 0x00},
    {0x042C, 0x0000, 1, 0x00},
    {0x042E, 0x0000, 1, 0x00},
    {0x042F, 0x0000, 1, 0x00},
    {0x0430, 0x0002, 1, 0x01},
    {0x0435, 0x0000, 1, 0x00},
    {0x0436, 0x0002, 1, 0x01},
    {0x0437, 0x0002, 1, 0x01},
    {0x043D, 0x0002, 1, 0x01},
    {0x0441, 0x0000, 1, 0x00},
    {0x0442, 0x0000, 1, 0x00},
    {0x0445, 0x0000, 1, 0x00},
    {0x0449, 0x0000, 1, 0x00},
    {0x044A, 0x0000, 1, 0x00},
    {0x044B, 0x0000, 1, 0x00},
    {0x044C, 0x0000, 1, 0x00},
    {0x044D, 0x0002, 1, 0x01},
    {0x0458, 0x0000, 1, 0x00},
    {0x045A, 0x0002, 1, 0x01},
    {0x045B, 0x0000, 1, 0x00},
    {0x0460, 0x0002, 1, 0x01},
    {0x0461, 0x0002, 1, 0x01},
    {0x0462, 0x0002, 1, 0x01},
    {0x0463, 0x0002, 1, 0x01},
    {0x0464, 0x0002, 1, 0x01},
    {0x0465, 0x0002, 1, 0x01},
    {0x0468, 0x0000, 1, 0x00},
    {0x0469, 0x0000, 1, 0x00},
    {0x046A, 0x0000, 1, 0x00},
    {0x046B, 0x0000, 1, 0x00},
    {0x046C, 0x0000, 1, 0x00},
    {0x046D, 0x0000, 1, 0x00},
    {0x0472, 0x0002, 1, 0x01},
    {0x0473, 0x0002, 1, 0x01},
    {0x0476, 0x0000, 1, 0x00},
    {0x0477, 0x0000, 1, 0x00},
    {0x0478, 0x0000, 1, 0x00},
    {0x047C, 0x0000, 1, 0x00},
    {0x0481, 0x0000, 1, 0x00},
    {0x0486, 0x0000, 1, 0x00},
    {0x0487, 0x0002, 1, 0x01},
    {0x048A, 0x0000, 1, 0x00},
    {0x048B, 0x0000, 1, 0x00},
    {0x0496, 0x002F, 32, 0x00},
    {0x0497, 0x002F, 32, 0x00},
    {0x04C0, 0x0000, 1, 0x00},
    {0x04C2, 0x0000, 1, 0x00},
    {0x04C8, 0x0000, 1, 0x00},
    {0x04C9, 0x0000, 1, 0x00},
    {0x04CA, 0x0000, 1, 0x00},
    {0x04CB, 0x0000, 1, 0x00},
    {0x04CC, 0x0000, 1, 0x00},
    {0x04CD, 0x0000, 1, 0x00},
    {0x04CE, 0x0000, 1, 0x00},
    {0x04E1, 0x0000, 1, 0x00},
    {0x04E2, 0x0000, 1, 0x00},
    {0x04E3, 0x0000, 1, 0x00},
    {0x04E4, 0x0000, 1, 0x00},
    {0x04E5, 0x0000, 1, 0x00},
    {0x04E6, 0x0000, 1, 0x00},
    {0x04E7, 0x0000, 1, 0x00},
    {0x0600, 0x0000, 1, 0x00},
    {0x0601, 0x0002, 1, 0x01},
    {0x060A, 0x0000, 1, 0x00},
    {0x060B, 0x0000, 1, 0x00},
    {0x060C, 0x0000, 1, 0x00},
    {0x060F, 0x0002, 1, 0x01},
    {0x061D, 0x0000, 1, 0x00},
    {0x0626, 0x0002, 1, 0x01},
    {0x0630, 0x002F, 32, 0x00},
    {0x0631, 0x002F, 32, 0x00},
    {0x0633, 0x002F, 32, 0x00},
    {0x0634, 0x002F, 32, 0x00},
    {0x0638, 0x0000, 1, 0x00},
    {0x0639, 0x0000, 1, 0x00},
    {0x063F, 0x0000, 1, 0x00},
    {0x0640, 0x0000, 1, 0x00},
    {0x0643, 0x0000, 1, 0x00},
    {0x0644, 0x0002, 1, 0x01},
    {0x0647, 0x0002, 1, 0x01},
    {0x064A, 0x0000, 1, 0x00},
    {0x064B, 0x0000, 1, 0x00},
    {0x064C, 0x0000, 1, 0x00},
    {0x0652, 0x0000, 1, 0x00},
    {0x0653, 0x0000, 1, 0x00},
    {0x0654, 0x000B, 1, 0x03},
    {0x0655, 0x0001, 1, 0x01},
    {0x0656, 0x000B, 1, 0x03},
    {0x0657, 0x0001, 1, 0x01},
    {0x0658, 0x0002, 1, 0x01},
    {0x0659, 0x0002, 1, 0x01},
    {0x065A, 0x0002, 1, 0x01},
    {0x065F, 0x0000, 1, 0x00},
    {0x0661, 0x0002, 1, 0x01},
    {0x066B, 0x0000, 1, 0x00},
    {0x0701, 0x0000, 1, 0x00},
    {0x0705, 0x0000, 1, 0x00},
    {0x0706, 0x0000, 1, 0x00},
    {0x0A07, 0x0002, 1, 0x01},
    {0x0C70, 0x0002, 1, 0x01},
    {0x0C74, 0x0002, 1, 0x01},
    {0x0C76, 0x0002, 1, 0x01},
    {0x0C7C, 0x0002, 1, 0x01},
    {0x0E15, 0x0000, 1, 0x00},
    {0x2444, 0x0000, 1, 0x00},
    {0x2635, 0x0002, 1, 0x01},
    // No location in "Setup".
    {0x849A, 0x0002, 1, 0x00},
    {0x849B, 0x0002, 1, 0x00},
    {0x849C, 0x0002, 1, 0x00},
    {0x849D, 0x0002, 1, 0x00},
};

// The places in "Setup", in ascending offset order; the comment is the row number.
inline constexpr TOKEN_MAP_LOCATION_ROW kTokenMapLocations[] = {
    {0x0420, 0x000}, {0x0C70, 0x01E}, {0x0473, 0x01F}, {0x0435, 0x020},  // 0
    {0x0437, 0x022}, {0x0412, 0x030}, {0x042A, 0x034}, {0x0A07, 0x035},  // 4
    {0x045A, 0x109}, {0x0472, 0x1CB}, {0x048B, 0x23A}, {0x0481, 0x241},  // 8
    {0x04C0, 0x242}, {0x04C0, 0x243}, {0x04CE, 0x244}, {0x0458, 0x245},  // 12
    {0x060C, 0x24A}, {0x064C, 0x24B}, {0x064A, 0x24C}, {0x064B, 0x24D},  // 16
    {0x0705, 0x24E}, {0x0706, 0x2E3}, {0x0E15, 0x2E4}, {0x060F, 0x324},  // 20
    {0x0441, 0x325}, {0x0C74, 0x326}, {0x0C76, 0x327}, {0x0C7C, 0x328},  // 24
    {0x066B, 0x329}, {0x042F, 0x331}, {0x0600, 0x332}, {0x0445, 0x333},  // 28
    {0x0411, 0x335}, {0x0476, 0x337}, {0x0477, 0x338}, {0x0429, 0x339},  // 32
    {0x0601, 0x33A}, {0x0478, 0x33B}, {0x04E1, 0x342}, {0x04E2, 0x343},  // 36
    {0x04E3, 0x344}, {0x04E4, 0x345}, {0x04E5, 0x346}, {0x04E6, 0x347},  // 40
    {0x04E7, 0x348}, {0x047C, 0x34B}, {0x0497, 0x34C}, {0x0497, 0x38C},  // 44
    {0x0497, 0x3CC}, {0x0496, 0x40C}, {0x0496, 0x44C}, {0x0496, 0x48C},  // 48
    {0x0630, 0x4CC}, {0x0630, 0x50C}, {0x0630, 0x54C}, {0x0630, 0x58C},  // 52
    {0x0630, 0x5CC}, {0x0630, 0x60C}, {0x0630, 0x64C}, {0x0630, 0x68C},  // 56
    {0x0630, 0x6CC}, {0x0630, 0x70C}, {0x0630, 0x74C}, {0x0630, 0x78C},  // 60
    {0x0631, 0x7CC}, {0x0631, 0x80C}, {0x0631, 0x84C}, {0x0633, 0x94C},  // 64
    {0x0633, 0x98C}, {0x0633, 0x9CC}, {0x0634, 0xA0C}, {0x0634, 0xA4C},  // 68
    {0x0634, 0xA8C}, {0x04CD, 0xACE}, {0x044B, 0xACF}, {0x0449, 0xAD1},  // 72
    {0x0442, 0xAD2}, {0x04C2, 0xAD9}, {0x0652, 0xAFB}, {0x0653, 0xAFC},  // 76
    {0x0654, 0xAFD}, {0x0655, 0xAFE}, {0x0656, 0xAFF}, {0x0657, 0xB00},  // 80
    {0x0661, 0xB01}, {0x04C8, 0xB02}, {0x04CA, 0xB03}, {0x04CB, 0xB04},  // 84
    {0x04CC, 0xB05}, {0x04C9, 0xB06}, {0x0643, 0xB0A}, {0x0644, 0xB0B},  // 88
    {0x044C, 0xB0C}, {0x044D, 0xB0D}, {0x2444, 0xB0F}, {0x0486, 0xB34},  // 92
    {0x0487, 0xB35}, {0x2635, 0xB38}, {0x0402, 0xB3A}, {0x0701, 0xB3B},  // 96
    {0x060B, 0xB3E}, {0x0626, 0xB40}, {0x060A, 0xB43}, {0x040A, 0xB45},  // 100
    {0x045B, 0xB47}, {0x0430, 0xB49}, {0x0658, 0xB4A}, {0x0659, 0xB4B},  // 104
    {0x065A, 0xB4C}, {0x0638, 0xB51}, {0x0639, 0xB52}, {0x0640, 0xB53},  // 108
    {0x061D, 0xB56}, {0x0468, 0xB57}, {0x0469, 0xB58}, {0x046A, 0xB59},  // 112
    {0x046B, 0xB5A}, {0x046C, 0xB5B}, {0x046D, 0xB5C}, {0x0460, 0xB5D},  // 116
    {0x0461, 0xB5E}, {0x0462, 0xB5F}, {0x0463, 0xB60}, {0x0464, 0xB61},  // 120
    {0x0465, 0xB62}, {0x042E, 0xB69}, {0x042C, 0xB6A}, {0x0647, 0xB6C},  // 124
    {0x065F, 0xB74}, {0x048A, 0xB7B}, {0x041B, 0xBBC}, {0x044A, 0xBC2},  // 128
    {0x0436, 0xBCF}, {0x043D, 0xBD0}, {0x063F, 0xBD3}, {0x041C, 0xBDD},  // 132
};

// LocationIndex lists the rows by ascending token; the rows of a token with several places
// stand in this order.
inline constexpr TOKEN_MAP_ROW_ORDER kTokenMapRowOrders[] = {
    {0x0496, 3, {51, 49, 50}}, {0x0497, 3, {46, 48, 47}},
    {0x04C0, 2, {13, 12}},     {0x0630, 12, {63, 53, 62, 61, 60, 59, 58, 57, 56, 52, 55, 54}},
    {0x0631, 3, {64, 65, 66}}, {0x0633, 3, {68, 69, 67}},
    {0x0634, 3, {71, 72, 70}},
};

// "Setup" bytes outside every token location: the defaults of the variable's other fields. With
// the token defaults they make 365 nonzero bytes, the largest 0x84.
inline constexpr TOKEN_MAP_IMAGE_RANGE kTokenMapSetupRanges[] = {
    {0x0C2, 0x0E0, 2, 0x0A}, {0x24F, 0x24F, 1, 0x84}, {0x250, 0x2D8, 2, 0x03},
    {0x86C, 0x94B, 1, 0x05}, {0xBFA, 0xC09, 1, 0x01},
};

// The first bytes of ImageData, before the "Setup" image; the rest of them are zero.
inline constexpr UINT8 kTokenMapLeadingBytes[] = {
    0x00, 0x20, 0x01, 0x37, 0x05, 0x64, 0x00, 0x03, 0x00, 0x84, 0x12, 0x04, 0x02, 0x03, 0x0A, 0x00,
    0x07, 0x08, 0x69, 0x47, 0x64, 0x4B, 0x5F, 0x0A, 0x14, 0x4F, 0x3F, 0x1F, 0x06, 0x16, 0x0F, 0x0C,
    0x80, 0x84, 0x1E, 0x00, 0x35, 0x05, 0x10, 0x09, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x1E,
};

// The default image of "UsbSupport".
inline constexpr UINT8 kTokenMapUsbSupportImage[TOKEN_MAP_USB_SUPPORT_SIZE] = {
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x05,
};

// The GUID pool. Only the vendor GUID of the variables (1) and the token space (6) are
// referred to by the tables.
inline constexpr EFI_GUID kTokenMapGuids[] = {
    {0xD1405D16, 0x7AFC, 0x4695, {0xBB, 0x12, 0x41, 0x45, 0x9D, 0x36, 0x95, 0xA2}},
    {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}},
    {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}},  // global variables
    {0xE770BB69, 0xBCB4, 0x4D04, {0x9E, 0x97, 0x23, 0xFF, 0x94, 0x56, 0xFE, 0xAC}},
    {0x7B77FB8B, 0x1E0D, 0x4D7E, {0x95, 0x3F, 0x39, 0x80, 0xA2, 0x61, 0xE0, 0x76}},
    {0x7B77FB8B, 0x1E0D, 0x4D7E, {0x95, 0x3F, 0x39, 0x80, 0xA2, 0x61, 0xE0, 0x77}},
    gPlatformTokenSpaceGuid,
    {0x981CEAEE, 0x931C, 0x4A17, {0xB9, 0xC8, 0x66, 0xC7, 0xBC, 0xFD, 0x77, 0xE1}},
    {0xB4909CF3, 0x7B93, 0x4751, {0x9B, 0xD8, 0x5B, 0xA8, 0x22, 0x0B, 0x9B, 0xB2}},
};

// The name pool, in ascending order; each is stored with its NUL.
inline constexpr const CHAR16* kTokenMapNames[] = {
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

// The key map, in ascending key order, closed by {0, 0}; on a 4-byte boundary of its own.
alignas(4) inline constexpr TOKEN_KEY_PAIR kTokenMapKeyPairs[] = {
    {0x0321, 9},  {0x0322, 38}, {0x0323, 39}, {0x0326, 25}, {0x032A, 40}, {0x032B, 12}, {0x0334, 12},
    {0x0335, 12}, {0x0340, 26}, {0x0341, 26}, {0x0342, 26}, {0x0343, 26}, {0x0344, 46}, {0x0345, 47},
    {0x0346, 48}, {0x034F, 28}, {0x0352, 42}, {0x0353, 41}, {0x0360, 23}, {0x036D, 50}, {0x036E, 51},
    {0xD010, 33}, {0xD011, 34}, {0xD012, 35}, {0xD013, 36}, {0xD014, 37}, {0xD020, 10}, {0xD021, 11},
    {0xD040, 14}, {0xD041, 14}, {0xD042, 14}, {0xD044, 13}, {0xD045, 13}, {0xD046, 13}, {0xD047, 29},
    {0xD048, 29}, {0xD049, 29}, {0xD04A, 30}, {0xD04B, 30}, {0xD04C, 30}, {0xD04D, 31}, {0xD04E, 31},
    {0xD04F, 31}, {0xD050, 32}, {0xD051, 32}, {0xD052, 32}, {0xD053, 16}, {0xD054, 16}, {0xD055, 16},
    {0xD056, 27}, {0xD057, 27}, {0xD058, 27}, {0xD059, 17}, {0xD05A, 17}, {0xD05B, 17}, {0xD062, 21},
    {0xD065, 21}, {0xD068, 21}, {0xD082, 8},  {0, 0},
};

// ---------------------------------------------------------------------------
// Lookups over the rows
// ---------------------------------------------------------------------------

// The row of Token, or nullptr when the map does not list it.
constexpr const TOKEN_MAP_TOKEN_ROW* TokenMapFindToken(UINT32 Token) {
  for (const TOKEN_MAP_TOKEN_ROW& Row : kTokenMapTokens) {
    if (Row.Token == Token) {
      return &Row;
    }
  }
  return nullptr;
}

// Size of Token's value, or 0 when the map does not list it.
constexpr UINT16 TokenMapTokenSize(UINT32 Token) {
  const TOKEN_MAP_TOKEN_ROW* Row = TokenMapFindToken(Token);
  return Row != nullptr ? Row->Size : 0;
}

// Number of places Token has in "Setup"; 0 when the map does not locate it.
constexpr UINTN TokenMapPlaceCount(UINT32 Token) {
  UINTN Count = 0;
  for (const TOKEN_MAP_LOCATION_ROW& Row : kTokenMapLocations) {
    Count += Row.Token == Token ? 1 : 0;
  }
  return Count;
}

// CHAR16 offset of Name in the name pool, or TOKEN_MAP_NAME_TABLE_LENGTH when it is not there.
constexpr UINT16 TokenMapNameOffset(const CHAR16* Name) {
  UINT16 Offset = 0;
  for (const CHAR16* Entry : kTokenMapNames) {
    UINTN Index = 0;
    while (Entry[Index] != 0 && Entry[Index] == Name[Index]) {
      Index++;
    }
    if (Entry[Index] == 0 && Name[Index] == 0) {
      return Offset;
    }
    while (Entry[Index] != 0) {
      Index++;
    }
    Offset = static_cast<UINT16>(Offset + Index + 1);
  }
  return TOKEN_MAP_NAME_TABLE_LENGTH;
}

// LocationIndex: the rows by ascending token, the rows of one token in kTokenMapRowOrders' order.
struct TOKEN_MAP_LOCATION_INDEX {
  UINT16 Rows[TOKEN_MAP_LOCATION_COUNT];
};

constexpr TOKEN_MAP_LOCATION_INDEX TokenMapBuildLocationIndex() {
  TOKEN_MAP_LOCATION_INDEX Index{};
  UINTN Next = 0;
  for (const TOKEN_MAP_TOKEN_ROW& Token : kTokenMapTokens) {
    const TOKEN_MAP_ROW_ORDER* Order = nullptr;
    for (const TOKEN_MAP_ROW_ORDER& Candidate : kTokenMapRowOrders) {
      if (Candidate.Token == Token.Token) {
        Order = &Candidate;
      }
    }
    if (Order != nullptr) {
      for (UINTN Position = 0; Position < Order->Count && Next < TOKEN_MAP_LOCATION_COUNT; Position++) {
        Index.Rows[Next++] = Order->Rows[Position];
      }
      continue;
    }
    for (UINTN Row = 0; Row < TOKEN_MAP_LOCATION_COUNT && Next < TOKEN_MAP_LOCATION_COUNT; Row++) {
      if (kTokenMapLocations[Row].Token == Token.Token) {
        Index.Rows[Next++] = static_cast<UINT16>(Row);
      }
    }
  }
  return Index;
}

inline constexpr TOKEN_MAP_LOCATION_INDEX kTokenMapLocationIndex = TokenMapBuildLocationIndex();

// The first place of Token in LocationIndex order, as its "Setup" offset; -1 when it has none.
constexpr INT32 TokenMapFirstOffset(UINT32 Token) {
  for (UINT16 Row : kTokenMapLocationIndex.Rows) {
    if (kTokenMapLocations[Row].Token == Token) {
      return kTokenMapLocations[Row].Offset;
    }
  }
  return -1;
}

// ---------------------------------------------------------------------------
// The block
// ---------------------------------------------------------------------------

struct TOKEN_MAP_BLOCK_BYTES {
  UINT8 Bytes[TOKEN_MAP_BLOCK_SIZE];
};

constexpr void TokenMapPut16(UINT8* At, UINT16 Value) {
  At[0] = static_cast<UINT8>(Value);
  At[1] = static_cast<UINT8>(Value >> 8);
}

constexpr void TokenMapPut32(UINT8* At, UINT32 Value) {
  TokenMapPut16(At, static_cast<UINT16>(Value));
  TokenMapPut16(At + 2, static_cast<UINT16>(Value >> 16));
}

// The default contents of "Setup": each token's default at each of its places, then the ranges.
constexpr void TokenMapFillSetupImage(UINT8* Image) {
  for (const TOKEN_MAP_LOCATION_ROW& Row : kTokenMapLocations) {
    const TOKEN_MAP_TOKEN_ROW* Token = TokenMapFindToken(Row.Token);
    if (Token == nullptr) {
      continue;  // refused by the checks below
    }
    for (UINTN Byte = 0; Byte < Token->Size && Row.Offset + Byte < TOKEN_MAP_SETUP_SIZE; Byte++) {
      Image[Row.Offset + Byte] = Token->Default;
    }
  }
  for (const TOKEN_MAP_IMAGE_RANGE& Range : kTokenMapSetupRanges) {
    for (UINTN Offset = Range.First; Offset <= Range.Last && Offset < TOKEN_MAP_SETUP_SIZE;
         Offset += Range.Step) {
      Image[Offset] = Range.Value;
    }
  }
}

constexpr TOKEN_MAP_BLOCK_BYTES TokenMapBuildBlock() {
  TOKEN_MAP_BLOCK_BYTES Block{};
  UINT8* B = Block.Bytes;

  TokenMapPut16(B + offsetof(TOKEN_MAP_HEADER, VariableCount), TOKEN_MAP_VARIABLE_COUNT);
  TokenMapPut16(B + offsetof(TOKEN_MAP_HEADER, LocationCount), TOKEN_MAP_LOCATION_COUNT);
  TokenMapPut16(B + offsetof(TOKEN_MAP_HEADER, TokenSpaceCount), TOKEN_MAP_TOKEN_SPACE_COUNT);
  TokenMapPut16(B + offsetof(TOKEN_MAP_HEADER, TokenCount), TOKEN_MAP_TOKEN_COUNT);
  TokenMapPut16(B + offsetof(TOKEN_MAP_HEADER, ImageCount), TOKEN_MAP_IMAGE_COUNT);
  TokenMapPut16(B + offsetof(TOKEN_MAP_HEADER, GuidCount), TOKEN_MAP_GUID_COUNT);
  TokenMapPut16(B + offsetof(TOKEN_MAP_HEADER, NameTableLength), TOKEN_MAP_NAME_TABLE_LENGTH);
  TokenMapPut16(B + offsetof(TOKEN_MAP_HEADER, ImageSize), TOKEN_MAP_IMAGE_SIZE);

  UINT8* Variable = B + TOKEN_MAP_BLOCK_VARIABLES_OFFSET;
  TokenMapPut16(Variable + offsetof(TOKEN_MAP_VARIABLE, NameOffset), TokenMapNameOffset(u"Setup"));
  TokenMapPut16(Variable + offsetof(TOKEN_MAP_VARIABLE, GuidIndex), TOKEN_MAP_SETUP_VENDOR_GUID_INDEX);
  TokenMapPut32(Variable + offsetof(TOKEN_MAP_VARIABLE, Size), TOKEN_MAP_SETUP_SIZE);
  TokenMapPut32(Variable + offsetof(TOKEN_MAP_VARIABLE, LocationCount), TOKEN_MAP_LOCATION_COUNT);
  TokenMapPut32(Variable + offsetof(TOKEN_MAP_VARIABLE, FirstLocation), 0);

  for (UINTN Row = 0; Row < TOKEN_MAP_LOCATION_COUNT; Row++) {
    UINT8* Location = B + TOKEN_MAP_BLOCK_LOCATIONS_OFFSET + Row * sizeof(TOKEN_LOCATION);
    TokenMapPut32(Location + offsetof(TOKEN_LOCATION, Token), kTokenMapLocations[Row].Token);
    TokenMapPut16(Location + offsetof(TOKEN_LOCATION, GuidIndex), TOKEN_MAP_PLATFORM_SPACE_GUID_INDEX);
    TokenMapPut16(Location + offsetof(TOKEN_LOCATION, Offset), kTokenMapLocations[Row].Offset);
    TokenMapPut32(Location + offsetof(TOKEN_LOCATION, Size),
                  TokenMapTokenSize(kTokenMapLocations[Row].Token));
  }

  UINT8* Space = B + TOKEN_MAP_BLOCK_TOKEN_SPACES_OFFSET;
  TokenMapPut32(Space + offsetof(TOKEN_SPACE_ENTRY, GuidIndex), TOKEN_MAP_PLATFORM_SPACE_GUID_INDEX);
  TokenMapPut32(Space + offsetof(TOKEN_SPACE_ENTRY, TokenCount), TOKEN_MAP_TOKEN_COUNT);

  for (UINTN Row = 0; Row < TOKEN_MAP_TOKEN_COUNT; Row++) {
    UINT8* Token = B + TOKEN_MAP_BLOCK_TOKENS_OFFSET + Row * sizeof(TOKEN_ENTRY);
    TokenMapPut32(Token + offsetof(TOKEN_ENTRY, Token), kTokenMapTokens[Row].Token);
    TokenMapPut16(Token + offsetof(TOKEN_ENTRY, Attributes), kTokenMapTokens[Row].Attributes);
    TokenMapPut16(Token + offsetof(TOKEN_ENTRY, Size), kTokenMapTokens[Row].Size);
  }

  struct ImageRow {
    const CHAR16* Name;
    UINT16 ImageOffset;
    UINT16 Size;
  };
  const ImageRow Images[TOKEN_MAP_IMAGE_COUNT] = {
      {u"Setup", TOKEN_MAP_SETUP_IMAGE_OFFSET, TOKEN_MAP_SETUP_SIZE},
      {u"UsbSupport", TOKEN_MAP_USB_SUPPORT_IMAGE_OFFSET, TOKEN_MAP_USB_SUPPORT_SIZE},
  };
  for (UINTN Row = 0; Row < TOKEN_MAP_IMAGE_COUNT; Row++) {
    UINT8* Image = B + TOKEN_MAP_BLOCK_IMAGES_OFFSET + Row * sizeof(VARIABLE_IMAGE_ENTRY);
    TokenMapPut16(Image + offsetof(VARIABLE_IMAGE_ENTRY, NameOffset), TokenMapNameOffset(Images[Row].Name));
    TokenMapPut16(Image + offsetof(VARIABLE_IMAGE_ENTRY, GuidIndex), TOKEN_MAP_SETUP_VENDOR_GUID_INDEX);
    TokenMapPut16(Image + offsetof(VARIABLE_IMAGE_ENTRY, ImageOffset), Images[Row].ImageOffset);
    TokenMapPut16(Image + offsetof(VARIABLE_IMAGE_ENTRY, Size), Images[Row].Size);
  }

  for (UINTN Row = 0; Row < TOKEN_MAP_GUID_COUNT; Row++) {
    UINT8* Guid = B + TOKEN_MAP_BLOCK_GUIDS_OFFSET + Row * sizeof(EFI_GUID);
    TokenMapPut32(Guid + offsetof(EFI_GUID, Data1), kTokenMapGuids[Row].Data1);
    TokenMapPut16(Guid + offsetof(EFI_GUID, Data2), kTokenMapGuids[Row].Data2);
    TokenMapPut16(Guid + offsetof(EFI_GUID, Data3), kTokenMapGuids[Row].Data3);
    for (UINTN Byte = 0; Byte < 8; Byte++) {
      Guid[offsetof(EFI_GUID, Data4) + Byte] = kTokenMapGuids[Row].Data4[Byte];
    }
  }

  for (UINTN Row = 0; Row < TOKEN_MAP_LOCATION_COUNT; Row++) {
    TokenMapPut16(B + TOKEN_MAP_BLOCK_LOCATION_INDEX_OFFSET + Row * sizeof(UINT16),
                  kTokenMapLocationIndex.Rows[Row]);
  }

  UINTN Unit = 0;
  for (const CHAR16* Name : kTokenMapNames) {
    for (UINTN Index = 0;; Index++) {
      if (Unit < TOKEN_MAP_NAME_TABLE_LENGTH) {
        TokenMapPut16(B + TOKEN_MAP_BLOCK_NAMES_OFFSET + Unit * sizeof(CHAR16), Name[Index]);
      }
      Unit++;
      if (Name[Index] == 0) {
        break;
      }
    }
  }

  UINT8* Data = B + TOKEN_MAP_BLOCK_IMAGE_DATA_OFFSET;
  for (UINTN Byte = 0; Byte < sizeof(kTokenMapLeadingBytes); Byte++) {
    Data[Byte] = kTokenMapLeadingBytes[Byte];
  }
  TokenMapFillSetupImage(Data + TOKEN_MAP_SETUP_IMAGE_OFFSET);
  for (UINTN Byte = 0; Byte < TOKEN_MAP_USB_SUPPORT_SIZE; Byte++) {
    Data[TOKEN_MAP_USB_SUPPORT_IMAGE_OFFSET + Byte] = kTokenMapUsbSupportImage[Byte];
  }
  return Block;
}

// The published block. Readers find the tables through the pointers TokenMapDxe computes.
alignas(8) inline constexpr TOKEN_MAP_BLOCK_BYTES kTokenMapBlock = TokenMapBuildBlock();

// The default "Setup" contents, inside the block.
inline constexpr const UINT8* kTokenMapSetupImage =
    kTokenMapBlock.Bytes + TOKEN_MAP_BLOCK_IMAGE_DATA_OFFSET + TOKEN_MAP_SETUP_IMAGE_OFFSET;

// ---------------------------------------------------------------------------
// What the block's readers rely on
// ---------------------------------------------------------------------------

static_assert(sizeof(TOKEN_MAP_BLOCK_BYTES) == 6782, "the block is 6782 bytes");
static_assert(sizeof(kTokenMapTokens) / sizeof(kTokenMapTokens[0]) == TOKEN_MAP_TOKEN_COUNT, "118 tokens");
static_assert(sizeof(kTokenMapLocations) / sizeof(kTokenMapLocations[0]) == TOKEN_MAP_LOCATION_COUNT,
              "136 locations");
static_assert(sizeof(kTokenMapGuids) / sizeof(kTokenMapGuids[0]) == TOKEN_MAP_GUID_COUNT, "9 GUIDs");
static_assert(sizeof(kTokenMapNames) / sizeof(kTokenMapNames[0]) == 12, "12 names");
static_assert(sizeof(kTokenMapKeyPairs) / sizeof(kTokenMapKeyPairs[0]) == TOKEN_MAP_KEY_PAIR_COUNT + 1,
              "59 key pairs and the closing pair");
static_assert(sizeof(kTokenMapLeadingBytes) <= TOKEN_MAP_LEADING_BYTES, "leading bytes fit before \"Setup\"");

// The pieces of the block follow one another, each count times its row size.
static_assert(TOKEN_MAP_BLOCK_VARIABLES_OFFSET == sizeof(TOKEN_MAP_HEADER) &&
                  TOKEN_MAP_BLOCK_LOCATIONS_OFFSET ==
                      TOKEN_MAP_BLOCK_VARIABLES_OFFSET +
                          TOKEN_MAP_VARIABLE_COUNT * sizeof(TOKEN_MAP_VARIABLE) &&
                  TOKEN_MAP_BLOCK_TOKEN_SPACES_OFFSET ==
                      TOKEN_MAP_BLOCK_LOCATIONS_OFFSET + TOKEN_MAP_LOCATION_COUNT * sizeof(TOKEN_LOCATION) &&
                  TOKEN_MAP_BLOCK_TOKENS_OFFSET ==
                      TOKEN_MAP_BLOCK_TOKEN_SPACES_OFFSET +
                          TOKEN_MAP_TOKEN_SPACE_COUNT * sizeof(TOKEN_SPACE_ENTRY) &&
                  TOKEN_MAP_BLOCK_IMAGES_OFFSET ==
                      TOKEN_MAP_BLOCK_TOKENS_OFFSET + TOKEN_MAP_TOKEN_COUNT * sizeof(TOKEN_ENTRY) &&
                  TOKEN_MAP_BLOCK_GUIDS_OFFSET ==
                      TOKEN_MAP_BLOCK_IMAGES_OFFSET + TOKEN_MAP_IMAGE_COUNT * sizeof(VARIABLE_IMAGE_ENTRY) &&
                  TOKEN_MAP_BLOCK_LOCATION_INDEX_OFFSET ==
                      TOKEN_MAP_BLOCK_GUIDS_OFFSET + TOKEN_MAP_GUID_COUNT * sizeof(EFI_GUID) &&
                  TOKEN_MAP_BLOCK_NAMES_OFFSET ==
                      TOKEN_MAP_BLOCK_LOCATION_INDEX_OFFSET + TOKEN_MAP_LOCATION_COUNT * sizeof(UINT16) &&
                  TOKEN_MAP_BLOCK_IMAGE_DATA_OFFSET ==
                      TOKEN_MAP_BLOCK_NAMES_OFFSET + TOKEN_MAP_NAME_TABLE_LENGTH * sizeof(CHAR16) &&
                  TOKEN_MAP_BLOCK_SIZE == TOKEN_MAP_BLOCK_IMAGE_DATA_OFFSET + TOKEN_MAP_IMAGE_SIZE,
              "block pieces: counts times row sizes, end to end");

// The two images lie end to end and end exactly at ImageSize; "Setup" is as long as its variable.
static_assert(TOKEN_MAP_USB_SUPPORT_IMAGE_OFFSET == 0x0D23 &&
                  TOKEN_MAP_USB_SUPPORT_IMAGE_OFFSET + TOKEN_MAP_USB_SUPPORT_SIZE == TOKEN_MAP_IMAGE_SIZE,
              "the images end at ImageSize");

constexpr bool TokenMapTokensAscendWithTheirSizes() {
  UINTN Plain = 0, Switches = 0;
  for (UINTN Row = 0; Row < TOKEN_MAP_TOKEN_COUNT; Row++) {
    const TOKEN_MAP_TOKEN_ROW& Token = kTokenMapTokens[Row];
    if (Row > 0 && Token.Token <= kTokenMapTokens[Row - 1].Token) {
      return false;
    }
    if (Token.Size != (Token.Attributes == TOKEN_MAP_ATTRIBUTES_ARRAY ? TOKEN_MAP_ARRAY_SIZE : 1)) {
      return false;
    }
    Plain += Token.Attributes == 0x0000 ? 1 : 0;
    Switches += Token.Attributes == 0x0002 ? 1 : 0;
  }
  return Plain == 69 && Switches == 37;
}
static_assert(
    TokenMapTokensAscendWithTheirSizes(),
    "tokens: strictly ascending, 32 bytes where the attributes are 0x2F, else 1; 69 of 0x0000, 37 of 0x0002");

// Ascending offsets, no overlap, every row inside "Setup" and of a listed token.
constexpr bool TokenMapLocationsAreSound() {
  for (UINTN Row = 0; Row < TOKEN_MAP_LOCATION_COUNT; Row++) {
    const TOKEN_MAP_LOCATION_ROW& Location = kTokenMapLocations[Row];
    const UINT16 Size = TokenMapTokenSize(Location.Token);
    if (Size == 0 || Location.Offset + Size > TOKEN_MAP_SETUP_SIZE) {
      return false;
    }
    if (Row + 1 < TOKEN_MAP_LOCATION_COUNT && Location.Offset + Size > kTokenMapLocations[Row + 1].Offset) {
      return false;
    }
  }
  return true;
}
static_assert(TokenMapLocationsAreSound(),
              "locations: strictly ascending offsets without overlap, inside \"Setup\", tokens of the list");
static_assert(kTokenMapLocations[TOKEN_MAP_LOCATION_COUNT - 1].Offset == 0x0BDD,
              "the highest byte used is 0x0BDD");

// 114 tokens are located, each in one place or, with several places, in the rows its row order
// lists; the four tokens 0x849A..0x849D have no place.
constexpr bool TokenMapEveryTokenIsPlacedAsListed() {
  UINTN Located = 0;
  for (const TOKEN_MAP_TOKEN_ROW& Token : kTokenMapTokens) {
    const UINTN Places = TokenMapPlaceCount(Token.Token);
    const bool Unplaced = Token.Token >= 0x849A && Token.Token <= 0x849D;
    if ((Places == 0) != Unplaced) {
      return false;
    }
    Located += Places != 0 ? 1 : 0;
    const TOKEN_MAP_ROW_ORDER* Order = nullptr;
    for (const TOKEN_MAP_ROW_ORDER& Candidate : kTokenMapRowOrders) {
      Order = Candidate.Token == Token.Token ? &Candidate : Order;
    }
    if ((Places > 1) != (Order != nullptr) || (Order != nullptr && Order->Count != Places)) {
      return false;
    }
    for (UINTN Position = 0; Order != nullptr && Position < Order->Count; Position++) {
      if (Order->Rows[Position] >= TOKEN_MAP_LOCATION_COUNT ||
          kTokenMapLocations[Order->Rows[Position]].Token != Token.Token) {
        return false;
      }
    }
  }
  return Located == 114;
}
static_assert(TokenMapEveryTokenIsPlacedAsListed(),
              "114 located tokens; several places exactly where a row order lists them");

// LocationIndex names each row once, in ascending token order.
constexpr bool TokenMapLocationIndexIsOrdered() {
  bool Seen[TOKEN_MAP_LOCATION_COUNT] = {};
  for (UINTN Position = 0; Position < TOKEN_MAP_LOCATION_COUNT; Position++) {
    const UINT16 Row = kTokenMapLocationIndex.Rows[Position];
    if (Row >= TOKEN_MAP_LOCATION_COUNT || Seen[Row]) {
      return false;
    }
    Seen[Row] = true;
    if (Position > 0 &&
        kTokenMapLocations[kTokenMapLocationIndex.Rows[Position - 1]].Token > kTokenMapLocations[Row].Token) {
      return false;
    }
  }
  return true;
}
static_assert(TokenMapLocationIndexIsOrdered(), "LocationIndex: every row once, by ascending token");

// Names in ascending order, 171 units with their NULs, "Setup" at 90 and "UsbSupport" at 160.
constexpr bool TokenMapNamesAreSorted() {
  for (UINTN Name = 1; Name < sizeof(kTokenMapNames) / sizeof(kTokenMapNames[0]); Name++) {
    const CHAR16* A = kTokenMapNames[Name - 1];
    const CHAR16* B = kTokenMapNames[Name];
    UINTN Index = 0;
    while (A[Index] != 0 && A[Index] == B[Index]) {
      Index++;
    }
    if (A[Index] >= B[Index]) {
      return false;
    }
  }
  return true;
}
static_assert(TokenMapNamesAreSorted(), "names in ascending order");
constexpr UINTN TokenMapNameUnits() {
  UINTN Units = 0;
  for (const CHAR16* Name : kTokenMapNames) {
    for (UINTN Index = 0; Name[Index] != 0; Index++) {
      Units++;
    }
    Units++;
  }
  return Units;
}
static_assert(TokenMapNameUnits() == TOKEN_MAP_NAME_TABLE_LENGTH, "171 CHAR16 units in the name pool");
static_assert(TokenMapNameOffset(u"Setup") == 90 && TokenMapNameOffset(u"UsbSupport") == 160,
              "the variables' names at 90 and 160");

// The telling bytes of the "Setup" image, and the ranges clear of every location.
constexpr bool TokenMapRangesMissTheLocations() {
  for (const TOKEN_MAP_IMAGE_RANGE& Range : kTokenMapSetupRanges) {
    for (const TOKEN_MAP_LOCATION_ROW& Row : kTokenMapLocations) {
      if (Range.First < Row.Offset + TokenMapTokenSize(Row.Token) && Row.Offset <= Range.Last) {
        return false;
      }
    }
  }
  return true;
}
static_assert(TokenMapRangesMissTheLocations(), "image ranges lie outside the token locations");

constexpr bool TokenMapSetupImageHoldsTheTellingBytes() {
  struct Telling {
    UINT16 Offset;
    UINT8 Value;
  };
  const Telling Bytes[] = {{0x000, 0x01}, {0x030, 0x02}, {0x33A, 0x01},
                           {0x33B, 0x00}, {0xB74, 0x00}, {0xBDD, 0x01}};
  for (const Telling& T : Bytes) {
    if (kTokenMapSetupImage[T.Offset] != T.Value) {
      return false;
    }
  }
  for (UINTN Offset = 0x0C2; Offset <= 0x0E0; Offset += 2) {
    if (kTokenMapSetupImage[Offset] != 0x0A) {
      return false;
    }
  }
  for (UINTN Offset = 0xBFA; Offset <= 0xC09; Offset++) {
    if (kTokenMapSetupImage[Offset] != 0x01) {
      return false;
    }
  }
  return true;
}
static_assert(TokenMapSetupImageHoldsTheTellingBytes(), "telling bytes of the \"Setup\" image");

constexpr bool TokenMapKeysAscend() {
  for (UINTN Pair = 1; Pair < TOKEN_MAP_KEY_PAIR_COUNT; Pair++) {
    if (kTokenMapKeyPairs[Pair].Key <= kTokenMapKeyPairs[Pair - 1].Key) {
      return false;
    }
  }
  return kTokenMapKeyPairs[0].Key != 0 && kTokenMapKeyPairs[TOKEN_MAP_KEY_PAIR_COUNT].Key == 0 &&
         kTokenMapKeyPairs[TOKEN_MAP_KEY_PAIR_COUNT].Value == 0;
}
static_assert(TokenMapKeysAscend(), "key map: strictly ascending keys, closed by {0, 0}");

#endif  // CORVANIX_TOKEN_MAP_DATA_H_
