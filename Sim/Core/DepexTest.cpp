#include <gtest/gtest.h>

#include <set>

#include "Core/Depex.h"

namespace corvanix {
namespace {

struct DepexCase {
  const char* expression;
  std::set<std::string> installed;
  bool expected;
};

class DepexEvaluation : public ::testing::TestWithParam<DepexCase> {};

TEST_P(DepexEvaluation, CompilesAndEvaluatesOverInstalledInterfaces) {
  const DepexCase& c = GetParam();
  auto code = CompileDepex(c.expression);
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(code->back(), depex::kEnd);
  auto result = EvaluateDepex(*code, [&](const Guid& g) { return c.installed.count(GuidName(g)) != 0; });
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, c.expected) << c.expression << " -> " << DescribeDepex(*code);
}

INSTANTIATE_TEST_SUITE_P(
    Expressions, DepexEvaluation,
    ::testing::Values(DepexCase{"TRUE", {}, true}, DepexCase{"FALSE", {}, false},
                      DepexCase{"gEcRegisterPpiGuid", {}, false},
                      DepexCase{"gEcRegisterPpiGuid", {"gEcRegisterPpiGuid"}, true},
                      DepexCase{"gEcRegisterPpiGuid AND gLanWakePpiGuid", {"gEcRegisterPpiGuid"}, false},
                      DepexCase{"gEcRegisterPpiGuid OR gLanWakePpiGuid", {"gLanWakePpiGuid"}, true},
                      DepexCase{"NOT gEcRegisterPpiGuid", {}, true},
                      // AND binds tighter than OR; parentheses override.
                      DepexCase{"gTokenStorePpiGuid OR gEcRegisterPpiGuid AND gLanWakePpiGuid",
                                {"gTokenStorePpiGuid"},
                                true},
                      DepexCase{"(gTokenStorePpiGuid OR gEcRegisterPpiGuid) AND gLanWakePpiGuid",
                                {"gTokenStorePpiGuid"},
                                false},
                      DepexCase{"31BA576A-040A-44DB-A681-538D6CF75DD6", {"gEcRegisterPpiGuid"}, true}),
    [](const ::testing::TestParamInfo<DepexCase>& info) { return "Case" + std::to_string(info.index); });

TEST(DepexCompile, RefusesMalformedExpressionsNamingTheFault) {
  struct Bad {
    const char* expression;
    const char* message;
  } cases[] = {
      {"", "empty"},
      {"gNoSuchGuid", "unknown GUID name 'gNoSuchGuid'"},
      {"gEcRegisterPpiGuid AND", "ends too early"},
      {"(TRUE", "missing ')'"},
      {"TRUE TRUE", "unexpected 'TRUE'"},
  };
  for (const Bad& b : cases) {
    auto code = CompileDepex(b.expression);
    ASSERT_FALSE(code.ok()) << b.expression;
    EXPECT_NE(code.error().find(b.message), std::string::npos) << b.expression << ": " << code.error();
  }
}

TEST(DepexEvaluate, RefusesMalformedPrograms) {
  auto none = [](const Guid&) { return false; };
  EXPECT_FALSE(EvaluateDepex({depex::kAnd, depex::kEnd}, none).ok());  // underflow
  EXPECT_FALSE(EvaluateDepex({depex::kPush, 1, 2, 3}, none).ok());     // PUSH cut short
  EXPECT_FALSE(EvaluateDepex({depex::kTrue}, none).ok());              // no END
  EXPECT_FALSE(EvaluateDepex({depex::kEnd}, none).ok());               // empty stack
  EXPECT_FALSE(EvaluateDepex({0x42, depex::kEnd}, none).ok());         // unknown opcode
}

TEST(Guid, ParsesAndFormatsRegistryText) {
  Guid g;
  ASSERT_TRUE(Guid::Parse("{31ba576a-040a-44db-a681-538d6cf75dd6}", &g));
  EXPECT_EQ(g.ToString(), "31BA576A-040A-44DB-A681-538D6CF75DD6");
  EXPECT_EQ(g.bytes[0], 0x6A);  // Data1 little-endian in memory
  EXPECT_EQ(g.bytes[8], 0xA6);
  EXPECT_FALSE(Guid::Parse("31BA576A-040A-44DB-A681-538D6CF75DD", &g));
  EXPECT_FALSE(Guid::Parse("31BA576A+040A-44DB-A681-538D6CF75DD6", &g));
}

}  // namespace
}  // namespace corvanix
