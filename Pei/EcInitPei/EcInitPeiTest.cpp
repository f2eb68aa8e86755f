// EcInitPei with SioEcPei on the simulated board: what the EC sees on each boot path.
#include <Ppi/EcRegister.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "Engine/ModuleCatalog.h"
#include "Engine/EcMailboxTestSupport.h"

namespace corvanix {
namespace {

using ectest::EcOp;
using ectest::SameSequence;
using ectest::ToGuid;

// The boot-time table as the board's EC documentation lists it, register numbers in decimal.
struct Row {
  uint16_t reg;
  uint8_t value;
};
constexpr Row kBootTable[68] = {
    {764, 0xA0}, {765, 0x00}, {24, 0x0F},  {25, 0x0F},  {26, 0x0F},  {138, 0x66}, {139, 0x66}, {140, 0x66},
    {186, 0x30}, {209, 0xFF}, {214, 0xFF}, {219, 0xFF}, {72, 0x00},  {73, 0x00},  {122, 0x00}, {123, 0x00},
    {124, 0x00}, {128, 0x00}, {129, 0x00}, {130, 0x00}, {131, 0xBB}, {132, 0xB0}, {417, 0x88}, {420, 0x80},
    {136, 0x0E}, {137, 0xE0}, {160, 0x03}, {161, 0x04}, {162, 0x04}, {164, 0x04}, {165, 0x04}, {166, 0x04},
    {171, 0x00}, {173, 0x2A}, {183, 0x00}, {98, 0x50},  {99, 0x46},  {100, 0x50}, {101, 0x46}, {102, 0x50},
    {103, 0x46}, {87, 0x98},  {89, 0x98},  {97, 0x7C},  {444, 0x00}, {445, 0x00}, {443, 0x00}, {133, 0xC4},
    {135, 0xC4}, {144, 0x82}, {145, 0x86}, {149, 0xA9}, {150, 0x9E}, {151, 0x00}, {155, 0x00}, {174, 0x2D},
    {175, 0x2D}, {179, 0x2D}, {196, 0xFF}, {197, 0xFF}, {201, 0xFF}, {64, 0x01},  {764, 0x00}, {691, 0x9A},
    {692, 0x05}, {716, 0x01}, {720, 0x4C}, {722, 0x00},
};

const DispatchRecord* Record(const DispatchResult& r, const std::string& name) {
  for (const auto& m : r.modules)
    if (m.name == name) return &m;
  return nullptr;
}

TEST(EcInitPeiBoot, ReadsTwoRegistersThenWritesTheTableInOrder) {
  // Values in the two read registers do not change what is written.
  PeiFixture f({"ec.regs.203=0x12", "ec.regs.184=0x34", "ec.regs.764=0x77"});
  DispatchResult r = f.Boot({"EcInitPei", "SioEcPei"});  // the dependency orders them
  const DispatchRecord* rec = Record(r, "EcInitPei");
  ASSERT_NE(rec, nullptr);
  EXPECT_TRUE(rec->ran);
  EXPECT_EQ(rec->status, 0u) << "EcInitPei status (S1 | S2)";

  std::vector<EcOp> want{{false, 0x0CB, 0x12}, {false, 0x0B8, 0x34}};
  for (const Row& row : kBootTable) want.push_back({true, row.reg, row.value});
  EXPECT_TRUE(SameSequence("ec op", want, ectest::EcOps(f)));

  SuperIoEc& ec = *SuperIoEc::On(f.board());
  EXPECT_EQ(ec.Register(0x2FC), 0x00) << "register 0x2FC ends with its second write";
  EXPECT_EQ(ec.Register(0x040), 0x01) << "register 0x040";
}

TEST(EcInitPeiBoot, EveryRowIsACompleteMailboxOperation) {
  PeiFixture f({"ec.regs.203=0x12", "ec.regs.184=0x34"});
  f.Boot({"SioEcPei", "EcInitPei"});
  // The reads leave the mailbox idle; each write's answer is drained by the next operation.
  ectest::ExpectedAccesses want;
  want.ModelRead(0x0CB, 0x12).ModelRead(0x0B8, 0x34);
  const uint8_t* pending = nullptr;
  for (const Row& row : kBootTable) {
    want.ModelWrite(row.reg, row.value, pending);
    pending = &row.value;
  }
  EXPECT_TRUE(SameSequence("access", want.list(), ectest::PortAccesses(f, "SioEcPei")));
}

TEST(EcInitPeiBoot, OtherBootModesProgramTheTableToo) {
  for (uint32_t mode : {0x01u, 0x02u, 0x05u, 0x06u, 0x10u, 0x12u}) {
    SCOPED_TRACE("boot mode " + std::to_string(mode));
    PeiFixture f({}, mode);
    f.Boot({"SioEcPei", "EcInitPei"});
    EXPECT_EQ(ectest::EcOps(f).size(), 70u) << "EC operations";
  }
}

TEST(EcInitPeiBoot, S3ResumeAndRecoveryLeaveTheEcAlone) {
  for (uint32_t mode : {bootmode::kS3Resume, bootmode::kRecovery}) {
    SCOPED_TRACE("boot mode " + std::to_string(mode));
    PeiFixture f({}, mode);
    DispatchResult r = f.Boot({"SioEcPei", "EcInitPei"});
    const DispatchRecord* rec = Record(r, "EcInitPei");
    ASSERT_NE(rec, nullptr);
    EXPECT_TRUE(rec->ran);
    EXPECT_EQ(rec->status, 0u) << "EcInitPei status";
    for (const auto& e : f.Events("ppi")) {
      EXPECT_NE(e["module"], "EcInitPei") << "EcInitPei made a PPI call: " << e.dump();
    }
    EXPECT_TRUE(ectest::PortAccesses(f, "SioEcPei").empty()) << "no EC_REGISTER_PPI member ran";
    EXPECT_TRUE(ectest::EcOps(f).empty()) << "EC operations";
  }
}

TEST(EcInitPeiBoot, AnEcThatNeverAnswersIsDiagnosedAsAHangOnItsStatusPort) {
  PeiFixture f({"ec.status=stuck:0x00", "watchdog.accesses=2000"});
  DispatchResult r = f.Boot({"SioEcPei", "EcInitPei"});
  ASSERT_TRUE(r.stop.has_value()) << "the boot ended normally";
  EXPECT_EQ(r.stop->kind, MachineStop::Kind::Hang);
  EXPECT_EQ(r.stop->reason.rfind("hang: EC status at 0x096A stayed 0x00 for ", 0), 0u) << r.stop->reason;
  // The diagnosis names the module that was dispatched, not the PPI whose code was polling, the
  // request left unanswered (the first one, a read of register 0xCB) and the bound that fired.
  const std::string tail = " polls (EC request pending: read of register 0x00CB) in EcInitPei; watchdog: 2000 accesses";
  EXPECT_TRUE(r.stop->reason.size() > tail.size() &&
              r.stop->reason.compare(r.stop->reason.size() - tail.size(), tail.size(), tail) == 0)
      << r.stop->reason;
}

// An EC_REGISTER_PPI that reports errors: the entry returns S1 | S2 of its two reads, and the
// table is written all the same.
TEST(EcInitPeiBoot, ReadErrorsOfTheEcRegisterPpiAreOredIntoTheStatus) {
  struct Case {
    uint32_t first, second, entry;  // statuses of the reads of 0x0CB and 0x0B8, S1 | S2
  };
  for (const Case& c : {Case{0x80000001u, 0x80000002u, 0x80000003u}, Case{0, 0x80000007u, 0x80000007u},
                        Case{0x80000007u, 0, 0x80000007u}, Case{0x80000010u, 0x80000010u, 0x80000010u}}) {
    SCOPED_TRACE("read statuses " + Hex(c.first, 8) + ", " + Hex(c.second, 8));
    PeiFixture f;
    NativeMachine& m = f.machine();
    std::vector<uint64_t> reads, tableCounts;
    Addr read = m.MakeHostFunction("FakeEc.Read", [&](const HostCall& call) -> uint64_t {
      // Register and Count are the low bits of their argument slots.
      const uint64_t reg = call.Arg(1) & 0xFFFF;
      reads.push_back(reg);
      return reg == 0x0CB ? c.first : c.second;
    });
    Addr writeTable = m.MakeHostFunction("FakeEc.WriteTable", [&](const HostCall& call) -> uint64_t {
      tableCounts.push_back(call.Arg(2) & 0xFF);
      return 0;
    });
    Addr unused = m.MakeHostFunction("FakeEc.Unused", [](const HostCall&) -> uint64_t { return 0; });
    Addr ppi = m.Allocate(16, 4);
    m.Write32(ppi, static_cast<uint32_t>(read));
    m.Write32(ppi + 4, static_cast<uint32_t>(unused));
    m.Write32(ppi + 8, static_cast<uint32_t>(unused));
    m.Write32(ppi + 12, static_cast<uint32_t>(writeTable));
    ASSERT_EQ(f.core().InstallHostPpi(ToGuid(gEcRegisterPpiGuid), ppi, "test"), 0u);

    DispatchResult r = f.Boot({"EcInitPei"});
    const DispatchRecord* rec = Record(r, "EcInitPei");
    ASSERT_NE(rec, nullptr);
    EXPECT_TRUE(rec->ran);
    EXPECT_EQ(rec->status, c.entry) << "EcInitPei status (S1 | S2)";
    EXPECT_EQ(reads, (std::vector<uint64_t>{0x0CB, 0x0B8})) << "registers read";
    EXPECT_EQ(tableCounts, std::vector<uint64_t>{68}) << "WriteTable counts";
  }
}

TEST(EcInitPeiBoot, WaitsForTheEcRegisterPpi) {
  PeiFixture f;
  DispatchResult r = f.Boot({"EcInitPei"});
  const DispatchRecord* rec = Record(r, "EcInitPei");
  ASSERT_NE(rec, nullptr);
  EXPECT_FALSE(rec->ran) << "EcInitPei ran without EC_REGISTER_PPI";
}

// Without the dependency's guarantee (the entry called directly), a failed LocatePpi is returned
// as is, and nothing is called.
TEST(EcInitPeiBoot, MissingEcRegisterPpiReturnsTheLocateStatus) {
  PeiFixture f;
  BuildPaths paths = FindBuildPaths();
  auto catalog = LoadCatalog(paths.Manifest());
  ASSERT_TRUE(catalog.ok()) << catalog.error();
  const ModuleDescription* d = FindModule(*catalog, "EcInitPei");
  ASSERT_NE(d, nullptr);
  void* handle = dlopen(paths.NativeModule(*d).c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  void* entry = dlsym(handle, "ModuleEntry");
  ASSERT_NE(entry, nullptr);
  uint64_t st = f.Call("EcInitPei", reinterpret_cast<Addr>(entry), {0, f.core().PeiServices()});
  EXPECT_EQ(st, 0x8000000Eu) << "entry status (EFI_NOT_FOUND from LocatePpi)";
  std::vector<std::string> ops;
  for (const auto& e : f.Events("ppi"))
    if (e["module"] == "EcInitPei") ops.push_back(e["op"].get<std::string>());
  EXPECT_EQ(ops, std::vector<std::string>{"locate"}) << "PPI services EcInitPei used";
  EXPECT_TRUE(ectest::EcOps(f).empty());
  dlclose(handle);
}

}  // namespace
}  // namespace corvanix
