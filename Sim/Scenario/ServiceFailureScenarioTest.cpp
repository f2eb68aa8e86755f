// Whole-board boots with core services made to fail by the board settings (`pei.fail.SERVICE`,
// `dxe.fail.SERVICE`), on both engines with identical traces: what each module does with the
// status it gets, and what the boot log says of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BothEngines.h"
#include "Engine/Boot.h"
#include "Engine/ImageEngine.h"
#include "Engine/Platform.h"
#include "Trace/Trace.h"

namespace corvanix {
namespace {

using Json = nlohmann::ordered_json;

Boots BootBoth(const std::vector<std::string>& sets, uint32_t bootMode = bootmode::kFullConfiguration) {
  BootRequest r;
  r.sets = sets;
  r.bootMode = bootMode;
  Boots b = BootOnBothEngines(r);
  ExpectSetUpWithOneTrace(b);
  EXPECT_EQ(b.native.exitCode, 0) << b.native.outcome;
  EXPECT_EQ(b.image.exitCode, 0) << b.image.outcome;
  return b;
}

// The entry statuses of a module's runs in one phase.
std::vector<uint64_t> Returns(const BootResult& r, const std::string& module, const char* phase) {
  std::vector<uint64_t> out;
  for (const auto& e : r.events)
    if (e["kind"] == "module" && e["op"] == "return" && e["name"] == module && e["phase"] == phase)
      out.push_back(e["status"].get<uint64_t>());
  return out;
}

// Installs by a module in a phase, as "GUID:status".
std::vector<std::string> Installs(const BootResult& r, const std::string& module, const char* phase) {
  std::vector<std::string> out;
  for (const auto& e : r.events)
    if ((e["kind"] == "ppi" || e["kind"] == "protocol") && e["op"] == "install" && e["module"] == module &&
        e["phase"] == phase)
      out.push_back(e["guid"].get<std::string>() + ":" + std::to_string(e["status"].get<uint64_t>()));
  return out;
}

bool EcWrite(const BootResult& r, const char* phase, uint64_t reg, uint64_t value) {
  for (const auto& e : r.events)
    if (e["kind"] == "ec" && e["dir"] == "write" && e["phase"] == phase && e["reg"] == reg &&
        e["value"] == value)
      return true;
  return false;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

constexpr char kEcAddressPpi[] = "6FD68268-1289-4396-86B1-6C15AA05CF8A";
constexpr char kEcRegisterPpi[] = "31BA576A-040A-44DB-A681-538D6CF75DD6";
constexpr char kEcPatternPpi[] = "49D95CFD-60C3-4DE0-9A99-2B14FB9FE504";
constexpr char kBootNameTable[] = "ABF39520-3E4D-4D42-BC4B-6CA9B88078F8";
constexpr char kDriveNameTable[] = "EE7B49E9-5E62-4CCA-8F3E-60F58E6DCCD4";

// Every InstallPpi fails: the two EC modules return the status and install nothing, the modules
// that wait for EC_REGISTER_PPI never run, and the boot goes on into DXE.
TEST(ServiceFailureScenario, AFailingInstallPpiIsEachInstallersStatus) {
  Boots b = BootBoth({"pei.fail.InstallPpi=0x80000009"});
  const uint64_t st = 0x80000009u;
  EXPECT_EQ(Returns(b.image, "SioEcPei", "pei"), std::vector<uint64_t>{st});
  EXPECT_EQ(Returns(b.image, "EcPatternPei", "pei"), std::vector<uint64_t>{st});
  EXPECT_EQ(Installs(b.image, "SioEcPei", "pei"),
            (std::vector<std::string>{std::string(kEcAddressPpi) + ":" + std::to_string(st),
                                      std::string(kEcRegisterPpi) + ":" + std::to_string(st)}));
  EXPECT_EQ(Installs(b.image, "EcPatternPei", "pei"),
            std::vector<std::string>{std::string(kEcPatternPpi) + ":" + std::to_string(st)});
  EXPECT_TRUE(Returns(b.image, "EcInitPei", "pei").empty()) << "EcInitPei ran without EC_REGISTER_PPI";
  EXPECT_FALSE(Returns(b.image, "EcPatternDxe", "dxe").empty()) << "DXE did not run";
  EXPECT_TRUE(Contains(b.image.log, "EC_REGISTER_PPI (failed: EFI_OUT_OF_RESOURCES)")) << b.image.log;
}

// GetBootMode's status is not looked at: on an S3 resume whose boot mode cannot be read, EcInitPei
// programs its table as on a normal boot, and S3PatternPei waits for no resume trigger.
TEST(ServiceFailureScenario, AFailingGetBootModeReadsAsANormalBoot) {
  struct Case {
    std::vector<std::string> sets;
    bool table;    // EcInitPei's first row, 0x2FC := 0xA0
    bool pattern;  // S3PatternPei's 3 := 0x1E
  };
  const Case cases[] = {
      {{}, false, true},
      {{"pei.fail.GetBootMode=0x80000003"}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sets.empty() ? "GetBootMode works" : c.sets[0]);
    Boots b = BootBoth(c.sets, bootmode::kS3Resume);
    EXPECT_EQ(EcWrite(b.image, "pei", 0x2FC, 0xA0), c.table) << "EC table written";
    EXPECT_EQ(EcWrite(b.image, "pei", 3, 0x1E), c.pattern) << "pattern reset on resume";
    EXPECT_EQ(Returns(b.image, "EcInitPei", "pei"), std::vector<uint64_t>{0});
    EXPECT_EQ(Returns(b.image, "S3PatternPei", "pei"), std::vector<uint64_t>{0});
  }
}

// The Nth call only: BootDeviceTableDxe's first installation succeeds and its second fails, so
// the boot-name table is published, the drive-name table is not, and the entry returns the
// second installation's status. N is found from a boot without the failure.
TEST(ServiceFailureScenario, OnlyTheNthInstallProtocolInterfaceFails) {
  Boots plain = BootBoth({});
  size_t n = 0, first = 0;
  for (const auto& e : plain.image.events) {
    if (e["kind"] != "protocol" || e["op"] != "install" || e["phase"] != "dxe" || e["module"] == "core")
      continue;
    ++n;
    if (e["module"] == "BootDeviceTableDxe" && first == 0) first = n;
  }
  ASSERT_NE(first, 0u) << "BootDeviceTableDxe installed nothing";

  const uint64_t st = 0x800000000000000Full;  // EFI_ACCESS_DENIED
  Boots b = BootBoth({"dxe.fail.InstallProtocolInterface=0x800000000000000F@" + std::to_string(first + 1)});
  EXPECT_EQ(Installs(b.image, "BootDeviceTableDxe", "dxe"),
            (std::vector<std::string>{std::string(kBootNameTable) + ":0",
                                      std::string(kDriveNameTable) + ":" + std::to_string(st)}));
  EXPECT_EQ(Returns(b.image, "BootDeviceTableDxe", "dxe"), std::vector<uint64_t>{st});
  size_t failed = 0;
  for (const auto& e : b.image.events)
    if (e["kind"] == "protocol" && e["op"] == "install" && e["status"] != 0) ++failed;
  EXPECT_EQ(failed, 1u) << "installations that failed";
  EXPECT_TRUE(Contains(b.image.log, "DRIVE_NAME_TABLE_PROTOCOL (failed: EFI_ACCESS_DENIED)")) << b.image.log;
}

// Without pool for the image's full path the driver is not loaded into SMRAM; its boot-services
// run still returns EFI_SUCCESS.
TEST(ServiceFailureScenario, WithoutPoolY2kSmiSmmIsNotLoadedIntoSmram) {
  for (const char* set :
       {"dxe.fail.AllocatePool=0x8000000000000009", "dxe.fail.AllocatePool=0x8000000000000009@1"}) {
    SCOPED_TRACE(set);
    Boots b = BootBoth({set});
    EXPECT_EQ(Returns(b.image, "Y2kSmiSmm", "dxe"), std::vector<uint64_t>{0});
    EXPECT_TRUE(Returns(b.image, "Y2kSmiSmm", "smm").empty()) << "an SMM copy ran";
    for (const auto& e : b.image.events) EXPECT_NE(e["kind"], "smi") << e.dump();
  }
}

}  // namespace
}  // namespace corvanix
