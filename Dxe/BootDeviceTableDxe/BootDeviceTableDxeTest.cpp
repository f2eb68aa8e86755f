// BootDeviceTableDxe on the simulated board: the two name tables as a reader finds them, and what
// the entry does when an installation fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/Depex.h"
#include "Engine/DxeFixture.h"

namespace corvanix {
namespace {

constexpr char kDriver[] = "BootDeviceTableDxe";
constexpr size_t kEntrySize = 264;

const Guid& BootNames() { return KnownGuid("gBootNameTableProtocolGuid"); }
const Guid& DriveNames() { return KnownGuid("gDriveNameTableProtocolGuid"); }

std::u16string Utf16At(Machine& m, Addr at, size_t maxUnits) {
  std::u16string s;
  for (size_t i = 0; i < maxUnits; ++i) {
    char16_t c = m.Read16(at + 2 * i);
    if (c == 0) break;
    s += c;
  }
  return s;
}

std::string AsciiAt(Machine& m, Addr at, size_t maxBytes = 64) {
  std::string s;
  for (size_t i = 0; i < maxBytes; ++i) {
    char c = static_cast<char>(m.Read8(at + i));
    if (c == 0) break;
    s += c;
  }
  return s;
}

std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

struct BootName {
  uint32_t id;
  uint16_t flag;
  const char* name;
};
// The twelve entries in array order: six boot devices, then six boot-menu entries.
const BootName kBootNames[] = {
    {1, 1, "Diskette Drive"},
    {5, 1, "USB Storage Device"},
    {3, 1, "CD/DVD/CD-RW Drive"},
    {6, 0, "Onboard NIC"},
    {4, 0, "Cardbus NIC"},
    {2, 1, "Internal HDD"},
    {0x100, 1, "Bios Setup"},
    {0x101, 1, "Text Mode BIOS Setup (for test purposes only)"},
    {0x102, 1, "Diagnostics"},
    {0x103, 1, "Launch UEFI Shell"},
    {0x104, 1, "Intel(R) Management Engine BIOS Extension (MEBx)"},
    {0x105, 1, "Intel(R) Fast Call for Help"},
};

struct DriveName {
  uint32_t id;
  const char* name;
  uint32_t number, mask;
};
const DriveName kDriveNames[] = {
    {3, "System Modular Bay HDD", 1, 0x1F8}, {4, "System eSATA HDD", 4, 0x1F8},
    {5, "Dock eSATA HDD", 5, 0x1F8},         {6, "MiniCard SSD", 3, 0x100},
    {1, "Internal HDD", 0, 0x100},
};

TEST(BootDeviceTableDxe, BootNamesAreOneArrayOfZeroFilledEntries) {
  DxeFixture f;
  DispatchReport r = f.Boot({kDriver});
  ASSERT_FALSE(r.stop.has_value()) << r.stop->reason;
  ASSERT_EQ(r.runs.size(), 1u);
  EXPECT_EQ(r.runs[0].status, status::kSuccess);
  Machine& m = f.machine();
  Addr iface = f.core().LocateProtocol(BootNames());
  ASSERT_NE(iface, 0u) << "BOOT_NAME_TABLE_PROTOCOL not installed";

  EXPECT_EQ(m.Read64(iface + 0), 6u) << "BootDeviceCount";
  EXPECT_EQ(m.Read64(iface + 16), 6u) << "MenuEntryCount";
  Addr devices = m.Read64(iface + 8), menu = m.Read64(iface + 24);
  EXPECT_EQ(menu - devices, 6 * kEntrySize) << "the menu entries follow the boot devices";

  for (size_t i = 0; i < std::size(kBootNames); ++i) {
    const BootName& want = kBootNames[i];
    SCOPED_TRACE("entry " + std::to_string(i) + " \"" + want.name + "\"");
    Addr e = devices + i * kEntrySize;
    EXPECT_EQ(m.Read32(e), want.id) << "Id";
    EXPECT_EQ(m.Read16(e + 4), want.flag) << "Flag";
    EXPECT_EQ(Narrow(Utf16At(m, e + 6, 129)), want.name) << "Name";
    // Everything from the name's NUL to the end of the entry is zero.
    for (size_t at = 6 + 2 * std::string(want.name).size(); at < kEntrySize; ++at)
      ASSERT_EQ(m.Read8(e + at), 0u) << "byte " << at << " after the name";
  }
}

TEST(BootDeviceTableDxe, DriveNamesPointAtTheirAsciiNames) {
  DxeFixture f;
  DispatchReport r = f.Boot({kDriver});
  ASSERT_EQ(r.runs.size(), 1u);
  Machine& m = f.machine();
  Addr iface = f.core().LocateProtocol(DriveNames());
  ASSERT_NE(iface, 0u) << "DRIVE_NAME_TABLE_PROTOCOL not installed";
  EXPECT_EQ(m.Read64(iface), 5u) << "DriveCount";
  Addr drives = m.Read64(iface + 8);
  for (size_t i = 0; i < std::size(kDriveNames); ++i) {
    const DriveName& want = kDriveNames[i];
    SCOPED_TRACE("drive " + std::to_string(i) + " \"" + want.name + "\"");
    Addr e = drives + 24 * i;
    EXPECT_EQ(m.Read32(e), want.id) << "Id";
    EXPECT_EQ(m.Read32(e + 4), 0u) << "the four bytes before Name";
    EXPECT_EQ(AsciiAt(m, m.Read64(e + 8)), want.name) << "Name";
    EXPECT_EQ(m.Read32(e + 16), want.number) << "Number";
    EXPECT_EQ(m.Read32(e + 20), want.mask) << "Mask";
  }
}

// Which installations fail, what the entry returns and which tables end up installed.
TEST(BootDeviceTableDxe, OnlyTheSecondInstallationsStatusIsReturned) {
  const uint64_t kOut = 0x8000000000000009ull, kInvalid = 0x8000000000000002ull;
  struct Case {
    const char* what;
    int failCount;  // InstallProtocolInterface calls that fail, from the first
    uint64_t status;
    bool bootNames, driveNames;
  } cases[] = {
      {"nothing fails", 0, status::kSuccess, true, true},
      {"the first fails", 1, status::kSuccess, false, true},
      {"both fail", 2, kInvalid, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DxeFixture f;
    if (c.failCount != 0) {
      ASSERT_TRUE(
          f.core().FailNext("InstallProtocolInterface", c.failCount == 1 ? kOut : kInvalid, c.failCount));
    }
    DispatchReport r = f.Boot({kDriver});
    ASSERT_FALSE(r.stop.has_value()) << r.stop->reason;
    ASSERT_EQ(r.runs.size(), 1u);
    EXPECT_EQ(r.runs[0].status, c.status) << "entry status";
    EXPECT_EQ(f.core().IsInstalled(BootNames()), c.bootNames) << "BOOT_NAME_TABLE_PROTOCOL installed";
    EXPECT_EQ(f.core().IsInstalled(DriveNames()), c.driveNames) << "DRIVE_NAME_TABLE_PROTOCOL installed";

    // Both installations are attempted, each on a new handle.
    size_t installs = 0;
    for (const auto& e : f.Events("protocol"))
      if (e["op"] == "install" && e["module"] == kDriver) ++installs;
    EXPECT_EQ(installs, 2u) << "installations attempted";
    if (c.bootNames && c.driveNames) {
      Addr bootHandle = 0, driveHandle = 0;
      for (const InstalledProtocol& p : f.core().InstalledProtocols()) {
        if (p.guid == BootNames()) bootHandle = p.handle;
        if (p.guid == DriveNames()) driveHandle = p.handle;
      }
      EXPECT_NE(bootHandle, driveHandle) << "the two tables share a handle";
      EXPECT_NE(bootHandle, r.runs[0].imageHandle) << "installed on the image handle";
      EXPECT_NE(driveHandle, r.runs[0].imageHandle) << "installed on the image handle";
    }
  }
}

}  // namespace
}  // namespace corvanix
