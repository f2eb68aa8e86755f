// What the loader application prints of every interface the DXE drivers publish, and what the
// host compares with the simulator: per protocol a list of pieces, each reached from the
// interface by a pointer path (as `corvanix dump --path` follows it: each offset names the
// 8-byte pointer to read and go to), with its length and the offsets of the pointers it holds.
// The list itself (kPublishedInterfaces, OvmfInterfaces.h) is made by the build from what each
// driver's Module.json says it produces and the layout its header describes (Ovmf/Plan).
//
// Pointers are the one thing two loaders place differently. A pointer slot is therefore printed
// as the image that holds its target and the target's offset in that image, not as an address;
// every other byte is printed as it is.
//
// Freestanding: used by the application (an image) and by the host runner alike.

#ifndef CORVANIX_OVMF_PUBLISHED_INTERFACES_H_
#define CORVANIX_OVMF_PUBLISHED_INTERFACES_H_

#include <Uefi/BaseTypes.h>

#include "LineMarker.h"

namespace corvanix_ovmf {

inline constexpr UINT32 kMaxPathDepth = 2;
inline constexpr UINT32 kMaxPointers = 12;
inline constexpr UINT32 kMaxPieces = 16;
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

}  // namespace corvanix_ovmf

#include "OvmfInterfaces.h"

namespace corvanix_ovmf {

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
}  // namespace corvanix_ovmf

#endif  // CORVANIX_OVMF_PUBLISHED_INTERFACES_H_
