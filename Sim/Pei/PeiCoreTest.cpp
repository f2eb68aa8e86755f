#include "Pei/PeiCore.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "Core/Depex.h"
#include "Core/ServiceFailures.h"
#include "Engine/Platform.h"
#include "Native/NativeMachine.h"

namespace corvanix {
namespace {

using nlohmann::ordered_json;

// Descriptor flags as modules write them.
constexpr uint64_t kPpi = 0x10;
constexpr uint64_t kCallback = 0x20;
constexpr uint64_t kDispatch = 0x40;
constexpr uint64_t kEnd = 0x80000000;

// Slots of the services table after its 24-byte header, as modules index it.
constexpr unsigned kInstallPpi = 0;
constexpr unsigned kReInstallPpi = 1;
constexpr unsigned kLocatePpi = 2;
constexpr unsigned kNotifyPpi = 3;
constexpr unsigned kGetBootMode = 4;
constexpr unsigned kSetBootMode = 5;
constexpr unsigned kCpuIo = 18;
constexpr unsigned kPciCfg = 19;
constexpr unsigned kServiceSlots = 28;  // InstallPpi .. FreePages

// Entries of the CPU I/O PPI, in pointer-sized slots.
constexpr unsigned kIoRead = 2;
constexpr unsigned kIoWrite = 3;
constexpr unsigned kIoRead8 = 4;
constexpr unsigned kIoWrite8 = 8;

Guid TestGuid(uint32_t n) {
  return Guid::FromFields(0xB0000000u | n, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF});
}

// The program of a DEPEX that waits for one interface.
std::vector<uint8_t> PushDepex(const Guid& g) { return CompileDepex(g.ToString()).value(); }

uint64_t PciAddress(uint64_t bus, uint64_t dev, uint64_t fn, uint64_t reg) {
  return (bus << 24) | (dev << 16) | (fn << 8) | reg;
}

// A PCI function that keeps whatever is written to a register and logs each access.
class RecordingPciFunction : public PciDevice {
 public:
  struct Access {
    bool write;
    uint16_t reg;
    unsigned width;
    uint32_t value;
    bool operator==(const Access&) const = default;
  };
  uint32_t ConfigRead(uint16_t reg, unsigned width) override {
    uint32_t v = regs[reg];
    log.push_back({false, reg, width, v});
    return v;
  }
  void ConfigWrite(uint16_t reg, unsigned width, uint32_t value) override {
    regs[reg] = value;
    log.push_back({true, reg, width, value});
  }
  std::map<uint16_t, uint32_t> regs;
  std::vector<Access> log;
};

// The core over a native machine and the simulated board. "Module" code in these tests is host
// functions made through the machine; they reach the core only through the services table and
// the descriptors in module memory, laid out with the machine's pointer size (4 bytes in the
// 32-bit build, as in real PEI).
class PeiCoreTest : public ::testing::Test {
 protected:
  PeiCoreTest()
      : p_(*Settings::Layered(std::nullopt, {}), bootmode::kS3Resume),
        core_(m_, p_.board, p_.stack, p_.bootMode) {}

