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

// PEI and DXE share the walker; only the opcode sets differ.
TEST(DepexEvaluate, OpcodeSetsDifferByPhase) {
  auto all = [](const Guid&) { return true; };
  const Guid g = KnownGuid("gEcRegisterPpiGuid");
  std::vector<uint8_t> before(18, depex::kEnd);
  before[0] = depex::kBefore;
  for (size_t i = 0; i < 16; ++i) before[1 + i] = g.bytes[i];
  for (const std::vector<uint8_t>& program : {std::vector<uint8_t>{depex::kSor, depex::kTrue, depex::kEnd}, before}) {
    auto pei = WalkDepex(program, DepexPhase::Pei);
    ASSERT_FALSE(pei.ok());
    EXPECT_NE(pei.error().find("which PEI does not have"), std::string::npos) << pei.error();
    ASSERT_TRUE(WalkDepex(program, DepexPhase::Dxe).ok()) << DescribeDepex(program);
    EXPECT_FALSE(EvaluateDepex(program, all, DepexPhase::Dxe).ok()) << "an ordering opcode evaluated";
  }
  auto ops = WalkDepex(before, DepexPhase::Dxe);
  ASSERT_EQ(ops->size(), 2u);
  EXPECT_EQ((*ops)[0].guid, g) << "BEFORE's operand";
  EXPECT_EQ((*ops)[1].offset, 17u) << "END follows the 16-byte operand";
}

TEST(DepexEvaluate, PushedGuidsNameEachInterfaceOnce) {
  auto code = CompileDepex("gEcRegisterPpiGuid AND (gTokenStorePpiGuid OR NOT gEcRegisterPpiGuid)");
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(PushedGuids(*code),
            (std::vector<Guid>{KnownGuid("gEcRegisterPpiGuid"), KnownGuid("gTokenStorePpiGuid")}));
  EXPECT_TRUE(PushedGuids({depex::kTrue, depex::kEnd}).empty());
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
