// The pieces of a published DXE interface that the OVMF run prints and compares: the record, then
// every table, string and record its pointers lead to, each with the pointer path that reaches
// it (as `corvanix dump --path` follows it), its length and the offsets of the pointers it holds.
// They are read off the interface as a boot left it, with the interface's layout (Layout.h): a
// count from memory (CountField) or a string's length is what that boot found.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <Layout.h>

#include "Core/Result.h"

namespace corvanix {

class Machine;

struct InterfacePieceText {
  std::vector<uint32_t> path;
  uint32_t length = 0;
  std::vector<uint32_t> pointers;
};

// The pieces of the interface of `layout` at `interface` (8-byte pointers); none for a layout
// of no bytes (an interface installed as NULL). `name` names the interface in errors.
Result<std::vector<InterfacePieceText>> InterfacePieces(const std::string& name, const LAYOUT& layout,
                                                        Machine& m, uint64_t interface);

}  // namespace corvanix
