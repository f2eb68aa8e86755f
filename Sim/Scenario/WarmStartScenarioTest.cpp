// A warm start (boots one after another in one process, the image engine keeping its emulators,
// translated code and checked files) must change nothing a boot shows: each boot gives the trace,
// log, outcome and board of the same boot made alone, whatever boots ran before it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BothEngines.h"
#include "Core/Files.h"
#include "Engine/Boot.h"
#include "Engine/ImageEngine.h"
#include "Engine/ModuleCatalog.h"
#include "Fv/FirmwareVolume.h"
#include "Engine/Platform.h"
#include "Trace/Trace.h"

namespace corvanix {
namespace {

struct Case {
  const char* name;
  BootRequest request;
};

BootRequest Request(EngineKind engine, uint32_t mode, std::vector<std::string> sets, bool fromVolume) {
  BootRequest r;
  r.engine = engine;
  r.bootMode = mode;
  r.sets = std::move(sets);
  if (fromVolume) r.fvPath = FindBuildPaths().Volume();
  r.keepEvents = true;
  return r;
}

void ExpectAlike(const BootResult& alone, const BootResult& warm, const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_FALSE(alone.setupFailed) << alone.outcome;
  ExpectSameTrace(alone.events, warm.events, "the warm boot's trace differs from the boot made alone");
  EXPECT_EQ(alone.exitCode, warm.exitCode);
  EXPECT_EQ(alone.outcome, warm.outcome);
  EXPECT_EQ(alone.log, warm.log);
  EXPECT_EQ(alone.board, warm.board);
}

// Different boots in turn, twice over: a boot that stopped half way (the stuck EC ends PEI inside
// a port access), boot modes that load other modules, the images from the volume and one by one.
TEST(WarmStart, EachBootGivesWhatTheSameBootGivesAlone) {
  RegisterImageEngineFactories();
  for (EngineKind engine : {EngineKind::Image, EngineKind::Native}) {
    const bool image = engine == EngineKind::Image;
    std::vector<Case> cases = {
        {"full", Request(engine, bootmode::kFullConfiguration, {}, image)},
        {"stuck EC", Request(engine, bootmode::kFullConfiguration,
                             {"ec.status=stuck:0x00", "watchdog.accesses=5000"}, image)},
        {"S3 resume", Request(engine, bootmode::kS3Resume, {"outside.resume_trigger=present"}, image)},
        {"full, a driver's install failing",
         Request(engine, bootmode::kFullConfiguration,
                 {"dxe.fail.InstallProtocolInterface=0x800000000000000F@3"}, image)},
        {"recovery", Request(engine, bootmode::kRecovery, {}, false)},
    };
    std::vector<BootResult> alone;
    for (const Case& c : cases) alone.push_back(RunBoot(c.request));
    ImageWarmStart warm;
    for (int round = 1; round <= 2; ++round) {
      for (size_t i = 0; i < cases.size(); ++i)
        ExpectAlike(alone[i], RunBoot(cases[i].request),
                    std::string(EngineName(engine)) + " engine, " + cases[i].name + ", round " +
                        std::to_string(round));
    }
  }
}

// The boots of a warm start see a volume rewritten between them: a volume that no longer matches
// the build is refused as it is in a new process.
TEST(WarmStart, AVolumeChangedBetweenBootsIsReadAgain) {
  RegisterImageEngineFactories();
  const std::string copy = ::testing::TempDir() + "warm-start-" + std::to_string(::getpid()) + ".fv";
  std::vector<uint8_t> bytes;
  {
    auto text = ReadFileBounded(FindBuildPaths().Volume(), "the volume", 1 << 24);
    ASSERT_TRUE(text.ok()) << text.error();
    bytes.assign(text->begin(), text->end());
  }
  auto write = [&](const std::vector<uint8_t>& b) {
    std::FILE* f = std::fopen(copy.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), f), b.size());
    std::fclose(f);
  };
  write(bytes);
  BootRequest r = Request(EngineKind::Image, bootmode::kFullConfiguration, {}, false);
  r.fvPath = copy;
  ImageWarmStart warm;
  BootResult first = RunBoot(r);
  EXPECT_EQ(first.exitCode, 0) << first.outcome;
  // One byte in the middle of a driver's image changed; the file's length stays.
  {
    auto volume = fv::ParseVolume(bytes, "the volume");
    ASSERT_TRUE(volume.ok()) << volume.error();
    const fv::Section* image = nullptr;
    for (const fv::File& f : volume->files)
      if (f.name == "BoardIdDxe") image = f.Image();
    ASSERT_NE(image, nullptr) << "no BoardIdDxe in the volume";
    std::vector<uint8_t> changed = bytes;
    changed[image->offset + image->data.size() / 2] ^= 0x01;
    write(changed);
  }
  BootResult second = RunBoot(r);
  EXPECT_NE(second.exitCode, 0) << "a changed volume booted as the one before it";
  std::remove(copy.c_str());
}

// The module list is read once per process and looked at again on every load: a digest or the
// list itself rewritten in between is read again (same length, so only its content tells).
TEST(WarmStart, AChangedModuleListIsReadAgain) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(::testing::TempDir()) / ("warm-catalog-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "fw");
  auto write = [](const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::trunc);
    out << text;
  };
  auto list = [&](const char* depex) {
    write(dir / "modules.json", std::string(R"([{"name": "OneDxe", "phase": "dxe", "depex": ")") + depex +
                                    R"(", "guid": "11111111-2222-3333-4444-555555555555"}])");
  };
  list("TRUE");
  write(dir / "fw" / "OneDxe.efi.sha256", std::string(64, 'a'));
  const std::string manifest = BuildPaths{dir.string()}.Manifest();
  auto first = LoadCatalog(manifest);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].imageDigest, std::string(64, 'a'));
  EXPECT_EQ((*first)[0].depexText, "TRUE");

  write(dir / "fw" / "OneDxe.efi.sha256", std::string(64, 'b'));
  list("FALSE");
  auto second = LoadCatalog(manifest);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ((*second)[0].imageDigest, std::string(64, 'b'));
  EXPECT_EQ((*second)[0].depexText, "FALSE");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvanix
