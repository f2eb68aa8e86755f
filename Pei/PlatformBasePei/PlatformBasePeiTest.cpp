// PlatformBasePei on the simulated board: the data-only PPI and the block its first word points to.
#include <Ppi/PlatformBaseAddress.h>
#include <gtest/gtest.h>

#include "Engine/PeiFixture.h"
#include "Engine/EcMailboxTestSupport.h"

namespace corvanix {
namespace {

using ectest::ToGuid;

TEST(PlatformBasePei, AConsumerFollowingTheFirstWordReadsTheSixteenBytes) {
  PeiFixture f;
  DispatchResult r = f.Boot({"PlatformBasePei"});
  ASSERT_EQ(r.modules.size(), 1u);
  EXPECT_TRUE(r.modules[0].ran);
  EXPECT_EQ(r.modules[0].status, 0u) << "entry status";

  Addr ppi = f.Ppi(ToGuid(gPlatformBaseAddressPpiGuid));
  ASSERT_NE(ppi, 0u) << "PLATFORM_BASE_ADDRESS_PPI located";
  const Addr data = f.machine().Read32(ppi);
  EXPECT_EQ(f.machine().Read32(ppi + 4), 0u) << "word at offset 4";
  EXPECT_EQ(FormatHexBytes(f.machine().ReadVector(data, 16).data(), 16), "00002e00000000000005000400c0d1fe")
      << "the block at the first word";

  // Structure, block and descriptor are constant data of the module's own image.
  for (const auto& installed : f.core().Ppis()) {
    if (installed.installer != "PlatformBasePei") continue;
    EXPECT_EQ(f.machine().Read32(installed.descriptor), 0x80000010u) << "descriptor flags";
    EXPECT_EQ(f.machine().ModuleAt(installed.descriptor), "PlatformBasePei") << "descriptor";
  }
  EXPECT_EQ(f.machine().ModuleAt(ppi), "PlatformBasePei") << "the 8-byte structure";
  EXPECT_EQ(f.machine().ModuleAt(data), "PlatformBasePei") << "the 16-byte block";
  EXPECT_TRUE(f.Events("io").empty()) << "port accesses";
  EXPECT_TRUE(f.Events("token").empty()) << "token accesses";
}

}  // namespace
}  // namespace corvanix
