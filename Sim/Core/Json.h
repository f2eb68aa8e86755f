// Reading JSON that comes from outside the run: a user's file (an NV store, a trace, a request),
// a build file a damaged disk or an editor may have changed, a child's console. Nesting is bounded
// before anything walks the value (dumping, comparing and copying a value recurse once per level,
// so a file nested a hundred thousand levels deep would exhaust the stack), and every refusal is
// one line that starts with what the caller calls the input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Core/Result.h"

namespace corvanix {

// Deeper than any file the simulator reads or writes (a board file nests four levels, a trace
// event two), far shallower than what exhausts a stack.
inline constexpr size_t kJsonMaxDepth = 64;

// Where nesting first goes deeper than `limit` levels of arrays and objects: the byte offset of
// the bracket that opens level limit + 1, or npos when it never does. Brackets inside strings do
// not count; the text need not be valid JSON.
size_t FindJsonTooDeep(std::string_view text, size_t limit = kJsonMaxDepth);

// Parses `text` as one JSON value. Refused, with "WHAT: " in front: nesting deeper than
// `maxDepth` ("nested deeper than 64 levels at byte N"), and text that is not JSON ("not JSON:
// syntax error at byte N: ..."; a number too large for any JSON number counts as one).
Result<nlohmann::json> ParseJson(std::string_view text, const std::string& what, size_t maxDepth = kJsonMaxDepth);
Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text, const std::string& what,
                                                size_t maxDepth = kJsonMaxDepth);

// The message of a JSON library error without its "[json.exception.type_error.302] " prefix.
std::string JsonErrorText(const std::exception& e);

}  // namespace corvanix