  unsigned P() const { return m_.PointerSize(); }
  uint64_t Err(uint64_t code) const { return m_.Error(code); }
  Addr Table() { return m_.ReadNative(core_.PeiServices()); }
  Addr Slot(unsigned s) { return m_.ReadNative(Table() + 24 + uint64_t{s} * P()); }
  uint64_t Service(unsigned s, const std::vector<uint64_t>& args) { return m_.CallModule(Slot(s), args); }
  Addr GuidPtr(const Guid& g) { return m_.AllocateCopy(g.bytes.data(), 16, 8); }
  // A 64-bit cell, so a 32-bit write shows whether it kept to its half.
  Addr Cell(uint64_t value = 0) {
    Addr a = m_.Allocate(8, 8);
    m_.Write64(a, value);
    return a;
  }
  // Argument slots of a UINT64 parameter: two in the 32-bit build (low half first), one otherwise.
  std::vector<uint64_t> U64(uint64_t v) const {
    if (P() == 4) return {v & 0xFFFFFFFFu, v >> 32};
    return {v};
  }
  static std::vector<uint64_t> Cat(std::vector<uint64_t> a, const std::vector<uint64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  // A PPI or notify descriptor list: {flags, GUID pointer, interface or function} each.
  Addr List(const std::vector<std::tuple<uint64_t, Addr, Addr>>& entries) {
    Addr list = m_.Allocate(entries.size() * 3 * P(), P());
    for (size_t i = 0; i < entries.size(); ++i) {
      Addr d = list + i * 3 * P();
      m_.WriteNative(d, std::get<0>(entries[i]));
      m_.WriteNative(d + P(), std::get<1>(entries[i]));
      m_.WriteNative(d + 2 * P(), std::get<2>(entries[i]));
    }
    return list;
  }
  Addr Descriptor(size_t i, Addr list) const { return list + i * 3 * P(); }

  // LocatePpi through the table: status, descriptor and interface.
  struct Located {
    uint64_t status;
    Addr descriptor;
    Addr ppi;
  };
  Located Locate(const Guid& g, uint64_t instance) {
    Addr desc = Cell(0xD0D0), ppi = Cell(0xE0E0);
    uint64_t st = Service(kLocatePpi, {core_.PeiServices(), GuidPtr(g), instance, desc, ppi});
    return {st, m_.ReadNative(desc), m_.ReadNative(ppi)};
  }

  std::vector<ordered_json> Events(const std::string& kind) const {
    std::vector<ordered_json> out;
    for (const auto& e : p_.trace.Events()) {
      if (e["kind"] == kind) out.push_back(e);
    }
    return out;
  }

  Platform p_;
  NativeMachine m_{Phase::Pei};
  PeiCore core_;
};

// --- Services table ---

TEST_F(PeiCoreTest, ServicesTableHasHeaderAndEverySlotFilled) {
  Addr table = Table();
  EXPECT_EQ(m_.Read64(table), 0x5652455320494550ull);  // "PEI SERV"
  EXPECT_EQ(m_.Read32(table + 8), (1u << 16) | 70u);
  EXPECT_EQ(m_.Read32(table + 12), 24 + kServiceSlots * P());
  EXPECT_EQ(m_.Read32(table + 16), 0u);  // CRC32: not kept in PEI
  for (unsigned s = 0; s < kServiceSlots; ++s) {
    SCOPED_TRACE("slot " + std::to_string(s));
    EXPECT_NE(Slot(s), 0u);
  }

  // CpuIo and PciCfg hold the PPIs themselves, not functions.
  Addr cpuIo = Slot(kCpuIo);
  for (unsigned i = 0; i < 20; ++i) EXPECT_NE(m_.ReadNative(cpuIo + i * P()), 0u) << "CPU I/O entry " << i;
  Addr pciCfg = Slot(kPciCfg);
  for (unsigned i = 0; i < 3; ++i) EXPECT_NE(m_.ReadNative(pciCfg + i * P()), 0u) << "PCI entry " << i;
  EXPECT_EQ(m_.Read16(pciCfg + 3 * P()), 0u);  // segment 0
}

TEST_F(PeiCoreTest, BootModeServices) {
  Addr out = Cell(0xAAAAAAAAAAAAAAAAull);
  EXPECT_EQ(Service(kGetBootMode, {core_.PeiServices(), out}), 0u);
  // EFI_BOOT_MODE is 32 bits wide: the upper half of the cell stays.
  EXPECT_EQ(m_.Read64(out), 0xAAAAAAAA00000011ull);
  EXPECT_EQ(Service(kGetBootMode, {core_.PeiServices(), 0}), Err(status::kInvalidParameter));

  EXPECT_EQ(Service(kSetBootMode, {core_.PeiServices(), bootmode::kRecovery}), 0u);
  EXPECT_EQ(Service(kGetBootMode, {core_.PeiServices(), out}), 0u);
  EXPECT_EQ(m_.Read32(out), bootmode::kRecovery);
  EXPECT_EQ(core_.bootMode(), bootmode::kRecovery);
}

TEST_F(PeiCoreTest, ServicesWithoutBehaviourAnswerUnsupported) {
  const uint64_t unsupported = P() == 4 ? 0x80000003ull : 0x8000000000000003ull;
  ASSERT_EQ(Err(status::kUnsupported), unsupported);
  const std::pair<unsigned, const char*> slots[] = {
      {kReInstallPpi, "ReInstallPpi"},
      {6, "GetHobList"},
      {7, "CreateHob"},
      {8, "FfsFindNextVolume"},
      {9, "FfsFindNextFile"},
      {10, "FfsFindSectionData"},
      {11, "InstallPeiMemory"},
      {12, "AllocatePages"},
      {17, "ResetSystem"},
      {20, "FfsFindFileByName"},
      {21, "FfsGetFileInfo"},
      {22, "FfsGetVolumeInfo"},
      {23, "RegisterForShadow"},
      {24, "FindSectionData3"},
      {25, "FfsGetFileInfo2"},
      {26, "ResetSystem2"},
      {27, "FreePages"},
  };
  for (const auto& [slot, name] : slots) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Service(slot, {core_.PeiServices(), 0, 0, 0, 0, 0}), unsupported);
  }
}

// --- InstallPpi / LocatePpi ---

