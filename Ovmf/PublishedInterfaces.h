// What the loader application prints of every interface the DXE drivers publish, and what the
// host compares with the simulator: per protocol a list of pieces, each reached from the
// interface by a pointer path (as `corvanix dump --path` follows it: each offset names the
// 8-byte pointer to read and go to), with its length and the offsets of the pointers it holds.
//
// Pointers are the one thing two loaders place differently. A pointer slot is therefore printed
// as the image that holds its target and the target's offset in that image, not as an address;
// every other byte is printed as it is.
//
// Freestanding: used by the application (an image) and by the host runner alike.

#ifndef CORVANIX_OVMF_PUBLISHED_INTERFACES_H_
#define CORVANIX_OVMF_PUBLISHED_INTERFACES_H_

#include <Protocol/BlankRecord.h>
#include <Protocol/BoardId.h>
#include <Protocol/BootNameTable.h>
#include <Protocol/BoundsTable.h>
#include <Protocol/ByteArray.h>
#include <Protocol/DriveNameTable.h>
#include <Protocol/EcPattern.h>
#include <Protocol/FlagRecord.h>
#include <Protocol/GpioTokensReady.h>
#include <Protocol/HaltLoop.h>
#include <Protocol/KeyCodeMap.h>
#include <Protocol/KeyCodeTable.h>
#include <Protocol/NamePrefix.h>
#include <Protocol/PciIdRecord.h>
#include <Protocol/SpareRecord.h>
#include <Protocol/StatusCodeTable.h>
#include <Protocol/TagRecord.h>
#include <Protocol/TokenMap.h>
#include <Protocol/TripleTable.h>
#include <Protocol/VendorProduct.h>
#include <Protocol/WordRecord.h>
#include <Protocol/ZeroBlock.h>
#include <Uefi/BaseTypes.h>

// Starts every line the loader application prints, so that a reader can pick them out of the
// firmware's own console output on the same port.
#define OVMF_LINE_MARKER "@corvanix-ovmf "

