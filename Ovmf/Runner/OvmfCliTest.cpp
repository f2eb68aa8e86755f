// `corvanix ovmf` as a user runs it: exit 0 and the figures when OVMF and the simulator agree,
// exit 2 with the bad option or the missing firmware named.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "CliRun.h"

namespace {

TEST(OvmfCli, AgreementIsExitZeroWithBothWallTimes) {
  CliRun r = Corvanix("ovmf --json");
  ASSERT_EQ(r.exit, 0) << r.out;
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.out;
  EXPECT_EQ(j["agree"], true);
  EXPECT_EQ(j["drivers"], 22) << "every driver but Y2kSmiSmm, which waits for a Framework SMM base";
  EXPECT_EQ(j["ec_writes"], 18);
  EXPECT_GT(j["ovmf_seconds"].get<double>(), 0.0);
  EXPECT_GT(j["simulator_seconds"].get<double>(), 0.0);
  // OVMF's own dispatcher chose an order over the volume; both orders are given, each naming
  // every dispatched driver once (Y2kSmiSmm waits for a Framework SMM base that neither side has).
  EXPECT_EQ(j["dispatch"], "ovmf");
  for (const char* side : {"ovmf", "simulator"}) {
    ASSERT_TRUE(j["order"][side].is_array()) << r.out;
    auto names = j["order"][side].get<std::vector<std::string>>();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << side;
    EXPECT_EQ(names.size(), 22u) << side;
    EXPECT_FALSE(std::binary_search(names.begin(), names.end(), "Y2kSmiSmm")) << side;
  }
}

TEST(OvmfCli, BadOptionsAndAMissingFirmwareAreExitTwo) {
  struct Case {
    const char* args;
    const char* named;
  } cases[] = {
      {"ovmf --timeout 0", "--timeout '0' is not a number of seconds from 1 to 3600"},
      {"ovmf --timeout 5s", "--timeout '5s'"},
      {"ovmf --firmware /nonexistent-ovmf", "OVMF is not installed: /nonexistent-ovmf/OVMF_CODE_4M.fd"},
      {"ovmf --dispatch fast", "--dispatch 'fast' is not ovmf, plan or reverse"},
      {"ovmf --set straps=6", "--set 'straps=6': the OVMF run sets only outside.ec_register_protocol and"},
      {"ovmf --set outside.token_registry=fail:0x8000000000000015", "is late or absent"},
  };
  for (const Case& c : cases) {
    CliRun r = Corvanix(c.args);
    EXPECT_EQ(r.exit, 2) << c.args << ": " << r.out;
    EXPECT_NE(r.out.find(c.named), std::string::npos) << c.args << ": " << r.out;
  }
}

}  // namespace