TEST_F(PeiCoreTest, InstallPpiListInstallsInOrderAndLocateFindsInstances) {
  const Guid g = TestGuid(1), h = TestGuid(2);
  Addr gp = GuidPtr(g), hp = GuidPtr(h);
  const size_t before = core_.Ppis().size();  // the core's own Stall PPI
  Addr first = List({{kPpi, gp, 0x1000}, {kPpi | kEnd, hp, 0x2000}});
  Addr second = List({{kPpi | kEnd, gp, 0x3000}});

  auto install = [&](Addr list) {
    return core_.CallPublished("ProviderPei", Slot(kInstallPpi), {core_.PeiServices(), list});
  };
  ASSERT_EQ(install(first), 0u);
  ASSERT_EQ(install(second), 0u);

  const auto& ppis = core_.Ppis();
  ASSERT_EQ(ppis.size(), before + 3);
  EXPECT_EQ(ppis[before].guid, g);
  EXPECT_EQ(ppis[before].ppi, 0x1000u);
  EXPECT_EQ(ppis[before + 1].guid, h);
  EXPECT_EQ(ppis[before + 1].descriptor, Descriptor(1, first));
  EXPECT_EQ(ppis[before + 2].ppi, 0x3000u);
  EXPECT_EQ(ppis[before + 2].installer, "ProviderPei");

  struct Case {
    const char* name;
    Guid guid;
    uint64_t instance;
    uint64_t status;
    Addr descriptor;
    Addr ppi;
  };
  const Case cases[] = {
      {"first instance", g, 0, 0, Descriptor(0, first), 0x1000},
      {"second instance, from a later list", g, 1, 0, Descriptor(0, second), 0x3000},
      {"second entry of a list", h, 0, 0, Descriptor(1, first), 0x2000},
      {"instance past the last", g, 2, Err(status::kNotFound), 0xD0D0, 0xE0E0},
      {"GUID never installed", TestGuid(3), 0, Err(status::kNotFound), 0xD0D0, 0xE0E0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Located r = Locate(c.guid, c.instance);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.descriptor, c.descriptor);
    EXPECT_EQ(r.ppi, c.ppi);
  }
  EXPECT_EQ(Err(status::kNotFound), m_.ErrorBit() | 14);

  // The descriptor out-pointer may be NULL; the interface one may not.
  Addr ppi = Cell();
  EXPECT_EQ(Service(kLocatePpi, {core_.PeiServices(), gp, 1, 0, ppi}), 0u);
  EXPECT_EQ(m_.ReadNative(ppi), 0x3000u);
  EXPECT_EQ(Service(kLocatePpi, {core_.PeiServices(), gp, 0, Cell(), 0}), Err(status::kInvalidParameter));
  EXPECT_EQ(Service(kLocatePpi, {core_.PeiServices(), 0, 0, Cell(), ppi}), Err(status::kInvalidParameter));

  // Installs are traced per PPI, credited to the module that asked.
  std::vector<ordered_json> installs;
  for (const auto& e : Events("ppi")) {
    if (e["op"] == "install" && e["module"] != "core") installs.push_back(e);
  }
  ASSERT_EQ(installs.size(), 3u);
  EXPECT_EQ(installs[0]["module"], "ProviderPei");
  EXPECT_EQ(installs[0]["guid"], g.ToString());
  EXPECT_EQ(installs[1]["guid"], h.ToString());
  EXPECT_EQ(installs[2]["status"], 0);
}

TEST_F(PeiCoreTest, BadPpiListInstallsNothing) {
  const Guid g = TestGuid(10), h = TestGuid(11);
  Addr gp = GuidPtr(g), hp = GuidPtr(h);
  // A callback on the first GUID: a refused list must not run it either.
  int notified = 0;
  Addr fn = m_.MakeHostFunction("notify", [&](const HostCall&) {
    ++notified;
    return 0;
  });
  ASSERT_EQ(core_.NotifyPpi(List({{kCallback | kEnd, gp, fn}}), "test"), 0u);

  // Every entry valid, but the list never ends.
  std::vector<std::tuple<uint64_t, Addr, Addr>> endless(300, {kPpi, gp, 0x10});
  struct Case {
    const char* name;
    Addr list;
  };
  const Case cases[] = {
      {"second entry lacks the PPI flag", List({{kPpi, gp, 0x10}, {kCallback | kEnd, hp, 0x20}})},
      {"first entry lacks the PPI flag", List({{kEnd, gp, 0x10}})},
      {"entry with a NULL GUID", List({{kPpi, gp, 0x10}, {kPpi | kEnd, 0, 0x20}})},
      {"NULL list", 0},
      {"no terminator", List(endless)},
  };
  const size_t before = core_.Ppis().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Service(kInstallPpi, {core_.PeiServices(), c.list}), Err(status::kInvalidParameter));
    EXPECT_EQ(core_.Ppis().size(), before);
    EXPECT_FALSE(core_.IsInstalled(g));
    EXPECT_EQ(Locate(g, 0).status, Err(status::kNotFound));
  }
  EXPECT_EQ(notified, 0);
}

// --- NotifyPpi ---

TEST_F(PeiCoreTest, CallbackRunsInsideTheInstallOfALaterPpi) {
  const Guid g = TestGuid(20), other = TestGuid(21);
  struct Seen {
    uint64_t services, descriptor, ppi;
    bool installed;
  };
  std::vector<Seen> seen;
  int otherRuns = 0;
  Addr fn = m_.MakeHostFunction("notify.g", [&](const HostCall& c) {
    seen.push_back({c.Arg(0), c.Arg(1), c.Arg(2), core_.IsInstalled(g)});
    return 0;
  });
  Addr otherFn = m_.MakeHostFunction("notify.other", [&](const HostCall&) {
    ++otherRuns;
    return 0;
  });
  // The descriptor handed to the notification is the second entry of this list.
  Addr list = List({{kCallback, GuidPtr(other), otherFn}, {kCallback | kEnd, GuidPtr(g), fn}});
  ASSERT_EQ(Service(kNotifyPpi, {core_.PeiServices(), list}), 0u);
  EXPECT_TRUE(seen.empty());

  bool returned = false;
  size_t seenAtReturn = 0;
  Addr entry = m_.MakeHostFunction("ProviderPei", [&](const HostCall& c) -> uint64_t {
    Addr services = c.Arg(1);
    Addr install = m_.ReadNative(m_.ReadNative(services) + 24 + kInstallPpi * P());
    uint64_t st = m_.CallModule(install, {services, List({{kPpi | kEnd, GuidPtr(g), 0x4440}})});
    seenAtReturn = seen.size();
    returned = true;
    return st;
  });
  DispatchResult r = core_.Dispatch({{"ProviderPei", TestGuid(99), entry, {}}});
  ASSERT_TRUE(returned);
  EXPECT_EQ(seenAtReturn, 1u);  // a callback does not wait for the module to return
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].services, core_.PeiServices());
  EXPECT_EQ(seen[0].descriptor, Descriptor(1, list));
  EXPECT_EQ(seen[0].ppi, 0x4440u);
  EXPECT_TRUE(seen[0].installed);
  EXPECT_EQ(otherRuns, 0);
  EXPECT_EQ(r.modules[0].status, 0u);
}

