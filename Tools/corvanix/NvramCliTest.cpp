// corvanix nvram show/get/set/reset, and token settings given with a store that already exists.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "CliRun.h"

namespace {

using Json = nlohmann::json;

class NvramCli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("corvanix-nvram-" + std::to_string(::getpid()) + "-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    nv_ = (dir_ / "nv.json").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Slurp() const {
    std::ifstream in(nv_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The row of one token in `nvram show --json`.
  static Json Row(const Json& shown, const std::string& space, unsigned token) {
    for (const Json& row : shown["tokens"])
      if (row["space"] == space && row["token"] == token) return row;
    return Json();
  }
  std::filesystem::path dir_;
  std::string nv_;
};

// A store made by `set`, read back by `get` and `show`; the rows say where each token lives as the
// token map places it ("Setup" offsets 0x0030, 0x033B, 0x0B74; 1113 and the manufacturing tokens
// outside the map) with the factory byte beside the value; a boot reads what was set.
TEST_F(NvramCli, SetMakesTheStoreAndShowGetAndBootReadIt) {
  CliRun set = Corvanix("nvram set " + nv_ + " 1144=07 LAN_WAKE_ENABLE=01 mfg.1281=01000000");
  ASSERT_EQ(set.exit, 0) << set.out;
  EXPECT_NE(set.out.find("made from the factory values"), std::string::npos) << set.out;
  EXPECT_NE(set.out.find("1144 LAN_WAKE_MODE (Setup+0x033B): 00 -> 07"), std::string::npos) << set.out;
  EXPECT_NE(set.out.find("1042 LAN_WAKE_ENABLE (Setup+0x0030): 02 -> 01"), std::string::npos) << set.out;

  for (auto [token, value] : {std::pair{"1144", "07\n"},
                              {"0x478", "07\n"},
                              {"LAN_WAKE_MODE", "07\n"},
                              {"1042", "01\n"},
                              {"tokens.mfg.1281", "01000000\n"},
                              {"POLICY_SETTING", "00\n"}}) {
    CliRun get = Corvanix("nvram get " + nv_ + " " + token);
    EXPECT_EQ(get.exit, 0) << token << ": " << get.out;
    EXPECT_EQ(get.out, value) << token;
  }
  CliRun none = Corvanix("nvram get " + nv_ + " LAN_WAKE_EVENT");
  EXPECT_EQ(none.exit, 1) << none.out;
  EXPECT_NE(none.out.find("1113 LAN_WAKE_EVENT (not in the token map) has no value"), std::string::npos)
      << none.out;

  CliRun show = Corvanix("nvram show --json " + nv_);
  ASSERT_EQ(show.exit, 0) << show.out;
  const Json shown = Json::parse(show.out);
  EXPECT_EQ(shown["differ"], 3);
  struct Expected {
    const char* space;
    unsigned token;
    Json name, offset, size, value, factory;
    bool differs;
  };
  const Expected rows[] = {
      {"platform", 1042, "LAN_WAKE_ENABLE", 0x030, 1, "01", "02", true},
      {"platform", 1144, "LAN_WAKE_MODE", 0x33B, 1, "07", "00", true},
      {"platform", 1631, "POLICY_SETTING", 0xB74, 1, "00", "00", false},
      {"platform", 1113, "LAN_WAKE_EVENT", nullptr, 1, nullptr, nullptr, false},
      {"platform", 0x0420, nullptr, 0x000, 1, "01", "01", false},
      {"mfg", 1280, "MFG_EVENT_RECORD", nullptr, 7, nullptr, nullptr, false},
      {"mfg", 1281, "MFG_FLAG_WORD", nullptr, 4, "01000000", nullptr, true},
  };
  for (const Expected& e : rows) {
    SCOPED_TRACE(std::string(e.space) + " " + std::to_string(e.token));
    const Json row = Row(shown, e.space, e.token);
    ASSERT_TRUE(row.is_object());
    EXPECT_EQ(row["name"], e.name);
    EXPECT_EQ(row["offset"], e.offset);
    EXPECT_EQ(row["variable"], e.offset.is_null() ? Json() : Json("Setup"));
    EXPECT_EQ(row["size"], e.size);
    EXPECT_EQ(row["value"], e.value);
    EXPECT_EQ(row["default"], e.factory);
    EXPECT_EQ(row["differs"], e.differs);
  }
  // Every token the map places: 114 of them; 0x0630 has twelve 32-byte places.
  size_t located = 0;
  for (const Json& row : shown["tokens"]) located += row["variable"] == "Setup" ? 1 : 0;
  EXPECT_EQ(located, 114u);
  EXPECT_EQ(Row(shown, "platform", 0x0630)["places"], 12);
  EXPECT_EQ(Row(shown, "platform", 0x0630)["size"], 32);

  CliRun text = Corvanix("nvram show " + nv_);
  EXPECT_NE(text.out.find("3 differ from the factory values"), std::string::npos) << text.out;

  CliRun boot = Corvanix("boot --nvram " + nv_);
  EXPECT_EQ(boot.exit, 0) << boot.out;
  EXPECT_NE(boot.out.find("tokens read 1144 LAN_WAKE_MODE (Setup+0x033B) = 07"), std::string::npos)
      << boot.out;
}

// A value of the wrong size, a token that is no token, a damaged or missing file: refused with a
// line naming it, the file as it was; `reset` starts even a damaged file over.
TEST_F(NvramCli, BadChangesAndDamagedStoresAreRefusedAndResetStartsOver) {
  ASSERT_EQ(Corvanix("nvram set " + nv_ + " 1144=07").exit, 0);
  const std::string before = Slurp();
  struct Case {
    const char* args;
    const char* says;
  } cases[] = {
      {"1144=0707", "is 2 bytes, but token 1144 is 1 byte"},
      {"mfg.1280=00", "is 1 byte, but token 1280 is 7 bytes"},
      {"1042=01 1144=zz", "'1144=zz'"},
      {"WAKE=01", "token 'WAKE'"},
      {"1144", "give TOKEN=HEX"},
  };
  for (const Case& c : cases) {
    CliRun r = Corvanix("nvram set " + nv_ + " " + c.args);
    EXPECT_EQ(r.exit, 2) << c.args << ": " << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << ": " << r.out;
    EXPECT_EQ(Slurp(), before) << c.args << " changed the store";
  }
  CliRun missing = Corvanix("nvram show " + (dir_ / "none.json").string());
  EXPECT_EQ(missing.exit, 2) << missing.out;
  EXPECT_NE(missing.out.find("none.json': no such file"), std::string::npos) << missing.out;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "none.json"));

