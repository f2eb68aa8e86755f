// `corvanix ovmf` as a user runs it: exit 0 and the figures when OVMF and the simulator agree,
// exit 2 with the bad option or the missing firmware named.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "CliKill.h"
#include "CliRun.h"
#include "Engine/ModuleCatalog.h"

namespace {

TEST(OvmfCli, AgreementIsExitZeroWithBothWallTimes) {
  auto catalog = corvanix::LoadCatalog(corvanix::BuildPaths{CORVANIX_BUILD_DIR}.Manifest());
  ASSERT_TRUE(catalog.ok()) << catalog.error();
  const size_t drivers = corvanix::BootModules(*catalog, corvanix::Phase::Dxe).size();
  ASSERT_GT(drivers, 0u);
  CliRun r = Corvanix("ovmf --json");
  ASSERT_EQ(r.exit, 0) << r.out;
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.out;
  EXPECT_EQ(j["agree"], true);
  EXPECT_EQ(j["drivers"], drivers - 1) << "every driver but Y2kSmiSmm, which waits for a Framework SMM base";
  EXPECT_EQ(j["ec_writes"], 18);
  EXPECT_GT(j["ovmf_seconds"].get<double>(), 0.0);
  EXPECT_GT(j["simulator_seconds"].get<double>(), 0.0);
  // OVMF's own dispatcher chose an order over the volume; both orders are given, each naming
  // every dispatched driver of the catalog once (Y2kSmiSmm waits for a Framework SMM base that
  // neither side has).
  EXPECT_EQ(j["dispatch"], "ovmf");
  for (const char* side : {"ovmf", "simulator"}) {
    ASSERT_TRUE(j["order"][side].is_array()) << r.out;
    auto names = j["order"][side].get<std::vector<std::string>>();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << side;
    EXPECT_EQ(names.size(), drivers - 1) << side;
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

// Ended from outside while QEMU runs (a stand-in that waits): SIGTERM ends QEMU and removes the
// work folder; after SIGKILL, which cannot be caught, QEMU ends with the run and the run's guard
// removes the work folder; one left by a kill of the guard too is removed by the next run.
TEST(OvmfCli, AKilledRunLeavesNoQemuAndTheNextRunNoWorkFolder) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(::testing::TempDir()) / "ovmf-kill";
  fs::remove_all(dir);
  fs::create_directories(dir / "tmp");
  fs::create_directories(dir / "bin");
  const std::string tmp = (dir / "tmp").string(), quick = (dir / "quick").string();
  const std::string qemu = (dir / "bin/qemu-system-x86_64").string();
  std::ofstream(qemu) << "#!/bin/sh\n[ -e '" << quick << "' ] && exit 0\nexec sleep 600\n";
  fs::permissions(qemu, fs::perms::owner_all);
  KilledRuns runs(tmp, (dir / "bin").string());
  auto qemuRuns = [&] {
    for (int i = 0; i < 500; ++i) {
      for (const std::string& p : runs.Survivors(std::chrono::milliseconds(0)))
        if (p.find(" sleep") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    const pid_t pid = runs.Start({"ovmf"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(qemuRuns());
    ASSERT_EQ(NamesIn(tmp).size(), 1u) << Joined(NamesIn(tmp));
    EXPECT_EQ(NamesIn(tmp)[0].rfind("corvanix-ovmf-" + std::to_string(pid) + "-", 0), 0u) << NamesIn(tmp)[0];
    ::kill(pid, sig);
    const int status = KilledRuns::Wait(pid);
    if (sig == SIGTERM) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
      EXPECT_EQ(Joined(NamesIn(tmp)), "(nothing)");
    }
    EXPECT_EQ(Joined(runs.Survivors()), "(nothing)");
    EXPECT_EQ(Joined(NamesIn(tmp)), "(nothing)");
  }
  // A work folder whose run and guard were both killed at once is removed by the next run,
  // which ends on its own.
  const pid_t killedWithGuard = runs.Start({"ovmf"});
  ASSERT_TRUE(qemuRuns());
  for (const std::string& p : runs.Survivors(std::chrono::milliseconds(0)))
    if (p.find(" corvanix") != std::string::npos) ::kill(std::stoi(p), SIGKILL);
  KilledRuns::Wait(killedWithGuard);
  EXPECT_EQ(Joined(runs.Survivors()), "(nothing)");
  EXPECT_EQ(NamesIn(tmp).size(), 1u) << "the killed run's work folder";
  std::ofstream(quick) << "";
  const pid_t next = runs.Start({"ovmf"});
  KilledRuns::Wait(next);
  EXPECT_EQ(Joined(NamesIn(tmp)), "(nothing)");
  fs::remove_all(dir);
}

}  // namespace
