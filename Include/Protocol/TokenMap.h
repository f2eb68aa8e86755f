// TOKEN_MAP_PROTOCOL: where the setting tokens of gPlatformTokenSpaceGuid
// live in firmware variables, with the variables' default images. Installed by TokenMapDxe for readers
// outside the package; no functions, only pointers to constant tables.
//
// The header and the tables of members 2 to 10 form one contiguous block, in
// member order, with no padding; every row below is packed by construction
// (natural alignment leaves no gaps) and little-endian.

#ifndef CORVANIX_PROTOCOL_TOKEN_MAP_H_
#define CORVANIX_PROTOCOL_TOKEN_MAP_H_

#include <Layout.h>
#include <Uefi/BaseTypes.h>

inline constexpr EFI_GUID gTokenMapProtocolGuid = {
    0x76A0009E, 0x96B3, 0x4724, {0xB4, 0x21, 0xC7, 0x39, 0xF9, 0xD2, 0xD5, 0x53}};

// Row counts of the tables, first piece of the block (16 bytes).
struct TOKEN_MAP_HEADER {
  UINT16 VariableCount;    // rows of Variables
  UINT16 LocationCount;    // rows of Locations, entries of LocationIndex
  UINT16 TokenSpaceCount;  // rows of TokenSpaces
  UINT16 TokenCount;       // rows of Tokens
  UINT16 ImageCount;       // rows of Images
  UINT16 GuidCount;        // entries of Guids
  UINT16 NameTableLength;  // CHAR16 units of Names, terminators included
  UINT16 ImageSize;        // bytes of ImageData
};

// A variable that holds tokens (16 bytes).
struct TOKEN_MAP_VARIABLE {
  UINT16 NameOffset;     // name in Names, in CHAR16 units
  UINT16 GuidIndex;      // vendor GUID in Guids
  UINT32 Size;           // size of the variable in bytes
  UINT32 LocationCount;  // Locations rows in this variable
  UINT32 FirstLocation;  // row number of the first of them
};

// A place where a token's value is stored (12 bytes).
struct TOKEN_LOCATION {
  UINT32 Token;      // token number
  UINT16 GuidIndex;  // token space in Guids
  UINT16 Offset;     // byte offset of the value in the variable
  UINT32 Size;       // bytes of the value
};

// A token space listed in Tokens (8 bytes).
struct TOKEN_SPACE_ENTRY {
  UINT32 GuidIndex;   // token space in Guids
  UINT32 TokenCount;  // Tokens rows of this space, in TokenSpaces order
};

// A token (8 bytes).
struct TOKEN_ENTRY {
  UINT32 Token;       // token number
  UINT16 Attributes;  // attribute word
  UINT16 Size;        // bytes of the value
};

// A variable whose default contents ImageData holds (8 bytes).
struct VARIABLE_IMAGE_ENTRY {
  UINT16 NameOffset;   // name in Names, in CHAR16 units
  UINT16 GuidIndex;    // vendor GUID in Guids
  UINT16 ImageOffset;  // byte offset of the image in ImageData
  UINT16 Size;         // bytes of the image
};

// A key/value pair of KeyMap (4 bytes); the list ends with {0, 0}.
struct TOKEN_KEY_PAIR {
  UINT16 Key;
  UINT16 Value;
};

// The interface: eleven pointers (64-bit in DXE).
struct TOKEN_MAP_PROTOCOL {
  CONST TOKEN_MAP_HEADER* Header;       // the block
  CONST TOKEN_MAP_VARIABLE* Variables;  // Header + 16
  CONST TOKEN_LOCATION* Locations;
  CONST TOKEN_SPACE_ENTRY* TokenSpaces;
  CONST TOKEN_ENTRY* Tokens;
  CONST VARIABLE_IMAGE_ENTRY* Images;
  CONST EFI_GUID* Guids;
  CONST UINT16* LocationIndex;  // Locations row numbers in ascending Token order
  CONST CHAR16* Names;          // NUL-terminated UTF-16 names
  CONST UINT8* ImageData;
  CONST TOKEN_KEY_PAIR* KeyMap;  // separate array, not part of the block
};

