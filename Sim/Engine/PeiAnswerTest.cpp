// The PEI phase's answer as DXE reads it: a stop comes back as the stop it was, and an answer
// that lacks what DXE starts from is refused with a message instead of being half read.
#include <gtest/gtest.h>

#include "Engine/Boot.h"
#include "Engine/PeiRun.h"

namespace corvanix {
namespace {

using Json = nlohmann::ordered_json;

Json Answer() {
  return Json{
      {"board", Json::object()},
      {"tokens", Json::object()},
      {"modules", Json::array({{{"name", "EcInitPei"}, {"ran", true}, {"status", 0}, {"unmet", ""}},
                               {{"name", "LanWakePei"}, {"ran", false}, {"status", 0}, {"unmet", "x"}}})},
      {"stop", nullptr},
      {"ops", Json::array()}};
}

TEST(PeiAnswer, StopsComeBackTypedAndMapToTheirExitStatus) {
  const struct {
    const char* kind;
    MachineStop::Kind expected;
    int exit;  // 0: the board went off as the firmware meant; 1: it hung or faulted
  } cases[] = {{"powered_off", MachineStop::Kind::PoweredOff, 0},
               {"hang", MachineStop::Kind::Hang, 1},
               {"fault", MachineStop::Kind::Fault, 1}};
  for (const auto& c : cases) {
    Json a = Answer();
    a["stop"] = {{"kind", c.kind}, {"reason", std::string("stopped: ") + c.kind}};
    auto read = ReadPeiAnswer(a);
    ASSERT_TRUE(read.ok()) << read.error();
    ASSERT_TRUE(read->stop.has_value()) << c.kind;
    EXPECT_EQ(read->stop->kind, c.expected) << c.kind;
    EXPECT_EQ(read->stop->reason, std::string("stopped: ") + c.kind);
    EXPECT_EQ(ExitStatus(*read->stop), c.exit) << c.kind;
  }
  auto plain = ReadPeiAnswer(Answer());
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_FALSE(plain->stop.has_value());
  ASSERT_EQ(plain->modules.size(), 2u);
  EXPECT_EQ(plain->modules[1].name, "LanWakePei");
  EXPECT_FALSE(plain->modules[1].ran);
  EXPECT_EQ(plain->modules[1].unmet, "x");
}

TEST(PeiAnswer, AnAnswerWithoutWhatDxeStartsFromIsRefused) {
  const struct {
    const char* what;
    Json answer;
    const char* message;
  } cases[] = {
      {"its own error", Json{{"error", "unknown setting 'x'"}}, "unknown setting 'x'"},
      {"not an object", Json::array(), "not an object"},
      {"no board",
       [] {
         Json a = Answer();
         a.erase("board");
         return a;
       }(),
       "board state"},
      {"tokens not an object",
       [] {
         Json a = Answer();
         a["tokens"] = 3;
         return a;
       }(),
       "token state"},
      {"a module without a name",
       [] {
         Json a = Answer();
         a["modules"][0].erase("name");
         return a;
       }(),
       "module record"},
      {"a stop of no known kind",
       [] {
         Json a = Answer();
         a["stop"] = {{"kind", "melted"}, {"reason", "?"}};
         return a;
       }(),
       "stop"},
      {"a stop without a reason",
       [] {
         Json a = Answer();
         a["stop"] = {{"kind", "hang"}};
         return a;
       }(),
       "stop"},
  };
  for (const auto& c : cases) {
    auto read = ReadPeiAnswer(c.answer);
    ASSERT_FALSE(read.ok()) << c.what;
    EXPECT_NE(read.error().find(c.message), std::string::npos) << c.what << ": " << read.error();
  }
}

}  // namespace
}  // namespace corvanix
