// The DWARF of an image's side file (build/fw/NAME.debug): the image's own sections at their RVAs,
// then the DWARF of the same objects. Read here: the line table (address -> file and line) and the
// functions, inlined ones included (address -> innermost function), by RVA of the shipped image.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Core/Result.h"

namespace corvanix {

struct SourceLine {
  std::string file;  // full path as the compiler saw it
  uint32_t line = 0;
};

struct FunctionRange {
  uint32_t first = 0, end = 0;  // RVAs, end exclusive
  std::string name;
  unsigned depth = 0;  // 0 for a function, 1 + its caller's depth for an inlined call
};

class DebugInfo {
 public:
  // Parses `debug` (the side file) against `image` (the shipped image): the side file must begin
  // with the image's sections, the same bytes at the same RVAs. Errors name `origin`.
  static Result<DebugInfo> Parse(std::span<const uint8_t> image, std::span<const uint8_t> debug,
                                 const std::string& origin);
  // Reads both files. Errors: an unreadable file, and those of Parse.
  static Result<DebugInfo> Read(const std::string& imagePath, const std::string& debugPath);

  std::optional<SourceLine> LineAt(uint32_t rva) const;
  // The innermost function holding `rva` (an inlined call rather than the function it is in).
  const FunctionRange* FunctionAt(uint32_t rva) const;
  // Every line of source that has code, with the RVAs of its statements' first instructions.
  struct Statement {
    uint32_t rva;
    uint32_t end;  // RVA of the next row of the table
    SourceLine at;
    bool stmt;  // a statement's start (what a line counts by), not a mid-statement row
  };
  const std::vector<Statement>& Statements() const { return rows_; }
  const std::vector<FunctionRange>& Functions() const { return functions_; }
  // The image's sections.
  struct Section {
    std::string name;
    uint32_t rva, size;
  };
  const std::vector<Section>& Sections() const { return sections_; }
  uint64_t DebugImageBase() const { return debugBase_; }
  // `rva` when it lies in one of the image's sections.
  std::optional<uint32_t> ImageRva(uint64_t rva) const;

 private:
  std::vector<Statement> rows_;           // sorted by rva
  std::vector<FunctionRange> functions_;  // sorted by first, then depth
  std::vector<Section> sections_;
  uint64_t debugBase_ = 0;
  friend struct DwarfParser;
};

}  // namespace corvanix
