// TOKEN_MAP_PROTOCOL: where the setting tokens of gPlatformTokenSpaceGuid
// live in firmware variables, with the variables' default images. Installed by TokenMapDxe for readers
// outside the package; no functions, only pointers to constant tables.
//
// The header and the tables of members 2 to 10 form one contiguous block, in
// member order, with no padding; every row below is packed by construction
// (natural alignment leaves no gaps) and little-endian.

#ifndef CORVANIX_PROTOCOL_TOKEN_MAP_H_
#define CORVANIX_PROTOCOL_TOKEN_MAP_H_

#include <Uefi/UefiBaseTypes.h>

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

static_assert(sizeof(TOKEN_MAP_HEADER) == 16 && offsetof(TOKEN_MAP_HEADER, ImageSize) == 14,
              "TOKEN_MAP_HEADER: eight UINT16");
static_assert(sizeof(TOKEN_MAP_VARIABLE) == 16 && offsetof(TOKEN_MAP_VARIABLE, Size) == 4 &&
                  offsetof(TOKEN_MAP_VARIABLE, LocationCount) == 8 &&
                  offsetof(TOKEN_MAP_VARIABLE, FirstLocation) == 12,
              "TOKEN_MAP_VARIABLE row");
static_assert(sizeof(TOKEN_LOCATION) == 12 && offsetof(TOKEN_LOCATION, GuidIndex) == 4 &&
                  offsetof(TOKEN_LOCATION, Offset) == 6 && offsetof(TOKEN_LOCATION, Size) == 8,
              "TOKEN_LOCATION row");
static_assert(sizeof(TOKEN_SPACE_ENTRY) == 8 && offsetof(TOKEN_SPACE_ENTRY, TokenCount) == 4,
              "TOKEN_SPACE_ENTRY row");
static_assert(sizeof(TOKEN_ENTRY) == 8 && offsetof(TOKEN_ENTRY, Attributes) == 4 &&
                  offsetof(TOKEN_ENTRY, Size) == 6,
              "TOKEN_ENTRY row");
static_assert(sizeof(VARIABLE_IMAGE_ENTRY) == 8 && offsetof(VARIABLE_IMAGE_ENTRY, ImageOffset) == 4 &&
                  offsetof(VARIABLE_IMAGE_ENTRY, Size) == 6,
              "VARIABLE_IMAGE_ENTRY row");
static_assert(sizeof(TOKEN_KEY_PAIR) == 4 && offsetof(TOKEN_KEY_PAIR, Value) == 2, "TOKEN_KEY_PAIR row");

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

static_assert(sizeof(TOKEN_MAP_PROTOCOL) == 11 * sizeof(VOID*) &&
                  offsetof(TOKEN_MAP_PROTOCOL, Guids) == 6 * sizeof(VOID*) &&
                  offsetof(TOKEN_MAP_PROTOCOL, ImageData) == 9 * sizeof(VOID*) &&
                  offsetof(TOKEN_MAP_PROTOCOL, KeyMap) == 10 * sizeof(VOID*),
              "TOKEN_MAP_PROTOCOL: eleven pointers");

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
