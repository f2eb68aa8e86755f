// The OVMF run's interface list as the build made it: one entry for every interface a driver of
// the boot produces, with the pieces a reader of that interface reaches.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Core/Depex.h"
#include "Engine/ModuleCatalog.h"
#include "PublishedInterfaces.h"

namespace corvanix {
namespace {

using corvanix_ovmf::InterfacePiece;
using corvanix_ovmf::kPublishedInterfaces;
using corvanix_ovmf::PublishedInterface;

const PublishedInterface* Find(const std::string& name) {
  for (const PublishedInterface& p : kPublishedInterfaces)
    if (name == p.Name) return &p;
  return nullptr;
}

TEST(OvmfPlan, EveryInterfaceADriverProducesIsListedOnce) {
  auto catalog = LoadCatalog(BuildPaths{CORVANIX_BUILD_DIR}.Manifest());
  ASSERT_TRUE(catalog.ok()) << catalog.error();
  std::vector<std::string> produced;
  for (const ModuleDescription& d : BootModules(*catalog, Phase::Dxe))
    for (const std::string& g : d.produces) produced.push_back(g);
  ASSERT_EQ(std::size(kPublishedInterfaces), produced.size());
  for (size_t i = 0; i < produced.size(); ++i) {
    SCOPED_TRACE(produced[i]);
    Guid listed;
    std::memcpy(listed.bytes.data(), kPublishedInterfaces[i].Guid, sizeof(EFI_GUID));  // as it lies in memory
    EXPECT_EQ(listed, KnownGuid(produced[i])) << kPublishedInterfaces[i].Name;
  }
}

// The drive names table: the record, its five rows, and the name each row points to (the names
// with their NUL: "System Modular Bay HDD", "System eSATA HDD", "Dock eSATA HDD", "MiniCard SSD",
// "Internal HDD").
TEST(OvmfPlan, PiecesFollowEveryPointerToWhatItLeadsTo) {
  const PublishedInterface* drives = Find("DRIVE_NAME_TABLE_PROTOCOL");
  ASSERT_NE(drives, nullptr);
  struct Want {
    std::vector<UINT32> path;
    UINT32 length;
    std::vector<UINT32> pointers;
  };
  const std::vector<Want> want = {{{}, 16, {8}},     {{8}, 5 * 24, {8, 32, 56, 80, 104}},
                                  {{8, 8}, 23, {}},  {{8, 32}, 17, {}},
                                  {{8, 56}, 15, {}}, {{8, 80}, 13, {}},
                                  {{8, 104}, 13, {}}};
  ASSERT_EQ(drives->PieceCount, want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("piece " + std::to_string(i));
    const InterfacePiece& p = drives->Pieces[i];
    EXPECT_EQ(std::vector<UINT32>(p.Path, p.Path + p.Depth), want[i].path);
    EXPECT_EQ(p.Length, want[i].length);
    EXPECT_EQ(std::vector<UINT32>(p.Pointers, p.Pointers + p.PointerCount), want[i].pointers);
  }
  // A protocol installed with no interface has no pieces; a table of functions is its pointers.
  const PublishedInterface* ready = Find("GPIO_TOKENS_READY_PROTOCOL");
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->PieceCount, 0u);
  const PublishedInterface* pattern = Find("EC_PATTERN_PROTOCOL");
  ASSERT_NE(pattern, nullptr);
  ASSERT_EQ(pattern->PieceCount, 1u);
  EXPECT_EQ(pattern->Pieces[0].Length, 8u);
  EXPECT_EQ(pattern->Pieces[0].PointerCount, 1u);
}

}  // namespace
}  // namespace corvanix
