// The DXE support library as a driver sees it, through DxeSupportLibTestDxe on the simulated
// board: the globals DxeLibInit sets, when gReportStatusCode is filled in, the protocol
// notification helper, and the two memory primitives called through the machine.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Core/Depex.h"
#include "Core/EfiGuid.h"
#include "DxeSupportLibTestProtocol.h"
#include "Engine/DxeFixture.h"
#include "Engine/ImageEngine.h"
#include "Engine/Platform.h"

namespace corvanix {
namespace {

constexpr char kDriver[] = "DxeSupportLibTestDxe";

// Offsets in DXE_SUPPORT_LIB_TEST_PROTOCOL.
constexpr Addr kSystemTableVar = offsetof(DXE_SUPPORT_LIB_TEST_PROTOCOL, SystemTable);
constexpr Addr kBootServicesVar = offsetof(DXE_SUPPORT_LIB_TEST_PROTOCOL, BootServices);
constexpr Addr kRuntimeServicesVar = offsetof(DXE_SUPPORT_LIB_TEST_PROTOCOL, RuntimeServices);
constexpr Addr kReportStatusCodeVar = offsetof(DXE_SUPPORT_LIB_TEST_PROTOCOL, ReportStatusCode);
constexpr Addr kInitStatusVar = offsetof(DXE_SUPPORT_LIB_TEST_PROTOCOL, InitStatus);
constexpr Addr kReportStatusCodeAtEntryVar = offsetof(DXE_SUPPORT_LIB_TEST_PROTOCOL, ReportStatusCodeAtEntry);
constexpr Addr kFillBytesFn = offsetof(DXE_SUPPORT_LIB_TEST_PROTOCOL, FillBytes);
constexpr Addr kMoveBytesFn = offsetof(DXE_SUPPORT_LIB_TEST_PROTOCOL, MoveBytes);
constexpr Addr kCreateNotifyFn = offsetof(DXE_SUPPORT_LIB_TEST_PROTOCOL, CreateProtocolNotifyEvent);

const Guid& StatusCodeGuid() { return KnownGuid("gEfiStatusCodeRuntimeProtocolGuid"); }

std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

// The driver booted alone on a board with the given settings, and its test protocol.
class BootedDriver {
 public:
  explicit BootedDriver(const std::vector<std::string>& settings) : f_(settings) {
    report_ = f_.Boot({kDriver});
    iface_ = f_.core().LocateProtocol(ToGuid(gDxeSupportLibTestProtocolGuid));
  }

  DxeFixture& f() { return f_; }
  Machine& m() { return f_.machine(); }
  const DispatchReport& report() const { return report_; }
  Addr iface() const { return iface_; }

  // The value of the driver variable whose address the protocol holds at `offset`.
  uint64_t Var(Addr offset) { return m().Read64(m().Read64(iface_ + offset)); }
  uint64_t ReportStatusCode() { return Var(kReportStatusCodeVar); }
  Addr Fn(Addr offset) { return m().Read64(iface_ + offset); }

  // Installs one more status-code runtime protocol whose ReportStatusCode member is `member`.
  Addr InstallStatusCode(uint64_t member) {
    Addr instance = m().Allocate(8, 8);
    m().Write64(instance, member);
    Addr handle = 0;
    EXPECT_EQ(f_.core().InstallProtocol(StatusCodeGuid(), instance, &handle), status::kSuccess);
    return instance;
  }

  // LocateProtocol calls of the status-code protocol made by the driver.
  size_t StatusCodeLookups() const {
    size_t n = 0;
    for (const auto& e : f_.Events("protocol"))
      if (e["op"] == "locate" && e["module"] == kDriver && e["guid"] == StatusCodeGuid().ToString()) ++n;
    return n;
  }

