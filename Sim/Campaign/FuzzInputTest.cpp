#include "Campaign/FuzzInput.h"

#include <gtest/gtest.h>

#include "Board/Settings.h"

namespace corvanix {
namespace {

using Json = nlohmann::ordered_json;

TEST(FuzzInput, SeedsDecodeToTheirSettings) {
  struct Case {
    const char* mode;
    std::vector<std::string> settings;
  } cases[] = {
      {"full", {}},
      {"s3", {"ec.regs.13=0x04", "tokens.platform.1144=07"}},
      {"recovery", {"straps=5", "chipset.gpio_lvl1=0x00010002", "rtc.reg_b=0x06"}},
      {"full", {"tokens.mfg.1281=41000080", "tokens.platform.1113=absent"}},
      {"full",
       {"outside.token_store=late", "ec.status=stuck:0x00", "lan.mdic=after:5", "lan.semaphore=never"}},
      {"s3", {"outside.ec_register_protocol=late:2", "dispatch.order=shuffle:7", "outside.token_registry=late"}},
      {"full", {"dxe.fail.AllocatePool=0x8000000000000009@1", "pei.fail.InstallPpi=0x80000003"}},
      {"full",
       {"lan.phy.800.17=0x1234", "ports.0x53a=0x12", "outside.ec_register_protocol=fail:0x8000000000000015"}},
  };
  for (const Case& c : cases) {
    auto bytes = EncodeFuzzCase(c.mode, c.settings);
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    const FuzzCase decoded = DecodeFuzzInput(*bytes);
    EXPECT_EQ(decoded.mode, c.mode);
    Settings expected;
    ASSERT_TRUE(expected.Set("watchdog.accesses", kFuzzWatchdogAccesses).ok());
    for (const std::string& s : c.settings) ASSERT_TRUE(expected.ApplyAssignment(s).ok()) << s;
    EXPECT_EQ(decoded.board, expected.ToJson()) << c.settings.size();
  }
  EXPECT_FALSE(EncodeFuzzCase("full", {"watchdog.accesses=5"}).ok());
  EXPECT_FALSE(EncodeFuzzCase("full", {"lan.mdc=1"}).ok());
}

TEST(FuzzInput, AnyBytesDecodeToSettingsTheBoardTakes) {
  uint64_t x = 0x243F6A8885A308D3ull;
  for (int round = 0; round < 200; ++round) {
    std::vector<uint8_t> bytes(static_cast<size_t>(round % 97));
    for (uint8_t& b : bytes) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<uint8_t>(x);
    }
    const FuzzCase c = DecodeFuzzInput(bytes);
    auto s = Settings::FromJson(nlohmann::json(c.board));
    ASSERT_TRUE(s.ok()) << s.error() << " in " << c.board.dump();
    EXPECT_EQ(s->Text("watchdog.accesses"), kFuzzWatchdogAccesses);
  }
}

TEST(FuzzJudge, FindingsAreFaultsUnaskedHangsAndBrokenPromises) {
  FuzzCase live;
  FuzzCase stuck;
  stuck.board["ec.status"] = "stuck:0x00";
  // The PM window at 0 covers the Super I/O's ports 0x2E/0x2F: the EC is cut off.
  FuzzCase pmOverSio;
  pmOverSio.board["platform.pm_base"] = "0x0000";
  FuzzCase pmElsewhere;
  pmElsewhere.board["platform.pm_base"] = "0x0800";
  // The PM window over the GPIO window (0x500, 0x50 ports): the S5 request lands in the wrong block.
  FuzzCase pmOverGpio;
  pmOverGpio.board["platform.pm_base"] = "0x0520";
  FuzzCase gpioJustAfterPm;
  gpioJustAfterPm.board["platform.gpio_base"] = "0x0440";
  const Json installed = {{"interface", "BOARD_ID_PROTOCOL"}, {"status", 0}};
  const Json boardIdRan = Json::array({{{"name", "BoardIdDxe"}, {"status", 0}}});
  struct Case {
    const char* what;
    const FuzzCase& c;
    Json result;
    bool finding;
  } cases[] = {
      {"ready to boot",
       live,
       {{"result", "ready_to_boot"}, {"exit", 0}, {"modules", boardIdRan}, {"installs", {installed}}},
       false},
      {"powered off", live, {{"result", "powered_off"}, {"exit", 0}}, false},
      {"guest fault", live, {{"result", "fault"}, {"exit", 1}, {"reason", "fault: write to flash"}}, true},
      {"hang with a live EC",
       live,
       {{"result", "hang"}, {"exit", 1}, {"reason", "hang: in EcInitPei"}},
       true},
      {"hang asked for", stuck, {{"result", "hang"}, {"exit", 1}, {"reason", "hang: in EcInitPei"}}, false},
      {"EC cut off", pmOverSio, {{"result", "hang"}, {"exit", 1}, {"reason", "hang: in EcInitPei"}}, false},
      {"PM over GPIO", pmOverGpio, {{"result", "hang"}, {"exit", 1}, {"reason", "hang: in PowerEventPei"}}, false},
      {"GPIO right after PM",
       gpioJustAfterPm,
       {{"result", "hang"}, {"exit", 1}, {"reason", "hang: in PowerEventPei"}},
       true},
      {"PM window moved clear",
       pmElsewhere,
       {{"result", "hang"}, {"exit", 1}, {"reason", "hang: in EcInitPei"}},
       true},
      {"exit disagrees", live, {{"result", "ready_to_boot"}, {"exit", 1}}, true},
      {"BOARD_ID_PROTOCOL missing",
       live,
       {{"result", "ready_to_boot"}, {"exit", 0}, {"modules", boardIdRan}, {"installs", Json::array()}},
       true},
      {"BoardIdDxe never ran",
       live,
       {{"result", "ready_to_boot"}, {"exit", 0}, {"modules", Json::array()}, {"installs", Json::array()}},
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(JudgeFuzzBoot(c.c, c.result).finding, c.finding) << c.what;

  // One kind of hang, whatever its counts; another port is another kind.
  auto key = [&](const char* reason) {
    return JudgeFuzzBoot(live, {{"result", "hang"}, {"exit", 1}, {"reason", reason}}).key;
  };
  EXPECT_EQ(key("hang: EC status at 0x096A stayed 0x00 for 741 polls in EcInitPei"),
            key("hang: EC status at 0x096A stayed 0x00 for 3704 polls in EcInitPei"));
  EXPECT_NE(key("hang: EC status at 0x096A stayed 0x00 for 741 polls in EcInitPei"),
            key("hang: EC status at 0x0966 stayed 0x00 for 741 polls in EcInitPei"));
}

}  // namespace
}  // namespace corvanix