TEST_F(PeiCoreTest, CallbackRunsAtOnceForEachInstalledInstance) {
  const Guid g = TestGuid(30);
  ASSERT_EQ(core_.NotifyPpi(0, "test"), Err(status::kInvalidParameter));
  ASSERT_EQ(core_.InstallPpi(List({{kPpi, GuidPtr(g), 0x100}, {kPpi | kEnd, GuidPtr(TestGuid(31)), 0x900}}),
                             "test"),
            0u);
  ASSERT_EQ(core_.InstallPpi(List({{kPpi | kEnd, GuidPtr(g), 0x200}}), "test"), 0u);

  std::vector<std::pair<Addr, Addr>> seen;  // descriptor, interface
  Addr fn = m_.MakeHostFunction("notify", [&](const HostCall& c) {
    EXPECT_EQ(c.Arg(0), core_.PeiServices());
    seen.emplace_back(c.Arg(1), c.Arg(2));
    return 0;
  });
  Addr list = List({{kCallback | kEnd, GuidPtr(g), fn}});
  ASSERT_EQ(Service(kNotifyPpi, {core_.PeiServices(), list}), 0u);
  EXPECT_EQ(seen, (std::vector<std::pair<Addr, Addr>>{{list, 0x100}, {list, 0x200}}));

  // And again for a later instance.
  ASSERT_EQ(core_.InstallPpi(List({{kPpi | kEnd, GuidPtr(g), 0x300}}), "test"), 0u);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].second, 0x300u);
}

TEST_F(PeiCoreTest, DispatchNotificationRunsAfterTheInstallingModuleReturns) {
  const Guid g = TestGuid(40);
  std::vector<std::string> order;
  Addr notifyDesc = 0;
  Addr notify = m_.MakeHostFunction("notify", [&](const HostCall& c) {
    EXPECT_EQ(c.Arg(0), core_.PeiServices());
    EXPECT_EQ(c.Arg(1), notifyDesc);
    EXPECT_EQ(c.Arg(2), 0x5550u);
    order.push_back("notify");
    return 0;
  });
  Addr provider = m_.MakeHostFunction("ProviderPei", [&](const HostCall& c) -> uint64_t {
    Addr services = c.Arg(1);
    Addr table = m_.ReadNative(services);
    notifyDesc = List({{kDispatch | kEnd, GuidPtr(g), notify}});
    EXPECT_EQ(m_.CallModule(m_.ReadNative(table + 24 + kNotifyPpi * P()), {services, notifyDesc}), 0u);
    EXPECT_EQ(m_.CallModule(m_.ReadNative(table + 24 + kInstallPpi * P()),
                            {services, List({{kPpi | kEnd, GuidPtr(g), 0x5550}})}),
              0u);
    order.push_back("installed");
    return 0;
  });
  Addr next = m_.MakeHostFunction("NextPei", [&](const HostCall&) -> uint64_t {
    order.push_back("next");
    return 0;
  });
  DispatchResult r = core_.Dispatch({
      {"ProviderPei", TestGuid(41), provider, {}},
      {"NextPei", TestGuid(42), next, {}},
  });
  EXPECT_EQ(order, (std::vector<std::string>{"installed", "notify", "next"}));
  EXPECT_FALSE(r.stop.has_value());
}

TEST_F(PeiCoreTest, NotifyListWithoutNotifyTypeIsRefused) {
  const Guid g = TestGuid(50);
  int runs = 0;
  Addr fn = m_.MakeHostFunction("notify", [&](const HostCall&) {
    ++runs;
    return 0;
  });
  std::vector<std::tuple<uint64_t, Addr, Addr>> endless(300, {kCallback, GuidPtr(g), fn});
  struct Case {
    const char* name;
    Addr list;
  };
  const Case cases[] = {
      {"PPI flag only", List({{kPpi | kEnd, GuidPtr(g), fn}})},
      {"no flags but the terminator", List({{kEnd, GuidPtr(g), fn}})},
      {"second entry without a type", List({{kCallback, GuidPtr(g), fn}, {kPpi | kEnd, GuidPtr(g), fn}})},
      {"NULL notify function", List({{kCallback | kEnd, GuidPtr(g), 0}})},
      {"no terminator", List(endless)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Service(kNotifyPpi, {core_.PeiServices(), c.list}), Err(status::kInvalidParameter));
  }
  // None of them registered anything, not even the valid first entries.
  ASSERT_EQ(core_.InstallPpi(List({{kPpi | kEnd, GuidPtr(g), 0x10}}), "test"), 0u);
  EXPECT_EQ(runs, 0);
}