 private:
  DxeFixture f_;
  DispatchReport report_;
  Addr iface_ = 0;
};

void ExpectRanAndSucceeded(const DispatchReport& r) {
  ASSERT_FALSE(r.stop.has_value()) << r.stop->reason;
  ASSERT_EQ(r.runs.size(), 1u) << "drivers dispatched";
  EXPECT_EQ(r.runs[0].name, kDriver);
  EXPECT_EQ(r.runs[0].status, status::kSuccess) << "entry status";
}

TEST(DxeLibInit, KeepsTheSystemTableAndItsServiceTables) {
  BootedDriver d({"outside.status_code=absent"});
  ExpectRanAndSucceeded(d.report());
  ASSERT_NE(d.iface(), 0u) << "test protocol not installed";
  EXPECT_EQ(d.Var(kInitStatusVar), status::kSuccess) << "DxeLibInit result";
  EXPECT_EQ(d.Var(kSystemTableVar), d.f().core().SystemTable()) << "gSystemTable";
  EXPECT_EQ(d.Var(kBootServicesVar), d.f().core().BootServices()) << "gBootServices";
  EXPECT_EQ(d.Var(kRuntimeServicesVar), d.f().core().RuntimeServices()) << "gRuntimeServices";
  // The three differ, so a swapped pair cannot pass the checks above by accident.
  EXPECT_NE(d.f().core().BootServices(), d.f().core().RuntimeServices());
}

TEST(DxeLibInit, ReportStatusCodeFollowsTheInstallationOfTheProtocol) {
  struct Case {
    const char* setting;
    bool setAtEntry;  // already set when DxeLibInit returned
    bool setAfterBoot;
  };
  for (const Case& c :
       {Case{"present", true, true}, Case{"late", false, true}, Case{"absent", false, false}}) {
    SCOPED_TRACE(std::string("status code protocol ") + c.setting);
    BootedDriver d({std::string("outside.status_code=") + c.setting});
    ExpectRanAndSucceeded(d.report());
    ASSERT_NE(d.iface(), 0u) << "test protocol not installed";

    Addr instance = d.f().core().LocateProtocol(StatusCodeGuid());
    ASSERT_EQ(instance != 0, c.setAfterBoot) << "status-code protocol installed";
    // The function pointer out of the interface, never the interface itself.
    uint64_t member = 0;
    if (instance != 0) {
      member = d.m().Read64(instance);
      ASSERT_NE(member, instance);
    }

    EXPECT_EQ(d.Var(kReportStatusCodeAtEntryVar), c.setAtEntry ? member : 0) << "gReportStatusCode at entry";
    EXPECT_EQ(d.ReportStatusCode(), c.setAfterBoot ? member : 0) << "gReportStatusCode after the boot";
  }
}

TEST(DxeLibInit, EachLaterInstallationLooksTheFirstInstanceUpAgain) {
  for (const char* setting : {"present", "late", "absent"}) {
    SCOPED_TRACE(std::string("status code protocol ") + setting);
    BootedDriver d({std::string("outside.status_code=") + setting});
    ExpectRanAndSucceeded(d.report());
    if (std::string(setting) == "absent") {
      d.InstallStatusCode(0x1111);
      EXPECT_EQ(d.ReportStatusCode(), 0x1111u) << "gReportStatusCode after the first installation";
    }
    Addr first = d.f().core().LocateProtocol(StatusCodeGuid());
    ASSERT_NE(first, 0u);
    size_t lookups = d.StatusCodeLookups();

    // A changed member of the first instance shows whether the lookup ran again, and which
    // instance it took: not the one just installed.
    d.m().Write64(first, 0x2222);
    d.InstallStatusCode(0x3333);
    EXPECT_EQ(d.ReportStatusCode(), 0x2222u) << "gReportStatusCode after a second instance";
    EXPECT_EQ(d.StatusCodeLookups(), lookups + 1) << "LocateProtocol calls for the second instance";

    d.m().Write64(first, 0x4444);
    d.InstallStatusCode(0x5555);
    EXPECT_EQ(d.ReportStatusCode(), 0x4444u) << "gReportStatusCode after a third instance";
  }
}

TEST(DxeLibInit, WithoutItsEventTheDriverStillLoadsAndNothingIsRegistered) {
  DxeFixture f({"outside.status_code=present"});
  ASSERT_TRUE(f.core().FailNext("CreateEvent", f.machine().Error(status::kOutOfResources)));
  DispatchReport r = f.Boot({kDriver});
  ExpectRanAndSucceeded(r);
  Addr iface = f.core().LocateProtocol(ToGuid(gDxeSupportLibTestProtocolGuid));
  ASSERT_NE(iface, 0u);
  for (const auto& e : f.Events()) {
    if (e["module"] != kDriver) continue;
    EXPECT_FALSE(e["kind"] == "protocol" && e["op"] == "notify")
        << "RegisterProtocolNotify called: " << e.dump();
    EXPECT_FALSE(e["kind"] == "event" && e["op"] == "signal") << "SignalEvent called: " << e.dump();
  }
  EXPECT_EQ(f.machine().Read64(f.machine().Read64(iface + kInitStatusVar)), status::kSuccess)
      << "DxeLibInit result";
  Addr rsc = f.machine().Read64(iface + kReportStatusCodeVar);
  EXPECT_EQ(f.machine().Read64(rsc), 0u) << "gReportStatusCode";
}

TEST(CreateProtocolNotifyEvent, NotifiesOnceAtOnceThenOnEachInstallation) {
  const Guid protocol =
      Guid::FromFields(0x6E0F3A51, 0x1C2D, 0x4B7E, {0x9A, 0x10, 0x55, 0x3C, 0x7D, 0x21, 0xE8, 0x04});
  for (uint64_t tpl : {dxe::kTplCallback, dxe::kTplNotify}) {
    SCOPED_TRACE("notify TPL " + std::to_string(tpl));
    BootedDriver d({"outside.status_code=absent"});
    ExpectRanAndSucceeded(d.report());
    struct Notification {
      uint64_t event, context, tpl;
    };
    std::vector<Notification> calls;
    DxeCore& core = d.f().core();
    Addr notify = d.m().MakeHostFunction("test.Notify", [&](const HostCall& c) -> uint64_t {
      calls.push_back({c.Arg(0), c.Arg(1), core.Tpl()});
      return 0;
    });
    Addr guid = d.m().AllocateCopy(protocol.bytes.data(), protocol.bytes.size());
    Addr registration = d.m().Allocate(8, 8);
    const uint64_t context = 0xC0417E47;

    uint64_t event = d.f().Call(kDriver, d.Fn(kCreateNotifyFn), {guid, tpl, notify, context, registration});
    ASSERT_NE(event, 0u) << "event returned";
    EXPECT_NE(d.m().Read64(registration), 0u) << "registration key";
    // Nothing of the protocol is installed yet: the signal alone ran the notification, before the
    // call returned, at the notify TPL.
    ASSERT_EQ(calls.size(), 1u) << "notifications after the call";
    EXPECT_EQ(calls[0].event, event) << "Event argument";
    EXPECT_EQ(calls[0].context, context) << "Context argument";
    EXPECT_EQ(calls[0].tpl, tpl) << "TPL during the notification";

    Addr handle = 0;
    ASSERT_EQ(core.InstallProtocol(protocol, d.m().Allocate(8, 8), &handle), status::kSuccess);
    handle = 0;
    ASSERT_EQ(core.InstallProtocol(protocol, d.m().Allocate(8, 8), &handle), status::kSuccess);
    ASSERT_EQ(calls.size(), 3u) << "notifications after two installations";
    for (const Notification& n : calls) {
      EXPECT_EQ(n.event, event);
      EXPECT_EQ(n.context, context);
    }
    // Other protocols do not signal it.
    handle = 0;
    core.InstallProtocol(StatusCodeGuid(), d.m().Allocate(8, 8), &handle);
    EXPECT_EQ(calls.size(), 3u) << "notifications after an unrelated installation";
  }
}

// A 64-byte region with distinct bytes; the routines work inside it, and every byte is compared.
constexpr size_t kRegion = 64;
std::vector<uint8_t> Pattern() {
  std::vector<uint8_t> p(kRegion);
  for (size_t i = 0; i < kRegion; ++i) p[i] = static_cast<uint8_t>(0x80 + i);
  return p;
}

void ExpectSameBytes(const std::vector<uint8_t>& want, const std::vector<uint8_t>& got) {
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(got[i], want[i]) << "byte " << i << " of the region: want " << Hex(want[i]) << ", got "
                               << Hex(got[i]);
}

TEST(FillBytes, StoresTheValueIntoExactlyLengthBytes) {
  struct Case {
    size_t offset, length;
    uint8_t value;
  };
  const Case cases[] = {
      {0, 7, 0xA5},   // one word and three bytes
      {8, 4, 0x3C},   // one word
      {8, 3, 0x5A},   // bytes only
      {1, 9, 0xC7},   // unaligned: two words from an odd address, one byte
      {3, 16, 0x00},  // unaligned, words only
      {5, 0, 0xFF},   // nothing
      {0, 64, 0x81},  // the whole region
  };
  BootedDriver d({"outside.status_code=absent"});
  ExpectRanAndSucceeded(d.report());
  for (const Case& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset) + ", length " + std::to_string(c.length) + ", value " +
                 Hex(c.value));
    std::vector<uint8_t> want = Pattern();
    Addr region = d.m().AllocateCopy(want.data(), want.size());
    std::memset(want.data() + c.offset, c.value, c.length);

