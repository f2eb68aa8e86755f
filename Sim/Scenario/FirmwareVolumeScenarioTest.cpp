// Boots from the packed firmware volume: the PEI dispatcher walks the volume's PEIM files, the DXE
// dispatcher loads the volume's DRIVER files, and the board sees exactly what it sees when the
// image engine loads the images one by one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Core/Depex.h"
#include "Engine/Boot.h"
#include "Engine/ImageEngine.h"
#include "Engine/Platform.h"
#include "Fv/CatalogVolume.h"
#include "Trace/Trace.h"

namespace corvanix {
namespace {

using ::testing::HasSubstr;

BootResult Boot(uint32_t mode, const std::vector<std::string>& sets, unsigned readyToBoot,
                std::optional<std::string> fv) {
  RegisterImageEngineFactories();
  BootRequest r;
  r.engine = EngineKind::Image;
  r.bootMode = mode;
  r.sets = sets;
  r.readyToBoot = readyToBoot;
  r.fvPath = std::move(fv);
  r.keepEvents = true;
  return RunBoot(r);
}

std::vector<std::string> Dispatched(const BootResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.events) {
    if (e["kind"] == "module" && e["op"] == "dispatch") out.push_back(e["name"].get<std::string>());
  }
  return out;
}

class FirmwareVolumeScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    auto catalog = LoadCatalog(BuildPaths{CORVANIX_BUILD_DIR}.Manifest());
    ASSERT_TRUE(catalog.ok()) << catalog.error();
    catalog_ = *catalog;
    dir_ =
        std::filesystem::temp_directory_path() /
        ("corvanix-fvboot-" + std::to_string(::getpid()) + "-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Packs the given files into a volume file of the test's own.
  std::string Write(const std::vector<fv::FileInput>& files) {
    auto packed = fv::PackVolume(files);
    EXPECT_TRUE(packed.ok()) << packed.error();
    std::string path = (dir_ / "test.fv").string();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(packed->data()), static_cast<std::streamsize>(packed->size()));
    return path;
  }

  std::vector<ModuleDescription> catalog_;
  std::filesystem::path dir_;
};

TEST_F(FirmwareVolumeScenario, BootFromTheBuildsVolumeTracesLikeTheImagesOneByOne) {
  const std::string volume = BuildPaths{CORVANIX_BUILD_DIR}.Volume();
  ASSERT_TRUE(std::filesystem::exists(volume)) << volume << " (built by `corvanix fv`)";
  struct Case {
    const char* what;
    uint32_t mode;
    std::vector<std::string> sets;
    unsigned readyToBoot;
  };
  const Case cases[] = {
      {"normal boot", bootmode::kFullConfiguration, {}, 1},
      {"S3 resume", bootmode::kS3Resume, {}, 1},
      {"recovery", bootmode::kRecovery, {}, 1},
      {"ready-to-boot twice", bootmode::kFullConfiguration, {}, 2},
      {"token store absent", bootmode::kFullConfiguration, {"outside.token_store=absent"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BootResult files = Boot(c.mode, c.sets, c.readyToBoot, std::nullopt);
    BootResult fromVolume = Boot(c.mode, c.sets, c.readyToBoot, volume);
    ASSERT_FALSE(fromVolume.setupFailed) << fromVolume.outcome;
    EXPECT_EQ(fromVolume.exitCode, files.exitCode) << fromVolume.outcome;
    EXPECT_EQ(fromVolume.outcome, files.outcome);
    EXPECT_EQ(fromVolume.blocked, files.blocked);
    EXPECT_EQ(fromVolume.log, files.log);
    TraceDiff diff = DiffTraces(files.events, fromVolume.events);
    std::string lines;
    for (const auto& l : diff.lines) lines += l + "\n";
    EXPECT_TRUE(diff.identical) << "the boot from the volume differs:\n" << lines;
    EXPECT_FALSE(Dispatched(fromVolume).empty());
  }
}

TEST_F(FirmwareVolumeScenario, DispatchRunsWhatTheVolumeHoldsWithItsDependencies) {
  auto files = CatalogVolumeFiles(catalog_, BuildPaths{CORVANIX_BUILD_DIR});
  ASSERT_TRUE(files.ok()) << files.error();
  // Without its first PEIM the volume no longer holds that module; every module the one-by-one
  // boot runs still runs unless it was that one, and the missing one never does.
  ASSERT_FALSE(files->empty());
  ASSERT_EQ(files->front().type, fv::kFileTypePeim);
  const std::string dropped = files->front().name;
  std::vector<fv::FileInput> without(files->begin() + 1, files->end());
  BootResult r = Boot(bootmode::kFullConfiguration, {}, 1, Write(without));
  ASSERT_FALSE(r.setupFailed) << r.outcome;
  std::vector<std::string> ran = Dispatched(r);
  EXPECT_EQ(std::count(ran.begin(), ran.end(), dropped), 0) << dropped << " is not in the volume";

  // A module whose dependency the volume's DEPEX section says can never be met is held back,
  // whatever its module description says.
  std::vector<fv::FileInput> never = *files;
  never.front().depex = {depex::kFalse, depex::kEnd};
  r = Boot(bootmode::kFullConfiguration, {}, 1, Write(never));
  ASSERT_FALSE(r.setupFailed) << r.outcome;
  ran = Dispatched(r);
  EXPECT_EQ(std::count(ran.begin(), ran.end(), dropped), 0) << dropped << " has a FALSE dependency";
  std::string blocked;
  for (const auto& b : r.blocked) blocked += b + "\n";
  EXPECT_THAT(blocked, HasSubstr(dropped)) << blocked;
}

}  // namespace
}  // namespace corvanix
