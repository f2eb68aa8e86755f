// Boots from the packed firmware volume: the PEI dispatcher walks the volume's PEIM files and runs
// them in place from the mapped flash, the DXE dispatcher loads the volume's DRIVER files (the SMM
// copy of the dual-mode driver included), and the board sees exactly what it sees when the image
// engine loads the images one by one. Every image is checked against its module's description.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <fstream>
#include <string>
#include <vector>

#include "BothEngines.h"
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
                std::optional<std::string> fv, unsigned smiY2k = 0) {
  RegisterImageEngineFactories();
  BootRequest r;
  r.engine = EngineKind::Image;
  r.bootMode = mode;
  r.sets = sets;
  r.readyToBoot = readyToBoot;
  r.fvPath = std::move(fv);
  r.smiY2k = smiY2k;
  r.keepEvents = true;
  return RunBoot(r);
}

// CORVANIX_BUILD_DIR for the scope of a test: the simulator reads the module list, digests and
// images from there.
class BuildDirScope {
 public:
  explicit BuildDirScope(const std::string& dir) { setenv("CORVANIX_BUILD_DIR", dir.c_str(), 1); }
  ~BuildDirScope() { unsetenv("CORVANIX_BUILD_DIR"); }
};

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

  // A copy of the build's module list and recorded digests, with the images `keep` accepts.
  std::string CopyBuild(const std::function<bool(const ModuleDescription&)>& keep) {
    namespace fs = std::filesystem;
    const fs::path from = CORVANIX_BUILD_DIR, to = dir_ / "build";
    fs::create_directories(to / "fw");
    fs::copy_file(from / "modules.json", to / "modules.json");
    for (const ModuleDescription& m : catalog_) {
      const std::string image = m.name + ".efi";
      fs::copy_file(from / "fw" / (image + ".sha256"), to / "fw" / (image + ".sha256"));
      if (keep(m)) fs::copy_file(from / "fw" / image, to / "fw" / image);
    }
    return to.string();
  }

  // Packs the given files into a volume file of the test's own.
  std::string Write(const std::vector<fv::FileInput>& files, uint64_t top = fv::kDefaultTop) {
    auto packed = fv::PackVolumeEndingAt(files, top);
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
    unsigned smi = 0;
  };
  const Case cases[] = {
      {"normal boot", bootmode::kFullConfiguration, {}, 1},
      {"S3 resume", bootmode::kS3Resume, {}, 1},
      {"recovery", bootmode::kRecovery, {}, 1},
      {"ready-to-boot twice", bootmode::kFullConfiguration, {}, 2},
      {"token store absent", bootmode::kFullConfiguration, {"outside.token_store=absent"}, 1},
      {"Y2K SMI into the SMM copy", bootmode::kFullConfiguration, {}, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BootResult files = Boot(c.mode, c.sets, c.readyToBoot, std::nullopt, c.smi);
    BootResult fromVolume = Boot(c.mode, c.sets, c.readyToBoot, volume, c.smi);
    ASSERT_FALSE(fromVolume.setupFailed) << fromVolume.outcome;
    EXPECT_EQ(fromVolume.exitCode, files.exitCode) << fromVolume.outcome;
    EXPECT_EQ(fromVolume.outcome, files.outcome);
    EXPECT_EQ(fromVolume.blocked, files.blocked);
    EXPECT_EQ(fromVolume.log, files.log);
    ExpectSameTrace(files.events, fromVolume.events, "the boot from the volume differs");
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

TEST_F(FirmwareVolumeScenario, PeiModulesRunInPlaceWhereTheVolumeLies) {
  auto files = CatalogVolumeFiles(catalog_, BuildPaths{CORVANIX_BUILD_DIR});
  ASSERT_TRUE(files.ok()) << files.error();
  constexpr uint64_t kOtherTop = 0xFFF00000;
  const std::string volume = Write(*files, kOtherTop);
  auto parsed = fv::ReadVolumeFile(volume);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const uint64_t base = kOtherTop - parsed->length;
  const fv::File* sioEc = nullptr;
  for (const fv::File& f : parsed->files) {
    if (f.name == "SioEcPei") sioEc = &f;
  }
  ASSERT_NE(sioEc, nullptr);
  const fv::Section* te = sioEc->Find(fv::kSectionTe);
  ASSERT_NE(te, nullptr);

  // The PPI's first member points into SioEcPei's TE image, where the volume put it in flash.
  RegisterImageEngineFactories();
  BootRequest r;
  r.engine = EngineKind::Image;
  r.fvPath = volume;
  r.sets = {"fv.top=0xFFF00000"};
  r.until = BootRequest::Until::PeiEnd;
  r.peiOps = nlohmann::ordered_json::array({{{"op", "dump"}, {"target", "EC_REGISTER_PPI"}, {"length", 4}}});
  BootResult booted = RunBoot(r);
  ASSERT_EQ(booted.exitCode, 0) << booted.outcome;
  ASSERT_EQ(booted.peiOps.size(), 1u);
  ASSERT_TRUE(booted.peiOps[0]["ok"].get<bool>()) << booted.peiOps[0].dump();
  const auto& bytes = booted.peiOps[0]["bytes"];
  ASSERT_EQ(bytes.size(), 4u) << bytes.dump();
  uint64_t read = 0;
  for (int i = 3; i >= 0; --i) read = read << 8 | bytes[i].get<uint64_t>();
  EXPECT_GE(read, base + te->offset);
  EXPECT_LT(read, base + te->offset + te->data.size());

  // At the default top the same volume's images lie where they were not rebased for.
  BootResult misplaced = Boot(bootmode::kFullConfiguration, {}, 1, volume);
  EXPECT_EQ(misplaced.exitCode, 2);
  EXPECT_TRUE(misplaced.setupFailed);
  EXPECT_THAT(misplaced.outcome, HasSubstr(volume + ": "));
  EXPECT_THAT(misplaced.outcome, HasSubstr("the TE image is rebased to run at"));
  EXPECT_THAT(misplaced.outcome, HasSubstr("(was the volume packed to lie elsewhere?)"));
}

TEST_F(FirmwareVolumeScenario, DriversAndTheirSmmCopyComeFromTheVolume) {
  const std::string volume = BuildPaths{CORVANIX_BUILD_DIR}.Volume();
  BootResult reference = Boot(bootmode::kFullConfiguration, {}, 1, volume, 1);
  ASSERT_EQ(reference.exitCode, 0) << reference.outcome;
  // A build without the drivers' image files: the images on their own cannot boot DXE, the volume
  // can, Y2kSmiSmm's second instance included.
  BuildDirScope scope(CopyBuild([](const ModuleDescription& m) { return m.phase == Phase::Pei; }));
  BootResult oneByOne = Boot(bootmode::kFullConfiguration, {}, 1, std::nullopt, 1);
  EXPECT_EQ(oneByOne.exitCode, 2);
  EXPECT_THAT(oneByOne.outcome, HasSubstr(".efi"));
  BootResult fromVolume = Boot(bootmode::kFullConfiguration, {}, 1, volume, 1);
  ASSERT_EQ(fromVolume.exitCode, 0) << fromVolume.outcome;
  EXPECT_EQ(fromVolume.log, reference.log);
  EXPECT_TRUE(DiffTraces(reference.events, fromVolume.events).identical);
}

// An image copied over another module's is refused before anything runs, naming the image and
// the module, whether the images boot one by one or the volume holds them.
TEST_F(FirmwareVolumeScenario, AnImageThatIsNotItsModulesIsRefused) {
  namespace fs = std::filesystem;
  const std::string build = CopyBuild([](const ModuleDescription&) { return true; });
  BuildDirScope scope(build);
  const std::string s3 = build + "/fw/S3PatternPei.efi", pattern = build + "/fw/EcPatternDxe.efi";
  auto files = CatalogVolumeFiles(catalog_, BuildPaths{build});
  ASSERT_TRUE(files.ok()) << files.error();
  // A volume whose EcPatternDxe file holds another driver's image.
  std::vector<fv::FileInput> swapped = *files;
  std::vector<uint8_t> other;
  for (const fv::FileInput& f : *files) {
    if (f.name == "EcReadyToBootDxe") other = f.image;
  }
  for (fv::FileInput& f : swapped) {
    if (f.name == "EcPatternDxe") f.image = other;
  }
  const std::string swappedVolume = Write(swapped);

  struct Case {
    const char* what;
    std::optional<std::string> volume;
    std::string swapFrom, swapTo;  // image files copied over another before the boot
    std::string message;
  };
  const std::string volume = BuildPaths{CORVANIX_BUILD_DIR}.Volume();
  const std::string refusedS3 = s3 + ": this is the image of module SioEcPei, not of module S3PatternPei";
  const Case cases[] = {
      {"driver image in the volume", swappedVolume, "", "",
       swappedVolume + ": file EcPatternDxe: this is the image of module EcReadyToBootDxe, not of module EcPatternDxe"},
      {"PEI image file", std::nullopt, "SioEcPei", "S3PatternPei", refusedS3},
      {"PEI image the volume was packed from", volume, "SioEcPei", "S3PatternPei", refusedS3},
      {"driver image file", std::nullopt, "EcReadyToBootDxe", "EcPatternDxe",
       pattern + ": this is the image of module EcReadyToBootDxe, not of module EcPatternDxe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : {"S3PatternPei", "EcPatternDxe"}) {
      fs::copy_file(fs::path(CORVANIX_BUILD_DIR) / "fw" / (std::string(name) + ".efi"),
                    build + "/fw/" + name + ".efi", fs::copy_options::overwrite_existing);
    }
    if (!c.swapFrom.empty())
      fs::copy_file(build + "/fw/" + c.swapFrom + ".efi", build + "/fw/" + c.swapTo + ".efi",
                    fs::copy_options::overwrite_existing);
    BootResult r = Boot(bootmode::kFullConfiguration, {}, 1, c.volume);
    EXPECT_EQ(r.exitCode, 2) << r.outcome;
    EXPECT_TRUE(r.setupFailed);
    EXPECT_EQ(r.outcome, c.message);
    EXPECT_TRUE(Dispatched(r).empty()) << "nothing ran";
  }
  // The packer takes no image that is not its module's either.
  fs::copy_file(build + "/fw/EcReadyToBootDxe.efi", pattern, fs::copy_options::overwrite_existing);
  auto repacked = CatalogVolumeFiles(catalog_, BuildPaths{build});
  ASSERT_FALSE(repacked.ok());
  EXPECT_EQ(repacked.error(), pattern + ": this is the image of module EcReadyToBootDxe, not of module EcPatternDxe");
}

}  // namespace
}  // namespace corvanix