    uint64_t result = d.f().Call(kDriver, d.Fn(kFillBytesFn), {region + c.offset, c.value, c.length});
    EXPECT_EQ(result, region + c.offset) << "returned pointer";
    ExpectSameBytes(want, d.m().ReadVector(region, kRegion));
  }
}

TEST(MoveBytes, CopiesTheSourceAsItWasBeforeTheCall) {
  struct Case {
    const char* what;
    size_t source, destination, length;
  };
  const Case cases[] = {
      {"destination one byte above", 16, 17, 16},
      {"destination one byte below", 16, 15, 16},
      {"destination one word above", 16, 24, 16},
      {"destination one word below", 24, 16, 16},
      {"destination on the last source byte", 16, 31, 16},
      {"destination right after the source", 16, 32, 16},
      {"destination right before the source", 32, 16, 16},
      {"apart, words and bytes, unaligned", 1, 35, 21},
      {"apart, destination below, bytes only", 40, 3, 7},
      {"overlapping, odd length, above", 5, 8, 29},
      {"overlapping, odd length, below", 8, 5, 29},
      {"source equals destination", 16, 16, 16},
      {"length 0", 16, 17, 0},
  };
  BootedDriver d({"outside.status_code=absent"});
  ExpectRanAndSucceeded(d.report());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": source +" + std::to_string(c.source) + ", destination +" +
                 std::to_string(c.destination) + ", length " + std::to_string(c.length));
    std::vector<uint8_t> want = Pattern();
    Addr region = d.m().AllocateCopy(want.data(), want.size());
    std::vector<uint8_t> before = want;
    std::memcpy(want.data() + c.destination, before.data() + c.source, c.length);

    d.f().Call(kDriver, d.Fn(kMoveBytesFn), {region + c.destination, region + c.source, c.length});
    ExpectSameBytes(want, d.m().ReadVector(region, kRegion));
  }
}