// --- Dispatcher ---

TEST_F(PeiCoreTest, DispatcherRunsAModuleAfterTheOneInstallingItsDependency) {
  const Guid provided = TestGuid(60), fileA = TestGuid(61), fileB = TestGuid(62);
  Addr iface = m_.Allocate(16);
  std::vector<std::string> order;
  std::vector<std::string> owners;
  Addr consumer = m_.MakeHostFunction("ConsumerPei", [&](const HostCall& c) -> uint64_t {
    order.push_back("ConsumerPei");
    owners.push_back(p_.stack.Top());
    EXPECT_EQ(ReadGuid(m_, c.Arg(0)), fileB);  // its own file handle
    Addr table = m_.ReadNative(c.Arg(1));
    Addr ppi = Cell();
    uint64_t st =
        m_.CallModule(m_.ReadNative(table + 24 + kLocatePpi * P()), {c.Arg(1), GuidPtr(provided), 0, 0, ppi});
    EXPECT_EQ(m_.ReadNative(ppi), iface);
    return st;
  });
  Addr provider = m_.MakeHostFunction("ProviderPei", [&](const HostCall& c) -> uint64_t {
    order.push_back("ProviderPei");
    owners.push_back(p_.stack.Top());
    EXPECT_EQ(ReadGuid(m_, c.Arg(0)), fileA);
    EXPECT_EQ(c.Arg(1), core_.PeiServices());
    Addr table = m_.ReadNative(c.Arg(1));
    m_.CallModule(m_.ReadNative(table + 24 + kInstallPpi * P()),
                  {c.Arg(1), List({{kPpi | kEnd, GuidPtr(provided), iface}})});
    return Err(status::kDeviceError);  // its status is reported, and does not undo the install
  });

  DispatchResult r = core_.Dispatch({
      {"ConsumerPei", fileB, consumer, PushDepex(provided)},
      {"ProviderPei", fileA, provider, {depex::kTrue, depex::kEnd}},
  });
  EXPECT_EQ(order, (std::vector<std::string>{"ProviderPei", "ConsumerPei"}));
  EXPECT_EQ(owners, order);
  ASSERT_EQ(r.modules.size(), 2u);
  EXPECT_EQ(r.modules[0].name, "ConsumerPei");
  EXPECT_TRUE(r.modules[0].ran);
  EXPECT_EQ(r.modules[0].status, 0u);
  EXPECT_TRUE(r.modules[1].ran);
  EXPECT_EQ(r.modules[1].status, Err(status::kDeviceError));
  EXPECT_TRUE(r.modules[0].unmet.empty());
  EXPECT_FALSE(r.stop.has_value());
  EXPECT_EQ(p_.stack.Depth(), 0u);

  auto modules = Events("module");
  ASSERT_EQ(modules.size(), 4u);
  EXPECT_EQ(modules[0]["op"], "dispatch");
  EXPECT_EQ(modules[0]["name"], "ProviderPei");
  EXPECT_EQ(modules[1]["op"], "return");
  EXPECT_EQ(modules[1]["status"], Err(status::kDeviceError));
  EXPECT_EQ(modules[2]["name"], "ConsumerPei");
}

TEST_F(PeiCoreTest, DispatcherNamesTheDependencyThatNeverHeld) {
  const Guid present = TestGuid(70), absent = TestGuid(71);
  const Guid& named = KnownGuid("gEcRegisterPpiGuid");
  ASSERT_EQ(core_.InstallHostPpi(present, 0x10, "test"), 0u);
  Addr never = m_.MakeHostFunction("never", [](const HostCall&) -> uint64_t {
    ADD_FAILURE() << "module with an unmet dependency ran";
    return 0;
  });
  // present AND absent: only the absent one is missing.
  std::vector<uint8_t> both = PushDepex(present);
  both.pop_back();
  std::vector<uint8_t> second = PushDepex(absent);
  both.insert(both.end(), second.begin(), second.end() - 1);
  both.push_back(depex::kAnd);
  both.push_back(depex::kEnd);

  DispatchResult r = core_.Dispatch({
      {"WaitingPei", TestGuid(72), never, both},
      {"EcUserPei", TestGuid(73), never, PushDepex(named)},
      {"BrokenPei", TestGuid(74), never, {depex::kAnd, depex::kEnd}},
  });
  ASSERT_EQ(r.modules.size(), 3u);
  for (const auto& m : r.modules) {
    SCOPED_TRACE(m.name);
    EXPECT_FALSE(m.ran);
    EXPECT_FALSE(m.unmet.empty());
  }
  auto missing = [](const std::string& unmet) {
    size_t at = unmet.find("(missing ");
    return at == std::string::npos ? std::string() : unmet.substr(at);
  };
  EXPECT_EQ(missing(r.modules[0].unmet), "(missing " + absent.ToString() + ")") << r.modules[0].unmet;
  EXPECT_EQ(missing(r.modules[1].unmet), "(missing gEcRegisterPpiGuid)") << r.modules[1].unmet;
}

