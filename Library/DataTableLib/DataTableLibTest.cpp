// The entry that the data-table drivers share, through each of those drivers on the simulated
// board: the support library first, one installation of the driver's own interface on a
// new handle, and the installation's status as the entry's result. (Their bytes are checked on both
// engines by the data-table scenario tests.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/Depex.h"
#include "Engine/DxeFixture.h"
#include "Engine/ModuleCatalog.h"

namespace corvanix {
namespace {

struct Driver {
  std::string name;
  std::string guidName;
};
// The data-table drivers, from the module catalog: every boot driver that links this library and
// publishes one interface (BootDeviceTableDxe publishes two, and has tests of its own).
const std::vector<Driver>& DataTableDrivers() {
  static const std::vector<Driver> drivers = [] {
    std::vector<Driver> found;
    auto catalog = LoadCatalog(BuildPaths{CORVANIX_BUILD_DIR}.Manifest());
    if (!catalog.ok()) return found;
    for (const ModuleDescription& m : BootModulesLinking(*catalog, Phase::Dxe, "DataTableLib"))
      if (m.produces.size() == 1) found.push_back({m.name, m.produces[0]});
    return found;
  }();
  return drivers;
}

TEST(DataTableEntry, InitialisesTheLibraryThenInstallsTheOneInterfaceOnANewHandle) {
  ASSERT_FALSE(DataTableDrivers().empty())
      << "no driver of the catalog links DataTableLib and publishes one interface";
  for (const Driver& d : DataTableDrivers()) {
    SCOPED_TRACE(d.name);
    DxeFixture f({"outside.status_code=present"});
    DispatchReport r = f.Boot({d.name});
    ASSERT_FALSE(r.stop.has_value()) << r.stop->reason;
    ASSERT_EQ(r.runs.size(), 1u);
    EXPECT_EQ(r.runs[0].status, status::kSuccess) << "entry status";

    // The driver's first boot-service call is DxeLibInit's CreateEvent; its only installation is
    // its own interface.
    std::vector<nlohmann::ordered_json> own;
    for (const auto& e : f.Events())
      if (e["module"] == d.name && (e["kind"] == "event" || e["kind"] == "protocol")) own.push_back(e);
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(own[0]["kind"], "event") << own[0].dump();
    EXPECT_EQ(own[0]["op"], "create") << own[0].dump();
    std::vector<std::string> installs;
    for (const auto& e : own)
      if (e["kind"] == "protocol" && e["op"] == "install") installs.push_back(e["guid"]);
    ASSERT_EQ(installs.size(), 1u) << "installations";
    EXPECT_EQ(installs[0], KnownGuid(d.guidName).ToString());

    const Guid& guid = KnownGuid(d.guidName);
    Addr handle = 0;
    for (const InstalledProtocol& p : f.core().InstalledProtocols())
      if (p.guid == guid) handle = p.handle;
    ASSERT_NE(handle, 0u) << "interface not installed";
    EXPECT_NE(handle, r.runs[0].imageHandle) << "installed on the image handle";
    std::vector<InstalledProtocol> onHandle;
    for (const InstalledProtocol& p : f.core().InstalledProtocols())
      if (p.handle == handle) onHandle.push_back(p);
    EXPECT_EQ(onHandle.size(), 1u) << "protocols on the new handle";
  }
}

TEST(DataTableEntry, ReturnsTheInstallationsFailure) {
  for (uint64_t failure : {0x8000000000000009ull, 0x8000000000000002ull}) {
    for (const Driver& d : DataTableDrivers()) {
      SCOPED_TRACE(d.name + " with failure " + std::to_string(failure & 0xFF));
      DxeFixture f;
      ASSERT_TRUE(f.core().FailNext("InstallProtocolInterface", failure));
      DispatchReport r = f.Boot({d.name});
      ASSERT_EQ(r.runs.size(), 1u);
      EXPECT_EQ(r.runs[0].status, failure) << "entry status";
      EXPECT_FALSE(f.core().IsInstalled(KnownGuid(d.guidName)));
    }
  }
}

TEST(DataTableEntry, FlagRecordHoldsItsTwoFieldsOnceInstalled) {
  DxeFixture f;
  DispatchReport r = f.Boot({"FlagRecordDxe"});
  ASSERT_EQ(r.runs.size(), 1u);
  Addr iface = f.core().LocateProtocol(KnownGuid("gFlagRecordProtocolGuid"));
  ASSERT_NE(iface, 0u);
  const uint8_t want[8] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(f.machine().Read8(iface + i), want[i]) << "byte " << i;
}

}  // namespace
}  // namespace corvanix
