// Coverage and the CPU profile from recorded blocks, on a real image's side file: which image a
// block belongs to, how runs of overlapping blocks add up on a line, the drcov table.
#include "Debug/Coverage.h"

#include <gtest/gtest.h>

#include "Debug/Profile.h"
#include "Engine/ModuleCatalog.h"

namespace corvanix {
namespace {

// A TE image that runs in place has no headers below its TE header: the bytes there are the end
// of the file before it, and are that file's.
TEST(CodeMap, AnImageInPlaceHoldsOnlyItsOwnBytes) {
  const std::vector<LoadedModule> modules = {
      {"Before", 0xFFFF0000, 0x1000, "", "", 0},
      {"InPlace", 0xFFFF0E00, 0x1000, "", "", 0xFFFF1000},  // virtual base 0x200 below its first byte
  };
  const struct {
    Addr pc;
    const char* module;
  } kCases[] = {{0xFFFF0000, "Before"},  {0xFFFF0F00, "Before"},  {0xFFFF0FFF, "Before"},
                {0xFFFF1000, "InPlace"}, {0xFFFF1DFF, "InPlace"}, {0xFFFF1E00, nullptr}};
  for (const auto& c : kCases) {
    const LoadedModule* m = ModuleHolding(modules, c.pc);
    if (c.module == nullptr) {
      EXPECT_EQ(m, nullptr) << std::hex << c.pc;
    } else {
      ASSERT_NE(m, nullptr) << std::hex << c.pc;
      EXPECT_EQ(m->name, c.module) << std::hex << c.pc;
    }
  }
}

struct Fixture {
  LoadedModule module;
  std::shared_ptr<const DebugInfo> info;
  const FunctionRange* entry = nullptr;
  std::vector<DebugInfo::Statement> statements;  // the entry function's, in address order
};

// PlatformBasePei's entry function, loaded at an address of our choosing.
Fixture Load(Addr base) {
  const BuildPaths paths = FindBuildPaths();
  Fixture f;
  f.module = {"PlatformBasePei", base, 0x10000, paths.Image("PlatformBasePei"),
              paths.DebugFile("PlatformBasePei")};
  f.info = DebugInfoFor(f.module.imagePath, f.module.debugPath);
  if (!f.info) return f;
  for (const FunctionRange& fn : f.info->Functions())
    if (fn.name == "ModuleEntry" && fn.depth == 0) f.entry = &fn;
  if (f.entry == nullptr) return f;
  for (const DebugInfo::Statement& s : f.info->Statements())
    if (s.stmt && s.rva >= f.entry->first && s.rva < f.entry->end) f.statements.push_back(s);
  return f;
}

TEST(Coverage, RunsOfOverlappingBlocksAddUpOnEachLine) {
  const Fixture f = Load(0x20000000);
  ASSERT_TRUE(f.info);
  ASSERT_NE(f.entry, nullptr);
  ASSERT_GE(f.statements.size(), 2u);
  const DebugInfo::Statement& first = f.statements.front();
  const DebugInfo::Statement& last = f.statements.back();
  ASSERT_NE(first.at.line, last.at.line);
  // The whole function ran twice as one block; a jump into its last statement ran that part
  // three more times as a block of its own (as the emulator translates a jump target anew).
  const uint32_t size = f.entry->end - f.entry->first;
  PhaseRecord phase{"PEI", {f.module}, {}};
  phase.blocks = {{f.module.base + f.entry->first, size, 5, 2},
                  {f.module.base + last.rva, f.entry->end - last.rva, 2, 3},
                  {0x30000000, 16, 4, 7}};  // outside every image: left out
  Coverage coverage({{"PlatformBasePei", f.module.imagePath, f.module.debugPath},
                     {"NoSuchModule", "/nonexistent.efi", "/nonexistent.debug"}});
  coverage.AddBoot({phase});
  const std::string lcov = coverage.Lcov("t");
  EXPECT_NE(lcov.find("DA:" + std::to_string(first.at.line) + ",2\n"), std::string::npos) << lcov;
  EXPECT_NE(lcov.find("DA:" + std::to_string(last.at.line) + ",5\n"), std::string::npos) << lcov;
  EXPECT_NE(lcov.find("FNDA:2,ModuleEntry\n"), std::string::npos) << lcov;
  const auto summary = coverage.Summary();
  ASSERT_EQ(summary.size(), 2u);
  EXPECT_TRUE(summary[0].symbols);
  EXPECT_EQ(summary[0].linesHit, summary[0].lines);
  EXPECT_EQ(summary[0].functionsHit, 1u);
  EXPECT_FALSE(summary[1].symbols);  // no side file: named, nothing counted

  // The same image loaded elsewhere in a second boot counts by RVA, into the same lines; a boot
  // that never ran it leaves them as they were.
  PhaseRecord again{"PEI", {f.module}, {{0x40000000 + f.entry->first, size, 5, 1}}};
  again.modules[0].base = 0x40000000;
  coverage.AddBoot({again});
  coverage.AddBoot({PhaseRecord{"PEI", {f.module}, {}}});
  EXPECT_NE(coverage.Lcov("t").find("DA:" + std::to_string(first.at.line) + ",3\n"), std::string::npos);

  // The profile: instructions are runs times the block's instructions; a block outside the
  // images is counted apart.
  const CpuProfile profile = MakeProfile({phase});
  EXPECT_EQ(profile.instructions, 2u * 5 + 3u * 2 + 7u * 4);
  EXPECT_EQ(profile.blocks, 12u);
  ASSERT_EQ(profile.modules.size(), 2u);
  EXPECT_EQ(profile.modules[0].module, "(outside the images)");
  EXPECT_EQ(profile.modules[1].module, "PlatformBasePei");
  EXPECT_EQ(profile.modules[1].instructions, 16u);
  bool entry = false;
  for (const ProfileEntry& e : profile.functions)
    if (e.module == "PlatformBasePei" && e.function == "ModuleEntry")
      entry = e.instructions == 16 && e.blocks == 5;
  EXPECT_TRUE(entry);
  const std::string table = ProfileTable(profile, 3);
  EXPECT_NE(table.find("CPU profile: 44 instructions in 12 blocks"), std::string::npos) << table;
  EXPECT_NE(table.find("  ModuleEntry (PlatformBasePei.cpp)"), std::string::npos) << table;
}

TEST(Coverage, DrcovNumbersTheModulesOfEveryPhase) {
  const Fixture f = Load(0xFFFF0000);
  ASSERT_TRUE(f.info);
  PhaseRecord pei{"PEI", {f.module}, {{0xFFFF0200, 0x13, 5, 1}}};
  LoadedModule dxe = f.module;
  dxe.name = "Other";
  dxe.base = 0x190000000;
  PhaseRecord dxePhase{"DXE", {f.module, dxe}, {{0x190000210, 0x20, 5, 4}, {0x1000, 8, 2, 1}}};
  dxePhase.modules[0].base = 0x180000000;
  const std::string log = Coverage::Drcov({pei, dxePhase});
  EXPECT_EQ(log.rfind("DRCOV VERSION: 2\n", 0), 0u);
  EXPECT_NE(log.find("Module Table: version 2, count 3\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  2, 0x0000000190000000, 0x0000000190010000, "), std::string::npos) << log;
  const std::string table = "BB Table: 2 bbs\n";
  const size_t at = log.find(table);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string entries = log.substr(at + table.size());
  // start, size, module id: 0x200 in module 0, then 0x210 in module 2 (the DXE phase's second).
  EXPECT_EQ(entries, std::string("\x00\x02\x00\x00\x13\x00\x00\x00"
                                 "\x10\x02\x00\x00\x20\x00\x02\x00",
                                 16));
}

}  // namespace
}  // namespace corvanix