// The real PE32+ image (build/fw/DxeSupportLibTestDxe.efi) under CPU emulation: the library code
// as clang compiled it for the firmware, on the same DXE core.
TEST(DxeSupportLibImage, TheImageKeepsItsGlobalsAndItsPrimitivesWork) {
  auto settings = Settings::Layered(std::nullopt, {"outside.status_code=present"});
  ASSERT_TRUE(settings.ok()) << settings.error();
  Platform platform(std::move(*settings), bootmode::kFullConfiguration);
  platform.board.SetPhase(Phase::Dxe);
  std::unique_ptr<DxeEngine> engine = ImageDxeEngine()(platform);
  Machine& m = engine->machine();
  std::unique_ptr<DxeCore> core = MakeDxeCore(platform, m);
  auto catalog = LoadCatalog(FindBuildPaths().Manifest());
  ASSERT_TRUE(catalog.ok()) << catalog.error();
  const ModuleDescription* description = FindModule(*catalog, kDriver);
  ASSERT_NE(description, nullptr);
  auto driver = engine->Load(*description);
  ASSERT_TRUE(driver.ok()) << driver.error();

  DispatchReport report = RunDxePhase(platform, *core, {*driver});
  ExpectRanAndSucceeded(report);
  Addr iface = core->LocateProtocol(ToGuid(gDxeSupportLibTestProtocolGuid));
  ASSERT_NE(iface, 0u) << "test protocol not installed";
  EXPECT_EQ(m.ModuleAt(m.Read64(iface + kSystemTableVar)), kDriver) << "gSystemTable lies in the image";
  auto var = [&](Addr offset) { return m.Read64(m.Read64(iface + offset)); };
  EXPECT_EQ(var(kSystemTableVar), core->SystemTable()) << "gSystemTable";
  EXPECT_EQ(var(kBootServicesVar), core->BootServices()) << "gBootServices";
  EXPECT_EQ(var(kRuntimeServicesVar), core->RuntimeServices()) << "gRuntimeServices";
  Addr statusCode = core->LocateProtocol(StatusCodeGuid());
  ASSERT_NE(statusCode, 0u);
  EXPECT_EQ(var(kReportStatusCodeAtEntryVar), m.Read64(statusCode)) << "gReportStatusCode at entry";

  auto call = [&](Addr offset, const std::vector<uint64_t>& args) {
    platform.board.StartRun(kDriver);
    ModuleStack::Scope scope(platform.stack, kDriver);
    return m.CallModule(m.Read64(iface + offset), args);
  };
  // Seven bytes from an odd address, then the 16-byte copy one byte up.
  std::vector<uint8_t> want = Pattern();
  Addr region = m.AllocateCopy(want.data(), want.size());
  EXPECT_EQ(call(kFillBytesFn, {region + 3, 0x6B, 7}), region + 3) << "FillBytes result";
  std::memset(want.data() + 3, 0x6B, 7);
  ExpectSameBytes(want, m.ReadVector(region, kRegion));

  std::vector<uint8_t> before = want;
  std::memcpy(want.data() + 17, before.data() + 16, 16);
  call(kMoveBytesFn, {region + 17, region + 16, 16});
  ExpectSameBytes(want, m.ReadVector(region, kRegion));
}

}  // namespace
}  // namespace corvanix
