// The side files against the images the build made, and the DWARF reader against
// llvm-symbolizer reading the same side files.
#include "Debug/DebugInfo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "Core/Files.h"
#include "Engine/ModuleCatalog.h"
#include "Image/PeImage.h"

namespace corvanix {
namespace {

std::vector<uint8_t> Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> ModuleNames() {
  auto catalog = LoadCatalog(FindBuildPaths().Manifest());
  EXPECT_TRUE(catalog.ok()) << catalog.error();
  std::vector<std::string> names;
  if (catalog.ok())
    for (const ModuleDescription& m : *catalog) names.push_back(m.name);
  return names;
}

// The side file holds the image as it ships, at the same RVAs (the reader refuses it otherwise),
// and its DWARF describes that image: the function at the entry point is the entry function and
// starts there, and every line and function of the DWARF lies in the image's code.
TEST(DebugInfo, SideFileDescribesTheShippedImageOfEveryModule) {
  const BuildPaths paths = FindBuildPaths();
  for (const std::string& name : ModuleNames()) {
    SCOPED_TRACE(name);
    const auto image = Bytes(paths.Image(name));
    auto info = DebugInfo::Parse(image, Bytes(paths.DebugFile(name)), name);
    ASSERT_TRUE(info.ok()) << info.error();
    auto pe = ParsePeImage(image);
    ASSERT_TRUE(pe.ok()) << pe.error();
    EXPECT_EQ(info->DebugImageBase(), pe->preferredBase);
    const FunctionRange* entry = info->FunctionAt(pe->entryRva);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->name, "ModuleEntry");
    EXPECT_EQ(entry->first, pe->entryRva);
    auto inCode = [&](uint32_t first, uint32_t end) {
      for (const PeSection& s : pe->sections)
        if ((s.characteristics & kPeScnMemExecute) != 0 && first >= s.virtualAddress &&
            end <= s.virtualAddress + s.virtualSize)
          return true;
      return false;
    };
    ASSERT_FALSE(info->Statements().empty());
    for (const DebugInfo::Statement& st : info->Statements())
      EXPECT_TRUE(inCode(st.rva, st.end)) << st.at.file << ":" << st.at.line << " at rva " << st.rva;
    for (const FunctionRange& f : info->Functions()) EXPECT_TRUE(inCode(f.first, f.end)) << f.name;
  }
}

// llvm-symbolizer's answer for side-file addresses: the innermost frame's function, file, line.
std::vector<std::string> Symbolize(const std::string& debugPath, const std::vector<uint64_t>& addresses) {
  std::string cmd = "llvm-symbolizer --obj=" + debugPath + " --inlines --functions=short --output-style=GNU";
  for (uint64_t a : addresses) cmd += " " + std::to_string(a);
  std::vector<std::string> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::string all;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
  pclose(p);
  // GNU style with --inlines: each address gives its frames (function line, file:line line),
  // innermost first, and addresses are not separated; the next address starts after the frames
  // of this one, so the outermost frame is told by asking again without --inlines.
  std::istringstream lines(all);
  std::string fn, at;
  while (std::getline(lines, fn) && std::getline(lines, at)) out.push_back(fn + " " + at);
  return out;
}

TEST(DebugInfo, AgreesWithLlvmSymbolizer) {
  const BuildPaths paths = FindBuildPaths();
  for (const std::string& name : {std::string("SioEcPei"), std::string("EcInitPei"), std::string("TokenMapDxe")}) {
    SCOPED_TRACE(name);
    auto info = DebugInfo::Read(paths.Image(name), paths.DebugFile(name));
    ASSERT_TRUE(info.ok()) << info.error();
    // Statement starts, one address at a time (each answer's frames are read alone).
    size_t compared = 0;
    for (size_t i = 0; i < info->Statements().size(); i += 5) {
      const DebugInfo::Statement& s = info->Statements()[i];
      const uint64_t at = info->DebugImageBase() + s.rva;
      auto frames = Symbolize(paths.DebugFile(name), {at});
      ASSERT_FALSE(frames.empty()) << at;
      const FunctionRange* f = info->FunctionAt(s.rva);
      auto line = info->LineAt(s.rva);
      ASSERT_NE(f, nullptr) << "rva " << s.rva;
      ASSERT_TRUE(line.has_value()) << "rva " << s.rva;
      const std::string ours = f->name + " " + line->file + ":" + std::to_string(line->line);
      EXPECT_EQ(frames.front().substr(0, frames.front().find(" (discriminator")), ours) << "rva " << s.rva;
      ++compared;
    }
    EXPECT_GT(compared, 3u);
  }
}

TEST(DebugInfo, RefusesASideFileOfAnotherImage) {
  const BuildPaths paths = FindBuildPaths();
  auto info = DebugInfo::Read(paths.Image("EcInitPei"), paths.DebugFile("SioEcPei"));
  ASSERT_FALSE(info.ok());
  EXPECT_NE(info.error().find("its sections are not those of the image"), std::string::npos) << info.error();
  // A side file whose code differs from the image's in one byte is not that image's.
  auto image = Bytes(paths.Image("EcInitPei"));
  auto debug = Bytes(paths.DebugFile("EcInitPei"));
  // The first section's PointerToRawData, in the side file's section table.
  auto le = [&](size_t at, unsigned n) {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v |= uint64_t{debug.at(at + i)} << (8 * i);
    return v;
  };
  const size_t coff = le(kPeLfanewOffset, 4) + 4;
  const size_t table = coff + kPeCoffHeaderSize + le(coff + 16, 2);
  debug.at(le(table + 20, 4) + 1) ^= 0x01;
  auto changed = DebugInfo::Parse(image, debug, "changed");
  ASSERT_FALSE(changed.ok());
  EXPECT_NE(changed.error().find("(section .text)"), std::string::npos) << changed.error();
  auto missing = DebugInfo::Read(paths.Image("EcInitPei"), paths.buildDir + "/fw/NoSuchModule.debug");
  EXPECT_FALSE(missing.ok());
}

// Damaged side files are refused or read partly, never read out of bounds (the sanitizer build
// sees any such read).
TEST(DebugInfo, TruncatedOrFlippedSideFilesAreHandled) {
  const BuildPaths paths = FindBuildPaths();
  const auto image = Bytes(paths.Image("SioEcPei"));
  const auto debug = Bytes(paths.DebugFile("SioEcPei"));
  for (size_t cut = debug.size() / 2; cut < debug.size(); cut += debug.size() / 17) {
    std::vector<uint8_t> d(debug.begin(), debug.begin() + static_cast<std::ptrdiff_t>(cut));
    (void)DebugInfo::Parse(image, d, "cut");
  }
  for (size_t at = 0x400; at < debug.size(); at += 97) {
    std::vector<uint8_t> d = debug;
    d[at] ^= 0xFF;
    (void)DebugInfo::Parse(image, d, "flipped");
  }
}

}  // namespace
}  // namespace corvanix