TEST_F(PeiCoreTest, MachineStopEndsTheDispatch) {
  bool laterRan = false;
  Addr powerOff = m_.MakeHostFunction(
      "PowerEventPei", [&](const HostCall&) -> uint64_t { p_.board.PowerOff("S5", p_.stack.Top()); });
  Addr later = m_.MakeHostFunction("LaterPei", [&](const HostCall&) -> uint64_t {
    laterRan = true;
    return 0;
  });
  DispatchResult r = core_.Dispatch({
      {"PowerEventPei", TestGuid(80), powerOff, {}},
      {"LaterPei", TestGuid(81), later, {}},
  });
  ASSERT_TRUE(r.stop.has_value());
  EXPECT_EQ(r.stop->kind, MachineStop::Kind::PoweredOff);
  EXPECT_EQ(r.stop->reason, "powered off (S5) in PowerEventPei");
  EXPECT_FALSE(laterRan);
  ASSERT_EQ(r.modules.size(), 2u);
  EXPECT_TRUE(r.modules[0].ran);
  EXPECT_FALSE(r.modules[1].ran);
  EXPECT_TRUE(p_.board.poweredOff());
  EXPECT_EQ(p_.stack.Depth(), 0u);
  auto power = Events("power");
  ASSERT_EQ(power.size(), 1u);
  EXPECT_EQ(power[0]["module"], "PowerEventPei");
}

TEST_F(PeiCoreTest, SecondDispatchDoesNotRunAModuleAgain) {
  const Guid late = TestGuid(90);
  int runs = 0;
  Addr once = m_.MakeHostFunction("OncePei", [&](const HostCall&) -> uint64_t {
    ++runs;
    return Err(status::kNotReady);
  });
  bool lateRan = false;
  Addr waiting = m_.MakeHostFunction("LatePei", [&](const HostCall&) -> uint64_t {
    lateRan = true;
    return 0;
  });
  const std::vector<PeiModule> modules = {
      {"OncePei", TestGuid(91), once, {}},
      {"LatePei", TestGuid(92), waiting, PushDepex(late)},
  };
  DispatchResult first = core_.Dispatch(modules);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(first.modules[1].ran);

  // Its dependency arrives from outside; the next dispatch runs it, and only it.
  ASSERT_EQ(core_.InstallHostPpi(late, 0x10, "test"), 0u);
  DispatchResult second = core_.Dispatch(modules);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(lateRan);
  ASSERT_EQ(second.modules.size(), 2u);
  EXPECT_TRUE(second.modules[0].ran);
  EXPECT_EQ(second.modules[0].status, Err(status::kNotReady));
  EXPECT_TRUE(second.modules[1].ran);
  EXPECT_TRUE(second.modules[1].unmet.empty());
}

// --- Injected failures ---