  std::string damaged = before;
  damaged[damaged.find("\"Setup\": \"") + 10] ^= 1;  // one hex digit of the variable
  std::ofstream(nv_, std::ios::trunc) << damaged;
  for (const char* command : {"show", "get", "set"}) {
    CliRun r = Corvanix(std::string("nvram ") + command + " " + nv_ +
                        (std::string(command) == "set"   ? " 1144=00"
                         : std::string(command) == "get" ? " 1144"
                                                         : ""));
    EXPECT_EQ(r.exit, 2) << command << ": " << r.out;
    EXPECT_NE(r.out.find("the file is damaged"), std::string::npos) << command << ": " << r.out;
    EXPECT_NE(r.out.find("nvram reset"), std::string::npos) << command << ": " << r.out;
  }
  EXPECT_EQ(Slurp(), damaged);
  ASSERT_EQ(Corvanix("nvram reset " + nv_).exit, 0);
  CliRun shown = Corvanix("nvram show --json " + nv_);
  ASSERT_EQ(shown.exit, 0) << shown.out;
  EXPECT_EQ(Json::parse(shown.out)["differ"], 0);

  ASSERT_EQ(Corvanix("nvram set " + nv_ + " 1144=absent").exit, 0);
  EXPECT_EQ(Corvanix("nvram get " + nv_ + " 1144").exit, 1);
}

// Token settings give a new store its values; with a store that exists they would change nothing,
// and the boot is refused, naming the command that changes a store, before anything runs.
TEST_F(NvramCli, TokenSettingsWithAnExistingStoreAreRefusedNeverIgnored) {
  ASSERT_EQ(Corvanix("boot -q --nvram " + nv_ + " --set tokens.platform.1144=07").exit, 0);
  EXPECT_EQ(Corvanix("nvram get " + nv_ + " 1144").out, "07\n") << "a new store starts from the settings";
  const std::string before = Slurp();

  const std::string trace = (dir_ / "t.jsonl").string();
  CliRun r = Corvanix("boot --nvram " + nv_ + " --set tokens.platform.1144=00 --trace " + trace);
  EXPECT_EQ(r.exit, 2) << r.out;
  EXPECT_NE(r.out.find("--set tokens.platform.1144=00 would be ignored"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("corvanix nvram set " + nv_ + " 1144=00"), std::string::npos) << r.out;
  EXPECT_EQ(Slurp(), before);
  EXPECT_FALSE(std::filesystem::exists(trace)) << "nothing ran";

  const std::string board = (dir_ / "board.json").string();
  std::ofstream(board) << R"({"tokens.mfg.1281": "01000000"})";
  CliRun fromBoard = Corvanix("boot --nvram " + nv_ + " --board " + board);
  EXPECT_EQ(fromBoard.exit, 2) << fromBoard.out;
  EXPECT_NE(fromBoard.out.find("the board file's tokens.mfg.1281=01000000"), std::string::npos)
      << fromBoard.out;
  EXPECT_NE(fromBoard.out.find("nvram set " + nv_ + " mfg.1281=01000000"), std::string::npos)
      << fromBoard.out;

  // Starting the store over takes the settings.
  ASSERT_EQ(Corvanix("boot -q --nvram " + nv_ + " --reset-nvram --set tokens.platform.1144=00").exit, 0);
  EXPECT_EQ(Corvanix("nvram get " + nv_ + " 1144").out, "00\n");
}

}  // namespace
