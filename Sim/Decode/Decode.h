// `corvanix dump NAME --decode`: a published structure read from the booted board's memory and
// shown as named fields and rows, with the layout descriptions of Include/ (Layout.h) that the
// compiler also checks the structures against.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <Layout.h>

#include "Core/Machine.h"
#include "Core/Result.h"

namespace corvanix {

// Reads published memory the way `--path` does: each element of `path` reads the pointer stored
// at that byte offset of the current place and moves to where it points; then `length` bytes are
// read there.
using PathReader =
    std::function<Result<std::vector<uint8_t>>(const std::vector<uint64_t>& path, size_t length)>;

// One value read with a layout.
struct Decoded {
  enum class Kind { Number, Bytes, Chars, Text, Guid, Code, Null, Record, Rows };
  std::string name;
  Kind kind = Kind::Number;
  uint64_t number = 0;         // Number; the pointer value of Code, Text (reached by pointer), Rows
  unsigned width = 0;          // Number: bytes
  std::vector<uint8_t> bytes;  // Bytes, Guid (memory order)
  std::string text;         // Chars, Text; a note on a fault found while reading (Text: not zero after NUL)
  bool viaPointer = false;  // Text, Rows, Code: reached through a pointer field
  const LAYOUT* layout = nullptr;  // Record, Rows: the record's layout
  std::vector<Decoded> items;      // Record: the fields; Rows: the records; a number array: the numbers
};

// A structure that --decode knows: the interface name, its phase and its layout, the name of its
// GUID and the module that produces it.
struct DecodeTarget {
  const char* name;
  Phase phase;
  const LAYOUT* layout;
  const char* guidName;
  const char* module;
  const char* header;  // where the GUID and the layout are declared, below Include/
};
// Every interface a module of the boot produces, in volume order: made by the build from the
// modules' descriptions and the layouts of Include/ (Sim/Decode/CMakeLists.txt).
const std::vector<DecodeTarget>& DecodeTargets();
// The target named `name` (an interface name), or an error listing the known names.
Result<DecodeTarget> FindDecodeTarget(const std::string& name);

// The reads a decoding of `layout` needs when no count comes from memory (what a PEI decoding
// asks the PEI side for before it decodes): the record itself and every table a pointer leads to.
struct DecodeView {
  std::vector<uint64_t> path;
  size_t length;
};
std::vector<DecodeView> FixedViews(const LAYOUT& layout, unsigned pointerSize);
// A reader over views read earlier: answers a read that lies within one of them.
PathReader ViewReader(std::vector<std::pair<DecodeView, std::vector<uint8_t>>> views);

// Reads the structure at the end of `path` with `layout`. Counts read from memory are bounded;
// a pointer that cannot be followed, a count beyond the bound or a string with no terminator is
// an error naming the field.
Result<Decoded> DecodeLayout(const LAYOUT& layout, unsigned pointerSize, const PathReader& read);

// The decoding as text for a person: records as "field  value" lines, tables as rows.
std::string FormatDecoded(const Decoded& d);
// The token map as one table of token, name, variable, offset, size, attributes and default,
// with the header, variables, images, GUID and name pools and the key map around it.
std::string FormatTokenMap(const Decoded& d);

// Decodes `target` through `read` and formats it.
Result<std::string> DecodeTargetText(const DecodeTarget& target, const PathReader& read);

}  // namespace corvanix