namespace corvanix_ovmf {

inline constexpr UINT32 kMaxPathDepth = 2;
inline constexpr UINT32 kMaxPointers = 12;
inline constexpr UINT32 kMaxPieces = 8;
inline constexpr UINT32 kPointerSize = 8;  // DXE is x64

struct InterfacePiece {
  UINT32 Depth;                   // how many offsets of Path are followed
  UINT32 Path[kMaxPathDepth];     // pointer offsets, from the interface on
  UINT32 Length;                  // bytes printed where the path ends
  UINT32 PointerCount;            // pointer slots among those bytes
  UINT32 Pointers[kMaxPointers];  // their offsets
};

struct PublishedInterface {
  const char* Name;  // `TOKEN_MAP_PROTOCOL`
  const EFI_GUID* Guid;
  UINT32 PieceCount;  // 0: only whether it is installed (its interface is NULL)
  InterfacePiece Pieces[kMaxPieces];
};

// Lengths of the data behind the pointers.
inline constexpr UINT32 kTokenMapBlockBytes = 6782;
inline constexpr UINT32 kTokenKeyMapBytes = 60 * 4;
inline constexpr UINT32 kBootNameEntryBytes = 264;
inline constexpr UINT32 kDriveNameEntryBytes = 24;

// Every interface the 23 drivers publish, in no particular order.
inline constexpr PublishedInterface kPublishedInterfaces[] = {
    {"EC_PATTERN_PROTOCOL", &gEcPatternProtocolGuid, 1, {{0, {}, 8, 1, {0}}}},
    {"GPIO_TOKENS_READY_PROTOCOL", &gGpioTokensReadyProtocolGuid, 0, {}},
    {"BOARD_ID_PROTOCOL", &gBoardIdProtocolGuid, 1, {{0, {}, sizeof(BOARD_ID_PROTOCOL), 0, {}}}},
    {"TOKEN_MAP_PROTOCOL",
     &gTokenMapProtocolGuid,
     3,
     {{0, {}, 88, 11, {0, 8, 16, 24, 32, 40, 48, 56, 64, 72, 80}},
      {1, {0}, kTokenMapBlockBytes, 0, {}},
      {1, {80}, kTokenKeyMapBytes, 0, {}}}},
    {"BOOT_NAME_TABLE_PROTOCOL",
     &gBootNameTableProtocolGuid,
     3,
     {{0, {}, 32, 2, {8, 24}},
      {1, {8}, 6 * kBootNameEntryBytes, 0, {}},
      {1, {24}, 6 * kBootNameEntryBytes, 0, {}}}},
    {"DRIVE_NAME_TABLE_PROTOCOL",
     &gDriveNameTableProtocolGuid,
     7,
     {{0, {}, 16, 1, {8}},
      {1, {8}, 5 * kDriveNameEntryBytes, 5, {8, 32, 56, 80, 104}},
      {2, {8, 8}, 23, 0, {}},      // "System Modular Bay HDD"
      {2, {8, 32}, 17, 0, {}},     // "System eSATA HDD"
      {2, {8, 56}, 15, 0, {}},     // "Dock eSATA HDD"
      {2, {8, 80}, 13, 0, {}},     // "MiniCard SSD"
      {2, {8, 104}, 13, 0, {}}}},  // "Internal HDD"
    {"FLAG_RECORD_PROTOCOL", &gFlagRecordProtocolGuid, 1, {{0, {}, 8, 0, {}}}},
    {"BYTE_ARRAY_PROTOCOL", &gByteArrayProtocolGuid, 1, {{0, {}, 40, 0, {}}}},
    {"BLANK_RECORD_PROTOCOL", &gBlankRecordProtocolGuid, 1, {{0, {}, 8, 0, {}}}},
    {"HALT_LOOP_PROTOCOL", &gHaltLoopProtocolGuid, 1, {{0, {}, 8, 1, {0}}}},
    {"SPARE_RECORD_PROTOCOL", &gSpareRecordProtocolGuid, 1, {{0, {}, 8, 0, {}}}},
    {"PCI_ID_RECORD_PROTOCOL", &gPciIdRecordProtocolGuid, 1, {{0, {}, 16, 0, {}}}},
    {"ZERO_BLOCK_PROTOCOL", &gZeroBlockProtocolGuid, 1, {{0, {}, 16, 0, {}}}},
    {"TAG_RECORD_PROTOCOL", &gTagRecordProtocolGuid, 1, {{0, {}, 28, 0, {}}}},
    {"WORD_RECORD_PROTOCOL", &gWordRecordProtocolGuid, 1, {{0, {}, 8, 0, {}}}},
    {"BOUNDS_TABLE_PROTOCOL", &gBoundsTableProtocolGuid, 2, {{0, {}, 8, 1, {0}}, {1, {0}, 5 * 24, 0, {}}}},
    {"STATUS_CODE_TABLE_PROTOCOL",
     &gStatusCodeTableProtocolGuid,
     2,
     {{0, {}, 16, 1, {8}}, {1, {8}, 23 * 8, 0, {}}}},
    {"KEY_CODE_MAP_PROTOCOL", &gKeyCodeMapProtocolGuid, 2, {{0, {}, 16, 1, {8}}, {1, {8}, 18 * 4, 0, {}}}},
    {"KEY_CODE_TABLE_PROTOCOL",
     &gKeyCodeTableProtocolGuid,
     2,
     {{0, {}, 10, 1, {2}}, {1, {2}, 20 * 5, 0, {}}}},
    {"VENDOR_PRODUCT_PROTOCOL",
     &gVendorProductProtocolGuid,
     5,
     {{0, {}, 16, 2, {0, 8}},
      {1, {0}, 16, 1, {0}},
      {2, {0, 0}, 12, 0, {}},  // "VENDOR_NAME"
      {1, {8}, 16, 1, {0}},
      {2, {8, 0}, 28, 0, {}}}},  // u"Corvanix 4500"
    {"TRIPLE_TABLE_PROTOCOL",
     &gTripleTableProtocolGuid,
     4,
     {{0, {}, 48, 3, {8, 24, 40}},
      {1, {8}, 2 * 16, 0, {}},
      {1, {24}, 1 * 16, 0, {}},
      {1, {40}, 3 * 16, 0, {}}}},
    {"NAME_PREFIX_PROTOCOL", &gNamePrefixProtocolGuid, 2, {{0, {}, 48, 1, {32}}, {1, {32}, 6, 0, {}}}},
};

inline constexpr UINT32 kPublishedInterfaceCount =
    sizeof(kPublishedInterfaces) / sizeof(kPublishedInterfaces[0]);

// Every pointer slot lies inside its piece, and every path is as deep as it says.
constexpr bool PiecesAreWellFormed() {
  for (const PublishedInterface& p : kPublishedInterfaces) {
    if (p.PieceCount > kMaxPieces) return false;
    for (UINT32 i = 0; i < p.PieceCount; ++i) {
      const InterfacePiece& piece = p.Pieces[i];
      if (piece.Depth > kMaxPathDepth || piece.PointerCount > kMaxPointers) return false;
      for (UINT32 k = 0; k < piece.PointerCount; ++k)
        if (piece.Pointers[k] + kPointerSize > piece.Length) return false;
    }
  }
  return true;
}
static_assert(PiecesAreWellFormed(), "a pointer slot outside its piece, or a path too deep");
static_assert(kPublishedInterfaceCount == 22,
              "22 protocols: two from BootDeviceTableDxe, none from "
              "EcReadyToBootDxe and Y2kSmiSmm, one from each other driver");

}  // namespace corvanix_ovmf

#endif  // CORVANIX_OVMF_PUBLISHED_INTERFACES_H_