// ---------------------------------------------------------------------------
// The published layouts
// ---------------------------------------------------------------------------

inline constexpr LAYOUT_FIELD kTokenMapHeaderFields[] = {
    LAYOUT_FIELD_OF(TOKEN_MAP_HEADER, VariableCount, LAYOUT_UINT, 2, 1),
    LAYOUT_FIELD_OF(TOKEN_MAP_HEADER, LocationCount, LAYOUT_UINT, 2, 1),
    LAYOUT_FIELD_OF(TOKEN_MAP_HEADER, TokenSpaceCount, LAYOUT_UINT, 2, 1),
    LAYOUT_FIELD_OF(TOKEN_MAP_HEADER, TokenCount, LAYOUT_UINT, 2, 1),
    LAYOUT_FIELD_OF(TOKEN_MAP_HEADER, ImageCount, LAYOUT_UINT, 2, 1),
    LAYOUT_FIELD_OF(TOKEN_MAP_HEADER, GuidCount, LAYOUT_UINT, 2, 1),
    LAYOUT_FIELD_OF(TOKEN_MAP_HEADER, NameTableLength, LAYOUT_UINT, 2, 1),
    LAYOUT_FIELD_OF(TOKEN_MAP_HEADER, ImageSize, LAYOUT_UINT, 2, 1),
};
inline constexpr LAYOUT kTokenMapHeaderLayout = LAYOUT_OF(TOKEN_MAP_HEADER, kTokenMapHeaderFields);

inline constexpr LAYOUT_FIELD kTokenMapVariableFields[] = {
    LAYOUT_FIELD_OF(TOKEN_MAP_VARIABLE, NameOffset, LAYOUT_UINT, 2, 1),
    LAYOUT_FIELD_OF(TOKEN_MAP_VARIABLE, GuidIndex, LAYOUT_UINT, 2, 1),
    LAYOUT_FIELD_OF(TOKEN_MAP_VARIABLE, Size, LAYOUT_UINT, 4, 1),
    LAYOUT_FIELD_OF(TOKEN_MAP_VARIABLE, LocationCount, LAYOUT_UINT, 4, 1),
    LAYOUT_FIELD_OF(TOKEN_MAP_VARIABLE, FirstLocation, LAYOUT_UINT, 4, 1),
};
inline constexpr LAYOUT kTokenMapVariableLayout = LAYOUT_OF(TOKEN_MAP_VARIABLE, kTokenMapVariableFields);

inline constexpr LAYOUT_FIELD kTokenLocationFields[] = {
    LAYOUT_FIELD_OF(TOKEN_LOCATION, Token, LAYOUT_UINT, 4, 1),
    LAYOUT_FIELD_OF(TOKEN_LOCATION, GuidIndex, LAYOUT_UINT, 2, 1),
    LAYOUT_FIELD_OF(TOKEN_LOCATION, Offset, LAYOUT_UINT, 2, 1),
    LAYOUT_FIELD_OF(TOKEN_LOCATION, Size, LAYOUT_UINT, 4, 1),
};
inline constexpr LAYOUT kTokenLocationLayout = LAYOUT_OF(TOKEN_LOCATION, kTokenLocationFields);

inline constexpr LAYOUT_FIELD kTokenSpaceEntryFields[] = {
    LAYOUT_FIELD_OF(TOKEN_SPACE_ENTRY, GuidIndex, LAYOUT_UINT, 4, 1),
    LAYOUT_FIELD_OF(TOKEN_SPACE_ENTRY, TokenCount, LAYOUT_UINT, 4, 1),
};
inline constexpr LAYOUT kTokenSpaceEntryLayout = LAYOUT_OF(TOKEN_SPACE_ENTRY, kTokenSpaceEntryFields);

inline constexpr LAYOUT_FIELD kTokenEntryFields[] = {
    LAYOUT_FIELD_OF(TOKEN_ENTRY, Token, LAYOUT_UINT, 4, 1),
    LAYOUT_FIELD_OF(TOKEN_ENTRY, Attributes, LAYOUT_UINT, 2, 1),
    LAYOUT_FIELD_OF(TOKEN_ENTRY, Size, LAYOUT_UINT, 2, 1),
};
inline constexpr LAYOUT kTokenEntryLayout = LAYOUT_OF(TOKEN_ENTRY, kTokenEntryFields);

