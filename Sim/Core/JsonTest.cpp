/*
 * Checks the depth scan alone with exact byte offsets, then both parsers through the error texts a
 * user would see.
 */
#include "Core/Json.h"

#include <gtest/gtest.h>

#include <string>

namespace corvanix {
namespace {

std::string Nested(size_t levels, char open = '[', char close = ']') {
  return std::string(levels, open) + std::string(levels, close);
}

TEST(JsonTest, NestingIsMeasuredOutsideStringsAndStopsAtTheFirstBracketTooDeep) {
  // In the case expecting 11, the braces at bytes 0 and 5 and the bracket at 10 open three levels,
  // so the bracket at 11 is the first too deep.
  struct Case {
    std::string text;
    size_t limit;
    size_t expected;
  } cases[] = {
      {Nested(3), 3, std::string::npos},
      {Nested(4), 3, 3},
      {"{\"a\":{\"b\":[1]}}", 3, std::string::npos},
      {"{\"a\":{\"b\":[[1]]}}", 3, 11},
      // Brackets inside strings, with escaped quotes, are text.
      {"[\"[[[[\\\"[[[[\"]", 1, std::string::npos},
      {"[[],[],[]]", 2, std::string::npos},
      // Not JSON at all still measures.
      {"]]]][[", 1, 5},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FindJsonTooDeep(c.text, c.limit), c.expected) << c.text << " limit " << c.limit;
}

TEST(JsonTest, DeepOrBrokenTextIsRefusedInOneLineNamingTheInput) {
  auto deep = ParseJson(Nested(100000, '{', '}'), "nvram 'x.json'");
  ASSERT_FALSE(deep.ok());
  // Bytes 0 to 63 open the 64 allowed levels, so byte 64 opens the 65th.
  EXPECT_EQ(deep.error(), "nvram 'x.json': nested deeper than 64 levels at byte 64");

  auto deepArray = ParseOrderedJson("{\"a\":" + Nested(200000) + "}", "trace 't': line 3");
  ASSERT_FALSE(deepArray.ok());
  // The object is level 1 and its five-byte start puts the first array at byte 5 as level 2; level
  // 65 then opens at 5 + 63 = 68.
  EXPECT_EQ(deepArray.error(), "trace 't': line 3: nested deeper than 64 levels at byte 68");

  for (const char* text : {"", "{\"a\":", "[1,]", "tru", "1e99999", "\"\n\""}) {
    auto bad = ParseJson(text, "module list 'm.json'");
    ASSERT_FALSE(bad.ok()) << text;
    EXPECT_EQ(bad.error().rfind("module list 'm.json': not JSON: ", 0), 0u) << bad.error();
    EXPECT_EQ(bad.error().find('\n'), std::string::npos) << bad.error();
    EXPECT_EQ(bad.error().find("json.exception"), std::string::npos) << bad.error();
  }

  // Exactly 64 levels still parse, and the dump gives back the 128 brackets.
  auto fine = ParseJson(Nested(64), "x");
  ASSERT_TRUE(fine.ok()) << fine.error();
  EXPECT_EQ(fine->dump().size(), 128u);
}

}  // namespace
}  // namespace corvanix
