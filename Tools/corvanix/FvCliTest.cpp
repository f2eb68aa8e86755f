// `corvanix fv` and `boot --fv` as tools use them, and the packed volume checked by an outside
// parser (UEFIExtract): it must print nothing and find every module with its name, sections and
// dependency expression.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "Core/Depex.h"
#include "Engine/ModuleCatalog.h"
#include "Fv/FirmwareVolume.h"
#include "Image/TeImage.h"

#include "CliRun.h"

namespace corvanix {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The expression as UEFIExtract prints it: one opcode per line, GUIDs in registry form.
std::string ExpressionLines(const std::vector<uint8_t>& program) {
  std::string out;
  for (size_t i = 0; i < program.size(); ++i) {
    switch (program[i]) {
      case depex::kPush: {
        Guid g;
        std::copy_n(program.begin() + i + 1, 16, g.bytes.begin());
        out += "PUSH " + g.ToString() + "\n";
        i += 16;
        break;
      }
      case depex::kAnd:
        out += "AND\n";
        break;
      case depex::kOr:
        out += "OR\n";
        break;
      case depex::kNot:
        out += "NOT\n";
        break;
      case depex::kTrue:
        out += "TRUE\n";
        break;
      case depex::kFalse:
        out += "FALSE\n";
        break;
      case depex::kEnd:
        out += "END\n";
        break;
      default:
        out += "opcode " + std::to_string(program[i]) + "\n";
    }
  }
  return out;
}

class FvCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("corvanix-fv-" + std::to_string(::getpid()) + "-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto catalog = LoadCatalog(std::string(CORVANIX_BUILD_DIR) + "/modules.json");
    ASSERT_TRUE(catalog.ok()) << catalog.error();
    for (Phase p : {Phase::Pei, Phase::Dxe}) {
      for (auto& m : BootModules(*catalog, p)) modules_.push_back(m);
    }
    ASSERT_FALSE(modules_.empty());
    volume_ = (dir_ / "Corvanix4500.fv").string();
    CliRun packed = Corvanix("fv --out " + volume_);
    ASSERT_EQ(packed.exit, 0) << packed.out;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string volume_;
  std::vector<ModuleDescription> modules_;
};

TEST_F(FvCliTest, UefiExtractFindsEveryModuleWithoutAComplaint) {
  // UEFIExtract exits 0 even when it complains, so any output at all is a failure.
  CliRun which = Shell("command -v UEFIExtract");
  ASSERT_EQ(which.exit, 0) << "UEFIExtract is missing: run scripts/install-deps.sh (package uefitool-cli)";
  for (const char* mode : {"report", "dump"}) {
    CliRun r = Shell("cd " + dir_.string() + " && UEFIExtract Corvanix4500.fv " + mode);
    EXPECT_EQ(r.exit, 0) << mode;
    EXPECT_EQ(r.out, "") << "UEFIExtract " << mode << " complained";
  }
  std::string report = Slurp(dir_ / "Corvanix4500.fv.report.txt");
  ASSERT_THAT(report, HasSubstr("Volume Top File"));

  // The dump is a folder per volume, a folder per file ("N Name"), a folder per section.
  fs::path volumeDir;
  for (const auto& e : fs::directory_iterator(dir_ / "Corvanix4500.fv.dump")) {
    if (e.is_directory()) volumeDir = e.path();
  }
  ASSERT_FALSE(volumeDir.empty());
  size_t moduleFiles = 0;
  for (const auto& e : fs::directory_iterator(volumeDir)) {
    if (!e.is_directory()) continue;
    std::string info = Slurp(e.path() / "info.txt");
    if (info.find("Subtype: PEI module") != std::string::npos ||
        info.find("Subtype: DXE driver") != std::string::npos)
      ++moduleFiles;
  }
  EXPECT_EQ(moduleFiles, modules_.size());

  for (const ModuleDescription& m : modules_) {
    SCOPED_TRACE(m.name);
    const std::string guid = m.fileGuid.ToString();
    EXPECT_THAT(report, HasSubstr(guid + " | " + m.name));
    fs::path fileDir;
    for (const auto& e : fs::directory_iterator(volumeDir)) {
      std::string leaf = e.path().filename().string();
      if (leaf.size() > m.name.size() &&
          leaf.compare(leaf.size() - m.name.size() - 1, std::string::npos, " " + m.name) == 0)
        fileDir = e.path();
    }
    ASSERT_FALSE(fileDir.empty()) << "no file named " << m.name << " in the dump";
    std::string info = Slurp(fileDir / "info.txt");
    EXPECT_THAT(info, HasSubstr("File GUID: " + guid));
    EXPECT_THAT(info, HasSubstr(m.phase == Phase::Pei ? "Subtype: PEI module" : "Subtype: DXE driver"));
    EXPECT_THAT(info, HasSubstr("Header checksum: ")) << info;
    EXPECT_THAT(info, ::testing::Not(HasSubstr("invalid"))) << info;
    const std::string depexName = m.phase == Phase::Pei ? "PEI dependency section" : "DXE dependency section";
    std::string depexInfo;
    bool image = false, ui = false;
    for (const auto& s : fs::directory_iterator(fileDir)) {
      std::string leaf = s.path().filename().string();
      if (leaf.find(depexName) != std::string::npos) depexInfo = Slurp(s.path() / "info.txt");
      if (leaf.find("PE32 image section") != std::string::npos ||
          leaf.find("TE image section") != std::string::npos)
        image = true;
      if (leaf.find("UI section") != std::string::npos) ui = true;
    }
    EXPECT_TRUE(image) << "no image section";
    EXPECT_TRUE(ui) << "no user-interface section";
    // UEFIExtract parses boolean programs only; one that places the driver AFTER (or BEFORE)
    // another file it shows as a section of the opcode, the 16-byte file GUID and END.
    if (AssociatedFile(m.depex))
      EXPECT_THAT(depexInfo, HasSubstr("Body size: 12h (18)")) << depexInfo;
    else
      EXPECT_THAT(depexInfo, HasSubstr("Parsed expression:\n" + ExpressionLines(m.depex)));
  }
}

TEST_F(FvCliTest, ListAndReportShowEveryModule) {
  CliRun list = Corvanix("fv --list " + volume_);
  ASSERT_EQ(list.exit, 0) << list.out;
  CliRun json = Corvanix("fv --list " + volume_ + " --report json");
  ASSERT_EQ(json.exit, 0) << json.out;
  auto report = nlohmann::json::parse(json.out);
  EXPECT_EQ(report["volume_size"].get<uint64_t>(), fs::file_size(volume_));
  for (const ModuleDescription& m : modules_) {
    SCOPED_TRACE(m.name);
    std::string row;
    std::istringstream lines(list.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(m.name + " ", 0) == 0) row = line;
    }
    ASSERT_FALSE(row.empty()) << list.out;
    EXPECT_THAT(row, HasSubstr(m.phase == Phase::Pei ? " PEIM " : " DRIVER "));
    EXPECT_THAT(row, HasSubstr(m.fileGuid.ToString()));
    EXPECT_THAT(row, HasSubstr(DescribeDepex(m.depex)));
    bool found = false;
    for (const auto& f : report["files"]) {
      if (f["name"] != m.name) continue;
      found = true;
      // The image as the volume stores it: TE for a PEI module, the PE32+ file for a driver.
      std::ifstream in(std::string(CORVANIX_FW_DIR) + "/" + m.name + ".efi", std::ios::binary);
      std::vector<uint8_t> efi{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      uint64_t stored = efi.size();
      if (m.phase == Phase::Pei) {
        auto te = ConvertToTe(efi);
        ASSERT_TRUE(te.ok()) << te.error();
        stored = te->size();
        EXPECT_LT(stored, efi.size());
      }
      EXPECT_EQ(f["image_size"].get<uint64_t>(), stored);
    }
    EXPECT_TRUE(found) << json.out;
  }
  uint64_t files = 0;
  for (const auto& f : report["files"]) files += f["file_size"].get<uint64_t>();
  EXPECT_LE(report["used"].get<uint64_t>() + report["free"].get<uint64_t>(),
            report["volume_size"].get<uint64_t>());
  EXPECT_GT(report["used"].get<uint64_t>(), files) << "the header counts as used";
}

TEST_F(FvCliTest, MalformedVolumeIsRefusedByListAndBoot) {
  std::vector<uint8_t> good;
  {
    std::ifstream in(volume_, std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto parsed = fv::ParseVolume(good, volume_);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const fv::File& first = parsed->files.front();
  struct Case {
    const char* what;
    size_t keep;  // bytes kept (truncation), or the whole volume
    size_t flip;  // a byte to change, or npos
    std::string message;
  };
  const Case cases[] = {
      {"data checksum", good.size(), first.offset + 40,
       "file " + first.guid.ToString() + ": the data checksum is wrong"},
      {"truncated", good.size() / 2, std::string::npos, "the volume is truncated"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad(good.begin(), good.begin() + c.keep);
    if (c.flip != std::string::npos) bad[c.flip] ^= 0x40;
    std::string path = (dir_ / "bad.fv").string();
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bad.data()), static_cast<std::streamsize>(bad.size()));
    }
    for (const std::string& args : {"fv --list " + path, "boot --fv " + path}) {
      CliRun r = Corvanix(args);
      EXPECT_NE(r.exit, 0) << c.what << ": " << args;
      EXPECT_THAT(r.out, HasSubstr(path + ": ")) << c.what << ": " << args;
      EXPECT_THAT(r.out, HasSubstr(c.message)) << c.what << ": " << args;
    }
  }
}

// The volume holds the modules in the order Volume.json gives, not in the order of the folder
// names, and that is the order the list shows; a module folder that Volume.json does not name
// follows the named modules of its phase, by name.
TEST_F(FvCliTest, VolumeOrderComesFromTheVolumeDescription) {
  auto order = nlohmann::json::parse(Slurp(fs::path(CORVANIX_SOURCE_DIR) / "Volume.json"));
  auto catalog = LoadCatalog(BuildPaths{CORVANIX_BUILD_DIR}.Manifest());
  ASSERT_TRUE(catalog.ok()) << catalog.error();
  std::vector<std::string> listed, expected;
  for (Phase phase : {Phase::Pei, Phase::Dxe}) {
    std::vector<std::string> named, others;
    for (const auto& name : order[phase == Phase::Pei ? "pei" : "dxe"])
      named.push_back(name.get<std::string>());
    for (const ModuleDescription& m : BootModules(*catalog, phase))
      if (std::find(named.begin(), named.end(), m.name) == named.end()) others.push_back(m.name);
    std::sort(others.begin(), others.end());
    listed.insert(listed.end(), named.begin(), named.end());
    expected.insert(expected.end(), named.begin(), named.end());
    expected.insert(expected.end(), others.begin(), others.end());
  }
  auto parsed = fv::ReadVolumeFile(volume_);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  std::vector<std::string> inVolume;
  for (const fv::File& f : parsed->files) {
    if (!f.name.empty()) inVolume.push_back(f.name);
  }
  EXPECT_EQ(inVolume, expected);
  std::vector<std::string> sorted = listed;
  std::sort(sorted.begin(), sorted.begin() + static_cast<ptrdiff_t>(order["pei"].size()));
  EXPECT_NE(sorted, listed) << "the PEI order is not the folders' alphabetical order";

  // The module folders are globbed again on every build, so a new Module.json needs no configure
  // by hand: CMake keeps the globs it checks in VerifyGlobs.cmake.
  std::string globs = Slurp(fs::path(CORVANIX_BUILD_DIR) / "CMakeFiles" / "VerifyGlobs.cmake");
  for (const char* pattern : {"/Pei/*/Module.json", "/Dxe/*/Module.json"})
    EXPECT_THAT(globs, HasSubstr(std::string(CORVANIX_SOURCE_DIR) + pattern)) << globs;
}

// One line and exit 2, naming the image file and the module, from the packer and from a boot.
TEST_F(FvCliTest, AnImageCopiedOverAnotherModulesIsRefused) {
  const fs::path from = CORVANIX_BUILD_DIR, build = dir_ / "build";
  fs::create_directories(build / "fw");
  fs::copy_file(from / "modules.json", build / "modules.json");
  for (const ModuleDescription& m : modules_) {
    fs::copy_file(from / "fw" / (m.name + ".efi"), build / "fw" / (m.name + ".efi"));
    fs::copy_file(from / "fw" / (m.name + ".efi.sha256"), build / "fw" / (m.name + ".efi.sha256"));
  }
  const std::string s3 = (build / "fw" / "S3PatternPei.efi").string();
  fs::copy_file(build / "fw" / "SioEcPei.efi", s3, fs::copy_options::overwrite_existing);
  const std::string env = "CORVANIX_BUILD_DIR=" + build.string() + " ";
  const std::string line =
      "corvanix: " + s3 + ": this is the image of module SioEcPei, not of module S3PatternPei\n";
  for (const std::string& args : {"fv --out " + (dir_ / "new.fv").string(), "boot --fv " + volume_}) {
    SCOPED_TRACE(args);
    CliRun r = Shell(env + CORVANIX_BUILD_DIR + "/bin/corvanix " + args);
    EXPECT_EQ(r.exit, 2) << r.out;
    EXPECT_EQ(r.out, line);
  }
  EXPECT_FALSE(fs::exists(dir_ / "new.fv"));
}

TEST_F(FvCliTest, BootFromTheVolumeNeedsTheImageEngine) {
  CliRun r = Corvanix("boot --engine native --fv " + volume_);
  EXPECT_EQ(r.exit, 2) << r.out;
  EXPECT_THAT(r.out, HasSubstr("needs --engine image"));
}

}  // namespace
}  // namespace corvanix