// Each service that can fail answers the injected status and does none of its work.
TEST_F(PeiCoreTest, AnInjectedFailureAnswersTheStatusAndDoesNothing) {
  const uint64_t st = P() == 4 ? 0x80000009u : 0x8000000000000009ull;
  const Guid g = TestGuid(20);
  Addr gp = GuidPtr(g);
  int notified = 0;
  Addr fn = m_.MakeHostFunction("notify", [&](const HostCall&) {
    ++notified;
    return 0;
  });
  Addr out = Cell(0xC0C0C0C0C0C0C0C0ull);
  const uint64_t untouched = 0xC0C0C0C0C0C0C0C0ull;
  struct Case {
    const char* service;
    unsigned slot;
    std::vector<uint64_t> args;
  };
  const Case cases[] = {
      {"InstallPpi", kInstallPpi, {core_.PeiServices(), List({{kPpi | kEnd, gp, 0x10}})}},
      {"LocatePpi", kLocatePpi, {core_.PeiServices(), GuidPtr(TestGuid(0)), 0, out, out}},
      {"NotifyPpi", kNotifyPpi, {core_.PeiServices(), List({{kCallback | kEnd, gp, fn}})}},
      {"GetBootMode", kGetBootMode, {core_.PeiServices(), out}},
      {"SetBootMode", kSetBootMode, {core_.PeiServices(), bootmode::kRecovery}},
      {"AllocatePool", 13, {core_.PeiServices(), 16, out}},
      {"ReportStatusCode", 16, {core_.PeiServices(), 1, 2, 3, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    ASSERT_TRUE(core_.FailNext(c.service, st));
    EXPECT_EQ(Service(c.slot, c.args), st);
    EXPECT_EQ(m_.Read64(out), untouched) << "an output was written";
  }
  EXPECT_FALSE(core_.IsInstalled(g));
  EXPECT_EQ(core_.bootMode(), bootmode::kS3Resume);
  // The notification was never registered: an install of its GUID runs nothing.
  ASSERT_EQ(core_.InstallHostPpi(g, 0x10, "test"), 0u);
  EXPECT_EQ(notified, 0);
  // The failed install and locate are traced with the status the module got.
  std::vector<std::string> failed;
  for (const auto& e : Events("ppi"))
    if (e["status"] == st) failed.push_back(e["op"].get<std::string>() + " " + e["guid"].get<std::string>());
  EXPECT_EQ(failed, (std::vector<std::string>{"install " + g.ToString(), "locate " + TestGuid(0).ToString(),
                                              "notify " + g.ToString()}));
  // Each failure was for one call: the services work again.
  EXPECT_EQ(Service(kGetBootMode, {core_.PeiServices(), out}), 0u);
  EXPECT_EQ(m_.Read32(out), bootmode::kS3Resume);
}

TEST_F(PeiCoreTest, FailuresCountOnlyCallsThroughTheTable) {
  const uint64_t st = Err(status::kNotFound);
  const Guid g = TestGuid(21);
  ASSERT_EQ(core_.InstallHostPpi(g, 0x10, "test"), 0u);
  auto locate = [&] { return Locate(g, 0).status; };

  // Every call, until removed; the host's own lookups go past it.
  ASSERT_TRUE(core_.Failures().Apply("LocatePpi", FailureRule{st, 0}));
  EXPECT_EQ(locate(), st);
  EXPECT_EQ(locate(), st);
  Addr ppi = 0;
  EXPECT_EQ(core_.LocatePpi(g, 0, nullptr, &ppi, "test"), 0u);
  EXPECT_EQ(ppi, 0x10u);
  ASSERT_TRUE(core_.FailNext("LocatePpi", 0, 0));
  EXPECT_EQ(locate(), 0u);

  // Only the third call from now.
  ASSERT_TRUE(core_.Failures().Apply("LocatePpi", FailureRule{st, 3}));
  std::vector<uint64_t> statuses;
  for (int i = 0; i < 5; ++i) statuses.push_back(locate());
  EXPECT_EQ(statuses, (std::vector<uint64_t>{0, 0, st, 0, 0}));

  // Services that return nothing or are not services cannot be made to fail.
  for (const char* name : {"CopyMem", "SetMem", "CpuIo", "InstallProtocolInterface", "installppi", ""}) {
    EXPECT_FALSE(core_.FailNext(name, st)) << name;
  }
}

// --- CPU I/O, PCI configuration and Stall PPIs ---

TEST_F(PeiCoreTest, CpuIoSingleAccessesReachTheBoardAndAreCredited) {
  struct Case {
    const char* name;
    unsigned widthIndex;  // 0: 8-bit, 1: 16-bit, 2: 32-bit
    uint16_t port;
    uint32_t value;
  };
  // Ports no device claims: they keep what was written.
  const Case cases[] = {
      {"8-bit POST code", 0, 0x80, 0x5A},
      {"16-bit", 1, 0x1000, 0xBEEF},
      {"32-bit", 2, 0x1010, 0xDEADBEEF},
  };
  std::vector<uint64_t> read;
  Addr entry = m_.MakeHostFunction("PostCodePei", [&](const HostCall& c) -> uint64_t {
    Addr services = c.Arg(1);
    Addr cpuIo = m_.ReadNative(m_.ReadNative(services) + 24 + kCpuIo * P());
    for (const auto& k : cases) {
      Addr write = m_.ReadNative(cpuIo + (kIoWrite8 + k.widthIndex) * P());
      Addr readFn = m_.ReadNative(cpuIo + (kIoRead8 + k.widthIndex) * P());
      m_.CallModule(write, Cat(Cat({services, cpuIo}, U64(k.port)), {k.value}));
      read.push_back(m_.CallModule(readFn, Cat({services, cpuIo}, U64(k.port))));
    }
    return 0;
  });
  core_.Dispatch({{"PostCodePei", TestGuid(100), entry, {}}});

  auto io = Events("io");
  ASSERT_EQ(io.size(), 2 * std::size(cases));
  ASSERT_EQ(read.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read[i], c.value);
    const ordered_json& out = io[2 * i];
    const ordered_json& in = io[2 * i + 1];
    EXPECT_EQ(out["module"], "PostCodePei");
    EXPECT_EQ(out["dir"], "out");
    EXPECT_EQ(out["port"], c.port);
    EXPECT_EQ(out["width"], 1u << c.widthIndex);
    EXPECT_EQ(out["value"], c.value);
    EXPECT_EQ(in["module"], "PostCodePei");
    EXPECT_EQ(in["dir"], "in");
    EXPECT_EQ(in["value"], c.value);
  }
  // The board itself holds the byte.
  EXPECT_EQ(p_.board.Io(false, 0x80, 1, 0, "test"), 0x5Au);
}

TEST_F(PeiCoreTest, CpuIoBlockAccessTakesCountAndBufferAfterTheAddress) {
  Addr cpuIo = Slot(kCpuIo);
  Addr ioWrite = m_.ReadNative(cpuIo + kIoWrite * P());
  Addr ioRead = m_.ReadNative(cpuIo + kIoRead * P());
  const uint8_t bytes[] = {0x11, 0x22, 0x33};
  Addr src = m_.AllocateCopy(bytes, sizeof bytes);
  // Width 0 (8-bit), three accesses at consecutive ports.
  EXPECT_EQ(core_.CallPublished("BlockPei", ioWrite,
                                Cat(Cat({core_.PeiServices(), cpuIo, 0}, U64(0x1020)), {3, src})),
            0u);
  Addr dst = Cell(0xAAAAAAAAAAAAAAAAull);
  // Width 1 (16-bit), one access across the last two ports.
  EXPECT_EQ(core_.CallPublished("BlockPei", ioRead,
                                Cat(Cat({core_.PeiServices(), cpuIo, 1}, U64(0x1021)), {1, dst})),
            0u);
  EXPECT_EQ(m_.Read64(dst), 0xAAAAAAAAAAAA3322ull);
  auto io = Events("io");
  ASSERT_EQ(io.size(), 4u);
  EXPECT_EQ(io[2]["port"], 0x1022);
  EXPECT_EQ(io[2]["value"], 0x33);
  EXPECT_EQ(io[3]["module"], "BlockPei");
  // A width the PPI does not have.
  EXPECT_EQ(core_.CallPublished("BlockPei", ioRead,
                                Cat(Cat({core_.PeiServices(), cpuIo, 12}, U64(0x1021)), {1, dst})),
            Err(status::kInvalidParameter));
}

TEST_F(PeiCoreTest, PciConfigAccessesReachTheBoard) {
  RecordingPciFunction device;
  p_.board.AttachPci(1, 0x1F, 3, &device);
  Addr pciCfg = Slot(kPciCfg);
  Addr readFn = m_.ReadNative(pciCfg);
  Addr writeFn = m_.ReadNative(pciCfg + P());
  auto access = [&](Addr fn, uint64_t width, uint64_t address, Addr buffer) {
    return core_.CallPublished("ChipsetPei", fn,
                               Cat(Cat({core_.PeiServices(), pciCfg, width}, U64(address)), {buffer}));
  };

  EXPECT_EQ(access(writeFn, 2, PciAddress(1, 0x1F, 3, 0x4C), Cell(0x12345678)), 0u);
  Addr buf = Cell(0xAAAAAAAAAAAAAAAAull);
  EXPECT_EQ(access(readFn, 1, PciAddress(1, 0x1F, 3, 0x4C), buf), 0u);
  EXPECT_EQ(m_.Read64(buf), 0xAAAAAAAAAAAA5678ull);
  // The extended register sits in the upper half of the address.
  EXPECT_EQ(access(writeFn, 0, (uint64_t{0x104} << 32) | PciAddress(1, 0x1F, 3, 0), Cell(0x7E)), 0u);
  using A = RecordingPciFunction::Access;
  EXPECT_EQ(
      device.log,
      (std::vector<A>{{true, 0x4C, 4, 0x12345678}, {false, 0x4C, 2, 0x12345678}, {true, 0x104, 1, 0x7E}}));

  // A function nobody answers for reads all ones, in the access width only.
  Addr absent = Cell(0);
  EXPECT_EQ(access(readFn, 2, PciAddress(0, 5, 0, 0), absent), 0u);
  EXPECT_EQ(m_.Read64(absent), 0xFFFFFFFFull);
  m_.Write64(absent, 0);
  EXPECT_EQ(access(readFn, 0, PciAddress(1, 0x1F, 4, 0), absent), 0u);  // same device, other function
  EXPECT_EQ(m_.Read64(absent), 0xFFull);
  EXPECT_EQ(device.log.size(), 3u);

  EXPECT_EQ(access(readFn, 3, PciAddress(1, 0x1F, 3, 0), buf), Err(status::kInvalidParameter));
  EXPECT_EQ(access(readFn, 2, PciAddress(1, 0x1F, 3, 0), 0), Err(status::kInvalidParameter));

  auto pci = Events("pci");
  ASSERT_EQ(pci.size(), 5u);
  EXPECT_EQ(pci[0]["module"], "ChipsetPei");
  EXPECT_EQ(pci[0]["bus"], 1);
  EXPECT_EQ(pci[0]["dev"], 0x1F);
  EXPECT_EQ(pci[0]["fn"], 3);
  EXPECT_EQ(pci[0]["reg"], 0x4C);
  EXPECT_EQ(pci[3]["value"], 0xFFFFFFFFu);
}

TEST_F(PeiCoreTest, StallAdvancesTheBoardClock) {
  const Guid stallGuid =
      Guid::FromFields(0x1F4C6F90, 0xB06B, 0x48D8, {0xA2, 0x01, 0xBA, 0xE5, 0xF1, 0xCD, 0x7D, 0x56});
  Located found = Locate(stallGuid, 0);
  ASSERT_EQ(found.status, 0u);
  Addr stall = found.ppi;
  EXPECT_EQ(m_.ReadNative(stall), 1u);  // resolution: 1 us
  Addr fn = m_.ReadNative(stall + P());
  const uint64_t start = p_.board.NowNs();
  EXPECT_EQ(core_.CallPublished("TimerPei", fn, {core_.PeiServices(), stall, 250}), 0u);
  EXPECT_EQ(p_.board.NowNs() - start, 250000u);
  auto stalls = Events("stall");
  ASSERT_EQ(stalls.size(), 1u);
  EXPECT_EQ(stalls[0]["us"], 250);
  EXPECT_EQ(stalls[0]["module"], "TimerPei");
  EXPECT_EQ(stalls[0]["t_ns"], start);
}

}  // namespace
}  // namespace corvanix