inline constexpr LAYOUT_FIELD kVariableImageEntryFields[] = {
    LAYOUT_FIELD_OF(VARIABLE_IMAGE_ENTRY, NameOffset, LAYOUT_UINT, 2, 1),
    LAYOUT_FIELD_OF(VARIABLE_IMAGE_ENTRY, GuidIndex, LAYOUT_UINT, 2, 1),
    LAYOUT_FIELD_OF(VARIABLE_IMAGE_ENTRY, ImageOffset, LAYOUT_UINT, 2, 1),
    LAYOUT_FIELD_OF(VARIABLE_IMAGE_ENTRY, Size, LAYOUT_UINT, 2, 1),
};
inline constexpr LAYOUT kVariableImageEntryLayout =
    LAYOUT_OF(VARIABLE_IMAGE_ENTRY, kVariableImageEntryFields);

inline constexpr LAYOUT_FIELD kTokenKeyPairFields[] = {
    LAYOUT_FIELD_OF(TOKEN_KEY_PAIR, Key, LAYOUT_UINT, 2, 1),
    LAYOUT_FIELD_OF(TOKEN_KEY_PAIR, Value, LAYOUT_UINT, 2, 1),
};
inline constexpr LAYOUT kTokenKeyPairLayout = LAYOUT_OF(TOKEN_KEY_PAIR, kTokenKeyPairFields);

// The one-value elements of Guids, LocationIndex, Names and ImageData.
inline constexpr LAYOUT_FIELD kTokenMapGuidFields[] = {LAYOUT_SCALAR(EFI_GUID, LAYOUT_GUID, 16)};
inline constexpr LAYOUT kTokenMapGuidLayout = LAYOUT_OF(EFI_GUID, kTokenMapGuidFields);
inline constexpr LAYOUT_FIELD kTokenMapRowNumberFields[] = {LAYOUT_SCALAR(UINT16, LAYOUT_UINT, 2)};
inline constexpr LAYOUT kTokenMapRowNumberLayout = LAYOUT_OF(UINT16, kTokenMapRowNumberFields);
inline constexpr LAYOUT_FIELD kTokenMapNameUnitFields[] = {LAYOUT_SCALAR(CHAR16, LAYOUT_UINT, 2)};
inline constexpr LAYOUT kTokenMapNameUnitLayout = LAYOUT_OF(CHAR16, kTokenMapNameUnitFields);
inline constexpr LAYOUT_FIELD kTokenMapImageByteFields[] = {LAYOUT_SCALAR(UINT8, LAYOUT_UINT, 1)};
inline constexpr LAYOUT kTokenMapImageByteLayout = LAYOUT_OF(UINT8, kTokenMapImageByteFields);

// The key map is read up to its {0, 0} pair; no reader should go further than this many pairs.
inline constexpr UINT16 TOKEN_MAP_KEY_MAP_READ_BOUND = 1024;

inline constexpr LAYOUT_FIELD kTokenMapFields[] = {
    LAYOUT_ROWS_OF(TOKEN_MAP_PROTOCOL, Header, kTokenMapHeaderLayout, 1, nullptr),
    LAYOUT_ROWS_OF(TOKEN_MAP_PROTOCOL, Variables, kTokenMapVariableLayout, 0, "Header.VariableCount"),
    LAYOUT_ROWS_OF(TOKEN_MAP_PROTOCOL, Locations, kTokenLocationLayout, 0, "Header.LocationCount"),
    LAYOUT_ROWS_OF(TOKEN_MAP_PROTOCOL, TokenSpaces, kTokenSpaceEntryLayout, 0, "Header.TokenSpaceCount"),
    LAYOUT_ROWS_OF(TOKEN_MAP_PROTOCOL, Tokens, kTokenEntryLayout, 0, "Header.TokenCount"),
    LAYOUT_ROWS_OF(TOKEN_MAP_PROTOCOL, Images, kVariableImageEntryLayout, 0, "Header.ImageCount"),
    LAYOUT_ROWS_OF(TOKEN_MAP_PROTOCOL, Guids, kTokenMapGuidLayout, 0, "Header.GuidCount"),
    LAYOUT_ROWS_OF(TOKEN_MAP_PROTOCOL, LocationIndex, kTokenMapRowNumberLayout, 0, "Header.LocationCount"),
    LAYOUT_ROWS_OF(TOKEN_MAP_PROTOCOL, Names, kTokenMapNameUnitLayout, 0, "Header.NameTableLength"),
    LAYOUT_ROWS_OF(TOKEN_MAP_PROTOCOL, ImageData, kTokenMapImageByteLayout, 0, "Header.ImageSize"),
    LAYOUT_FIELD{"KeyMap", LAYOUT_POINTER, 0, 1, &kTokenKeyPairLayout, LAYOUT_TO_ROWS_UNTIL_ZERO,
                 TOKEN_MAP_KEY_MAP_READ_BOUND, nullptr, offsetof(TOKEN_MAP_PROTOCOL, KeyMap),
                 sizeof(TOKEN_MAP_PROTOCOL::KeyMap)},
};
inline constexpr LAYOUT kTokenMapLayout = LAYOUT_OF(TOKEN_MAP_PROTOCOL, kTokenMapFields);

static_assert(LayoutMatchesBuild(kTokenMapLayout), "TOKEN_MAP_PROTOCOL: eleven pointers, packed rows");
static_assert(LayoutMatchesBuild(kTokenMapGuidLayout) &&
                  LayoutSize(kTokenMapGuidLayout, 8) == sizeof(EFI_GUID),
              "Guids: 16-byte rows");

// Block offsets of the pieces with the published counts (1, 136, 1, 118, 2,
// 9, 171, 0x0D40); the block is 6782 bytes.
inline constexpr UINTN TOKEN_MAP_BLOCK_VARIABLES_OFFSET = 0x0010;
inline constexpr UINTN TOKEN_MAP_BLOCK_LOCATIONS_OFFSET = 0x0020;
inline constexpr UINTN TOKEN_MAP_BLOCK_TOKEN_SPACES_OFFSET = 0x0680;
inline constexpr UINTN TOKEN_MAP_BLOCK_TOKENS_OFFSET = 0x0688;
inline constexpr UINTN TOKEN_MAP_BLOCK_IMAGES_OFFSET = 0x0A38;
inline constexpr UINTN TOKEN_MAP_BLOCK_GUIDS_OFFSET = 0x0A48;
inline constexpr UINTN TOKEN_MAP_BLOCK_LOCATION_INDEX_OFFSET = 0x0AD8;
inline constexpr UINTN TOKEN_MAP_BLOCK_NAMES_OFFSET = 0x0BE8;
inline constexpr UINTN TOKEN_MAP_BLOCK_IMAGE_DATA_OFFSET = 0x0D3E;
inline constexpr UINTN TOKEN_MAP_BLOCK_SIZE = 6782;

static_assert(
    TOKEN_MAP_BLOCK_LOCATIONS_OFFSET + 136 * sizeof(TOKEN_LOCATION) == TOKEN_MAP_BLOCK_TOKEN_SPACES_OFFSET &&
        TOKEN_MAP_BLOCK_TOKENS_OFFSET + 118 * sizeof(TOKEN_ENTRY) == TOKEN_MAP_BLOCK_IMAGES_OFFSET &&
        TOKEN_MAP_BLOCK_GUIDS_OFFSET + 9 * sizeof(EFI_GUID) == TOKEN_MAP_BLOCK_LOCATION_INDEX_OFFSET &&
        TOKEN_MAP_BLOCK_NAMES_OFFSET + 171 * sizeof(CHAR16) == TOKEN_MAP_BLOCK_IMAGE_DATA_OFFSET &&
        TOKEN_MAP_BLOCK_IMAGE_DATA_OFFSET + 0x0D40 == TOKEN_MAP_BLOCK_SIZE,
    "token map block layout");

#endif  // CORVANIX_PROTOCOL_TOKEN_MAP_H_
