/*
 * Text passes a flat bracket scan before the JSON library sees it, so the depth limit costs no
 * recursion. Both public parsers share one template that differs only in the value type, and turn
 * library exceptions into error results with a cleaned message.
 */
#include "Core/Json.h"

#include <cstring>

namespace corvanix {

size_t FindJsonTooDeep(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool inString = false, escaped = false;
  for (size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (inString) {
      // An escape covers exactly one character, so in \\" the second backslash is used up and the
      // quote does end the string.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return at;
        break;
      case ']':
      case '}':
        // Stray closing brackets must not take the unsigned depth below zero, where it would wrap
        // and exceed any limit.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return std::string_view::npos;
}

std::string JsonErrorText(const std::exception& e) {
  const char* what = e.what();
  // "[json.exception.parse_error.101] parse error at ..."
  if (what[0] == '[') {
    // Without the "] " marker the message is kept whole.
    const char* close = std::strstr(what, "] ");
    if (close != nullptr) what = close + 2;
  }
  // The library quotes what it read last, which in a damaged file may be a hundred thousand
  // digits or bytes that are no text: a message stays one readable line.
  constexpr size_t kShown = 200;
  std::string text;
  for (const char* c = what; *c != 0 && text.size() < kShown; ++c) {
    // Going through unsigned char keeps bytes from 0x80 up from comparing as negative; they and
    // control characters such as newlines become '?'.
    const unsigned char u = static_cast<unsigned char>(*c);
    text += u >= 0x20 && u < 0x7F ? *c : '?';
  }
  if (std::strlen(what) > kShown) text += "...";
  return text;
}

namespace {

template <class J>
Result<J> Parse(std::string_view text, const std::string& what, size_t maxDepth) {
  const size_t deep = FindJsonTooDeep(text, maxDepth);
  if (deep != std::string_view::npos)
    return Fail(what + ": nested deeper than " + std::to_string(maxDepth) + " levels at byte " + std::to_string(deep));
  try {
    return J::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // Only the library's own exceptions become results; others, such as a failed allocation, pass
    // through to the caller.
    return Fail(what + ": not JSON: " + JsonErrorText(e));
  }
}

}  // namespace

Result<nlohmann::json> ParseJson(std::string_view text, const std::string& what, size_t maxDepth) {
  return Parse<nlohmann::json>(text, what, maxDepth);
}

Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text, const std::string& what, size_t maxDepth) {
  return Parse<nlohmann::ordered_json>(text, what, maxDepth);
}

}  // namespace corvanix
