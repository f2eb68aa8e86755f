/*
 * Runs real test modules on an emulated machine and checks what crosses the border between host
 * and module code: arguments, results, port accesses, memory, faults and resets. A test builds a
 * fixture (settings, trace, board, module stack, machine, loader), loads an image and enters it
 * with an operation number, a table of host functions and one argument. The outcome comes back as
 * a return value, as calls into the host lambdas, as io events in the trace, or as a thrown
 * MachineStop that StopOf turns into a value. Tests whose rule holds in both modes run once for
 * PEI and once for DXE, so expected values often depend on pointer size. The last tests do the
 * same for TE images, either copied into flash or run in place in a flash part.
 */
#include "Image/ImageMachine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>

#include "Board/Board.h"
#include "Board/Settings.h"
#include "Image/ImageLoader.h"
#include "Image/PeImage.h"
#include "Image/TeImage.h"
#include "Trace/Trace.h"

namespace corvanix {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Operations of the test module's entry (Sim/Image/TestImages/TestModule.cpp).
enum Op : uint64_t {
  // Calls Collect from the host table with eight arguments, arg to arg + 7, and returns its result
  // plus 1.
  kOpCollect = 1,
  kOpPortIo = 2,
  // Adds one to a global of the module and returns the new value, so it works in a writable DXE
  // image and faults in a read-only PEI one.
  kOpCountUp = 3,
  kOpSpin = 4,
  // Reads one pointer-sized word at arg, so the width in the fault text is 4 or 8 by phase, and
  // returns it.
  kOpReadAt = 5,
  kOpExports = 6,
  // Hands CallBack a function of the module to call again, and adds 1000 to what CallBack returns,
  // so the outer frame's own work can be seen in the result.
  kOpNested = 7,
  kOpCall = 8,
  kOpTrap = 9,
  // Polls port 0x80 until the board answers 0x5A, then returns 1.
  kOpPollPort = 10,
};

constexpr uint32_t kExportsMagic = 0xC0DE1234u;

// A file that cannot be opened gives an empty vector, not an error, so callers must check the size
// or let the parser refuse it.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Prints upper-case digits without leading zeros, the form the machine's reports use, so the
// result can be pasted into an expected reason. The longest text is 2 + 16 characters and the
// terminator, well inside the buffer.
std::string Hex(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
  return buf;
}

// Catches MachineStop alone; another exception goes on to the test framework and fails the test
// there.
MachineStop StopOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const MachineStop& stop) {
    return stop;
  }
  ADD_FAILURE() << "the run did not stop";
  // The empty reason makes the caller's own checks on the text fail as well, next to the failure
  // recorded above.
  return MachineStop{MachineStop::Kind::Fault, ""};
}

// One machine over a default board, with the test module of its phase loaded.
class ImageFixture {
 public:
  explicit ImageFixture(Phase phase, std::vector<std::string> settings = {})
      : settings_(Settings::Layered(std::nullopt, settings).value()),
        board_(settings_, trace_),
        machine_(phase, board_, stack_),
        loader_(machine_) {
    // The events in the trace carry the board's phase, which is set apart from the machine's, so
    // both must be given the same one.
    board_.SetPhase(phase);
  }

  std::string Path() const {
    return machine_.phase() == Phase::Pei ? IMAGE_TEST_MODULE32 : IMAGE_TEST_MODULE64;
  }
  // The name an image gets when Load is given none: the file name without its extension. Tests
  // compare it with ModuleAt and build the expected reports from it.
  std::string Name() const { return machine_.phase() == Phase::Pei ? "TestModule32" : "TestModule64"; }

  // A failed load is recorded without ending the test, and an empty LoadedImage is returned, so
  // later expectations in the same test may fail as a consequence.
  LoadedImage Load(const std::string& name = "") {
    auto image = loader_.LoadFile(Path(), name);
    EXPECT_TRUE(image.ok()) << (image.ok() ? "" : image.error());
    return image.ok() ? image.value() : LoadedImage{};
  }

  // The table of host functions the module's entry takes: Collect, CallBack.
  Addr HostTable(HostFunction collect, HostFunction callBack = nullptr) {
    // An empty std::function throws when called, so a test that passes no CallBack gets one that
    // returns 0.
    if (!callBack) callBack = [](const HostCall&) { return uint64_t{0}; };
    // Two pointers side by side, Collect first: 8 bytes in PEI, 16 in DXE. CallBack therefore lies
    // at offset 4 or 8.
    Addr table = machine_.Allocate(2 * machine_.PointerSize(), 16);
    machine_.WriteNative(table, machine_.MakeHostFunction("Test.Collect", std::move(collect)));
    machine_.WriteNative(table + machine_.PointerSize(),
                         machine_.MakeHostFunction("Test.CallBack", std::move(callBack)));
    return table;
  }

  // May throw MachineStop. The table may stay 0 for operations that call no host function.
  uint64_t Enter(const LoadedImage& image, uint64_t op, Addr table = 0, uint64_t arg = 0) {
    return machine_.CallModule(image.entry, {op, table, arg});
  }

  // Fields of the module's published table.
  struct Exports {
    uint32_t magic, count;
    Addr name, values, sum, twice, counter;
  };
  // Two 32-bit fields come first and the pointers start at offset 8 in both modes, so no padding
  // arises: they lie at 8, 12, 16, 20, 24 in PEI and at 8, 16, 24, 32, 40 in DXE.
  Exports ReadExports(Addr at) {
    const unsigned p = machine_.PointerSize();
    return Exports{machine_.Read32(at),
                   machine_.Read32(at + 4),
                   machine_.ReadNative(at + 8),
                   machine_.ReadNative(at + 8 + p),
                   machine_.ReadNative(at + 8 + 2 * p),
                   machine_.ReadNative(at + 8 + 3 * p),
                   machine_.ReadNative(at + 8 + 4 * p)};
  }

  // Returns copies in the order of the trace, so tests can compare them by index with the accesses
  // the module makes.
  std::vector<nlohmann::ordered_json> IoEvents() const {
    std::vector<nlohmann::ordered_json> io;
    for (const auto& e : trace_.Events()) {
      if (e["kind"] == "io") io.push_back(e);
    }
    return io;
  }

  // The order of these members matters: the board is built from the settings and the trace, the
  // machine from the board and the module stack, the loader from the machine. Destruction runs the
  // other way, so none outlives what it was built on.
  Settings settings_;
  Trace trace_;
  Board board_;
  ModuleStack stack_;
  ImageMachine machine_;
  ImageLoader loader_;
};

// The offset printed after "Name+" in a report, for the first occurrence after `marker`.
std::optional<uint64_t> OffsetAfter(const std::string& text, const std::string& marker) {
  std::smatch m;
  // The marker goes into the expression as it is, so it must hold no unescaped special characters.
  // With the marker "instruction at ", the text "instruction at TestModule32+0x1A2" gives 0x1A2.
  std::regex re(marker + "[A-Za-z0-9]+\\+0x([0-9A-F]+)");
  if (!std::regex_search(text, m, re)) return std::nullopt;
  return std::stoull(m[1].str(), nullptr, 16);
}

// An offset from the image base can be used as an RVA because the image is mapped with its
// sections at their RVAs. A file that does not parse gives false, which fails the expectation that
// asked.
bool InExecutableSection(const std::string& path, uint64_t rva) {
  std::vector<uint8_t> file = ReadFile(path);
  auto image = ParsePeImage(file);
  if (!image.ok()) return false;
  const PeSection* s = SectionAt(*image, static_cast<uint32_t>(rva));
  return s != nullptr && (s->characteristics & kPeScnMemExecute) != 0;
}

class ImageMachinePhaseTest : public ::testing::TestWithParam<Phase> {};

// The generator puts the phase name into each test's name, so a failure shows which mode broke.
INSTANTIATE_TEST_SUITE_P(Phases, ImageMachinePhaseTest, ::testing::Values(Phase::Pei, Phase::Dxe),
                         [](const auto& info) { return std::string(PhaseName(info.param)); });

// ---- loading ---------------------------------------------------------------------------------

TEST_P(ImageMachinePhaseTest, LoadsAwayFromThePreferredBaseAndNamesTheRange) {
  ImageFixture f(GetParam());
  LoadedImage image = f.Load();
  EXPECT_EQ(image.name, f.Name());
  // Were the image at its preferred base, missing relocations would go unnoticed.
  EXPECT_NE(image.base, image.preferredBase);
  if (GetParam() == Phase::Pei) {
    EXPECT_EQ(image.base, ImageMachine::kFlashBase);
  } else {
    EXPECT_EQ(image.base, image.preferredBase + ImageLoader::kDxeDisplacement);
  }
  EXPECT_GT(image.entry, image.base);
  EXPECT_LT(image.entry, image.base + image.size);
  EXPECT_EQ(f.machine_.ModuleAt(image.base), f.Name());
  // The named range ends at the image's exact size: the last byte still belongs to it, the next
  // one to no module, even where both share a page.
  EXPECT_EQ(f.machine_.ModuleAt(image.base + image.size - 1), f.Name());
  EXPECT_EQ(f.machine_.ModuleAt(image.base + image.size), "");
  EXPECT_EQ(f.machine_.ModuleAt(f.machine_.Allocate(16)), "");
  // The image in memory starts with its headers.
  EXPECT_EQ(f.machine_.Read16(image.base), 0x5A4D);
}

TEST(ImageLoaderTest, RefusesBadFilesWithTheFileName) {
  ImageFixture pei(Phase::Pei);
  std::vector<uint8_t> good = ReadFile(IMAGE_TEST_MODULE32);
  // Guards the cut below: a file that could not be read would be empty, and stepping 600 bytes
  // into it would be undefined.
  ASSERT_GT(good.size(), 600u);
  std::vector<uint8_t> truncated(good.begin(), good.begin() + 600);
  std::vector<uint8_t> garbage(512, 0x5A);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  for (const Case& c : {Case{"empty", {}}, Case{"garbage", garbage}, Case{"truncated", truncated}}) {
    auto r = pei.loader_.Load("Bad", c.bytes, std::string("bad/") + c.what + ".efi");
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_THAT(r.error(), StartsWith(std::string("bad/") + c.what + ".efi: ")) << c.what;
  }
  auto missing = pei.loader_.LoadFile("/nonexistent/Missing.efi");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error(), StartsWith("/nonexistent/Missing.efi: "));

  auto wrongPhase = pei.loader_.LoadFile(IMAGE_TEST_MODULE64);
  ASSERT_FALSE(wrongPhase.ok());
  EXPECT_THAT(wrongPhase.error(), HasSubstr("TestModule64.efi: a PEI module must be a PE32 (IA32) image"));
  ImageFixture dxe(Phase::Dxe);
  auto wrongPhase64 = dxe.loader_.LoadFile(IMAGE_TEST_MODULE32);
  ASSERT_FALSE(wrongPhase64.ok());
  EXPECT_THAT(wrongPhase64.error(), HasSubstr("TestModule32.efi: a DXE driver must be a PE32+ (x64) image"));
  // None of the refused files may leave an entry in the loader's list.
  EXPECT_TRUE(pei.loader_.images().empty());
}

// Every pointer in the published table is a relocation: two copies at different bases agree on
// what they point to only when each copy was relocated for its own base.
TEST_P(ImageMachinePhaseTest, SameImageAtTwoBasesPublishesTheSameData) {
  ImageFixture f(GetParam());
  LoadedImage a = f.Load("CopyA");
  LoadedImage b = f.Load("CopyB");
  ASSERT_NE(a.base, b.base);
  std::vector<std::vector<uint8_t>> names, values;
  for (const LoadedImage& image : {a, b}) {
    SCOPED_TRACE(image.name);
    Addr at = f.Enter(image, kOpExports);
    EXPECT_EQ(f.machine_.ModuleAt(at), image.name);
    auto e = f.ReadExports(at);
    EXPECT_EQ(e.magic, kExportsMagic);
    EXPECT_EQ(e.count, 4u);
    for (Addr p : {e.name, e.values, e.sum, e.twice, e.counter})
      EXPECT_EQ(f.machine_.ModuleAt(p), image.name) << Hex(p);
    // Eleven bytes are the ten letters of "TestModule" and the terminating zero, which the
    // comparison after the loop cuts off.
    names.push_back(f.machine_.ReadVector(e.name, 11));
    // Sixteen bytes hold the four 32-bit values that count announces; the fourth, at offset 12, is
    // checked on its own at the end.
    values.push_back(f.machine_.ReadVector(e.values, 16));
    // The first argument tells how many values follow: 3, then 10 + 20 + 30 = 60.
    EXPECT_EQ(f.machine_.CallModule(e.sum, {3, 10, 20, 30}), 60u);
  }
  EXPECT_EQ(names[0], names[1]);
  EXPECT_EQ(std::string(names[0].begin(), names[0].end() - 1), "TestModule");
  EXPECT_EQ(values[0], values[1]);
  EXPECT_EQ(f.machine_.Read32(f.ReadExports(f.Enter(a, kOpExports)).values + 12), 0x44444444u);
}

// DXE only, since counting needs a writable image. The count in one copy must not move when the
// other copy counts.
TEST(ImageMachineTest, DxeCopiesHaveTheirOwnGlobals) {
  ImageFixture f(Phase::Dxe);
  LoadedImage a = f.Load("CopyA");
  LoadedImage b = f.Load("CopyB");
  EXPECT_EQ(f.Enter(a, kOpCountUp), 1u);
  EXPECT_EQ(f.Enter(a, kOpCountUp), 2u);
  EXPECT_EQ(f.Enter(b, kOpCountUp), 1u);
  // Reads the counter through the pointer CopyA publishes, so it also proves that the pointer was
  // relocated to the variable CopyA's code really increments.
  EXPECT_EQ(f.machine_.Read64(f.ReadExports(f.Enter(a, kOpExports)).counter), 2u);
}

// ---- calls between host and module -----------------------------------------------------------

// Eight arguments: on x64 four in registers and four on the stack above the home area.
TEST_P(ImageMachinePhaseTest, HostFunctionReceivesEveryArgumentAndTheReturnAddress) {
  ImageFixture f(GetParam());
  LoadedImage image = f.Load();
  HostCall seen;
  Addr table = f.HostTable([&](const HostCall& c) {
    seen = c;
    return uint64_t{0x5000};
  });
  // The PEI value leaves room for + 7 within 32 bits (0x7FFFFFF7). The DXE value needs more than
  // 32 bits, so an argument cut to half a register would show.
  const uint64_t arg = GetParam() == Phase::Pei ? 0x7FFFFFF0u : 0x123456789ABCull;
  EXPECT_EQ(f.Enter(image, kOpCollect, table, arg), 0x5001u);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(seen.args[i], arg + i) << "slot " << i;
  EXPECT_EQ(f.machine_.ModuleAt(seen.returnAddress), f.Name());
  // The module stack is empty here, so the caller's name can come from nothing but the return
  // address.
  EXPECT_EQ(f.stack_.Caller(f.machine_, seen.returnAddress), f.Name());
}

// The host returns 0xFFFFFFFF00000010 and the module adds 1. IA32 code sees just the low half,
// 0x10, and gives 0x11; x64 code keeps the upper half.
TEST_P(ImageMachinePhaseTest, IA32ResultIsEaxAndX64ResultIsRax) {
  ImageFixture f(GetParam());
  LoadedImage image = f.Load();
  Addr table = f.HostTable([](const HostCall&) { return uint64_t{0xFFFFFFFF00000010ull}; });
  uint64_t r = f.Enter(image, kOpCollect, table, 0);
  EXPECT_EQ(r, GetParam() == Phase::Pei ? 0x11u : 0xFFFFFFFF00000011ull);
}

// A host function called straight from the host: its return goes back to the host, so the
// caller is the module the core last called into.
TEST_P(ImageMachinePhaseTest, HostFunctionCalledFromTheHost) {
  ImageFixture f(GetParam());
  HostCall seen;
  Addr fn = f.machine_.MakeHostFunction("Test.Direct", [&](const HostCall& c) {
    seen = c;
    return c.Arg(0) * 100 + c.Arg(5);
  });
  // Puts SomeDriver on the module stack for the rest of the test; Caller falls back to it because
  // the return address below lies in no image.
  ModuleStack::Scope scope(f.stack_, "SomeDriver");
  // Arg(0) is 7 and Arg(5) is 9, so 7 * 100 + 9 = 709. The sixth argument is passed on the stack
  // in both modes.
  EXPECT_EQ(f.machine_.CallModule(fn, {7, 2, 3, 4, 5, 9}), 709u);
  EXPECT_EQ(f.machine_.ModuleAt(seen.returnAddress), "");
  EXPECT_EQ(f.stack_.Caller(f.machine_, seen.returnAddress), "SomeDriver");
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(seen.args[i], std::vector<uint64_t>({7, 2, 3, 4, 5, 9})[i]);
}

struct SumCase {
  std::vector<int64_t> values;
};

// The published variadic function, called from the host with the phase's convention.
TEST_P(ImageMachinePhaseTest, VariadicModuleFunctionCalledFromTheHost) {
  ImageFixture f(GetParam());
  LoadedImage image = f.Load();
  Addr sum = f.ReadExports(f.Enter(image, kOpExports)).sum;
  // The lengths cross the x64 register limit: the count and three values fill the four registers,
  // five values spill onto the stack, and nine values make ten arguments with the count.
  const std::vector<SumCase> cases = {
      {{}}, {{5}}, {{1, 2, 3}}, {{1, 2, 3, 4, 5}}, {{-7, 100, 3, -1, 2, 8, 9, 10, 11}},
  };
  for (const SumCase& c : cases) {
    std::vector<uint64_t> args = {c.values.size()};
    int64_t expected = 0;
    for (int64_t v : c.values) {
      args.push_back(static_cast<uint64_t>(v));
      expected += v;
    }
    uint64_t r = f.machine_.CallModule(sum, args);
    // A PEI result has 32 bits, so it is sign-extended from there before it is compared with the
    // 64-bit total.
    int64_t got = GetParam() == Phase::Pei ? static_cast<int32_t>(r) : static_cast<int64_t>(r);
    EXPECT_EQ(got, expected) << c.values.size() << " values";
  }
}

// Module -> host CallBack -> module Twice -> host Collect, each returning through the others.
TEST_P(ImageMachinePhaseTest, HostFunctionCallsBackIntoModuleCode) {
  ImageFixture f(GetParam());
  LoadedImage image = f.Load();
  std::vector<Addr> collectReturns;
  Addr table = f.HostTable(
      [&](const HostCall& c) {
        collectReturns.push_back(c.returnAddress);
        return c.Arg(0) * 3;
      },
      [&](const HostCall& c) {
        EXPECT_EQ(f.machine_.ModuleAt(c.Arg(0)), f.Name());
        // Nested twice more: the module's own variadic function with stack arguments, then its
        // callback, which calls Collect.
        Addr sum = f.ReadExports(f.Enter(image, kOpExports)).sum;
        // Six ones give 6. These calls run on the same stack below the frame of the module code
        // that is waiting, so damage to that frame would spoil the final result.
        uint64_t s = f.machine_.CallModule(sum, {6, 1, 1, 1, 1, 1, 1});
        return f.machine_.CallModule(c.Arg(0), {c.Arg(1), c.Arg(2) + 1}) + s;
      });
  // Arg 4 reaches the callback as Arg(2) and becomes 5; Collect triples it to 15, Twice doubles
  // that to 30, the sum adds 6 and the entry adds 1000, which makes 1036.
  EXPECT_EQ(f.Enter(image, kOpNested, table, 4), 2 * 3 * 5 + 6 + 1000u);
  ASSERT_EQ(collectReturns.size(), 1u);
  EXPECT_EQ(f.machine_.ModuleAt(collectReturns[0]), f.Name());
  // The machine is back at the outermost level: a new run works as before.
  EXPECT_EQ(f.Enter(image, kOpNested, table, 0), 2 * 3 * 1 + 6 + 1000u);
}

TEST_P(ImageMachinePhaseTest, StopInsideHostFunctionEndsTheWholeRun) {
  ImageFixture f(GetParam());
  LoadedImage image = f.Load();
  // Captured by reference, so clearing it later lets the same table serve a run that finishes.
  bool stop = true;
  Addr table = f.HostTable(
      [&](const HostCall& c) -> uint64_t {
        if (stop) throw MachineStop{MachineStop::Kind::PoweredOff, "powered off (S5) in Test"};
        return c.Arg(0);
      },
      [&](const HostCall& c) {
        return f.machine_.CallModule(c.Arg(0), {c.Arg(1), c.Arg(2)});
      });
  // The first operation throws one level deep; the second throws from Collect inside a CallModule
  // made by CallBack, so the stop must pass through two nested runs unchanged.
  for (uint64_t op : {kOpCollect, kOpNested}) {
    MachineStop s = StopOf([&] { f.Enter(image, op, table, 1); });
    EXPECT_EQ(s.kind, MachineStop::Kind::PoweredOff) << op;
    EXPECT_EQ(s.reason, "powered off (S5) in Test") << op;
  }
  stop = false;
  // Collect now returns its argument 1, doubled to 2, plus 1000. A nesting level left behind by
  // the stopped runs would show here.
  EXPECT_EQ(f.Enter(image, kOpNested, table, 1), 2 * 1 + 1000u);
}

// ---- port I/O --------------------------------------------------------------------------------

TEST_P(ImageMachinePhaseTest, PortIoReachesTheBoardCreditedToTheModule) {
  ImageFixture f(GetParam());
  LoadedImage image = f.Load();
  // The module writes pieces of the argument: the low byte 0xD8, the 16 bits above it 0xB6C7, and
  // the whole. The result equals 0xB6C7 shifted left by 8 with 0xD8 below it.
  EXPECT_EQ(f.Enter(image, kOpPortIo, 0, 0xA5B6C7D8u), 0xB6C7D8u);
  struct Expected {
    const char* dir;
    unsigned port, width;
    uint32_t value;
  };
  // Widths are in bytes. Each read returns what was written to the same port before, and all
  // writes come ahead of the reads.
  const std::vector<Expected> expected = {
      {"out", 0x80, 1, 0xD8}, {"out", 0x510, 2, 0xB6C7}, {"out", 0x520, 4, 0xA5B6C7D8},
      {"in", 0x80, 1, 0xD8},  {"in", 0x510, 2, 0xB6C7},  {"in", 0x520, 4, 0xA5B6C7D8},
  };
  auto io = f.IoEvents();
  ASSERT_EQ(io.size(), expected.size());
  for (size_t i = 0; i < io.size(); ++i) {
    SCOPED_TRACE(io[i].dump());
    EXPECT_EQ(io[i]["dir"], expected[i].dir);
    EXPECT_EQ(io[i]["port"], expected[i].port);
    EXPECT_EQ(io[i]["width"], expected[i].width);
    EXPECT_EQ(io[i]["value"], expected[i].value);
    EXPECT_EQ(io[i]["module"], f.Name());
    EXPECT_EQ(io[i]["phase"], PhaseName(GetParam()));
  }
}

// The board's watchdog throws from inside the port hook: the run ends there and no access after
// it reaches the board.
TEST_P(ImageMachinePhaseTest, BoardWatchdogInsidePortAccessEndsTheRun) {
  ImageFixture f(GetParam(), {"watchdog.accesses=50"});
  LoadedImage image = f.Load();
  // Far fewer blocks than the polls take: each port access starts the count again.
  f.machine_.SetBlockLimit(20);
  f.board_.StartRun(f.Name());
  MachineStop s = StopOf([&] { f.Enter(image, kOpPollPort); });
  EXPECT_EQ(s.kind, MachineStop::Kind::Hang);
  // Fifty accesses are allowed and the 51st trips the watchdog. That one is counted as a poll and
  // is in the trace, hence 51 in both places.
  EXPECT_EQ(s.reason, "hang: port 0x0080 stayed 0x00 for 51 polls in " + f.Name() + "; watchdog: 50 accesses");
  EXPECT_EQ(f.IoEvents().size(), 51u);
  // The board answers 0x5A now: the same loop finishes in a new run.
  f.board_.StartRun(f.Name());
  // The host writes the awaited value to the port itself, so the module's first read ends its
  // loop.
  f.board_.Io(true, 0x80, 1, 0x5A, "test");
  EXPECT_EQ(f.Enter(image, kOpPollPort), 1u);
}

// ---- faults ----------------------------------------------------------------------------------

TEST(ImageMachineTest, WriteToPeiImageIsReportedWithTheOffsets) {
  ImageFixture f(Phase::Pei);
  LoadedImage image = f.Load();
  // The address must be fetched before the write is tried; publishing the table writes nothing to
  // the image, so it works in read-only flash.
  Addr counter = f.ReadExports(f.Enter(image, kOpExports)).counter;
  MachineStop s = StopOf([&] { f.Enter(image, kOpCountUp); });
  EXPECT_EQ(s.kind, MachineStop::Kind::Fault);
  EXPECT_THAT(s.reason, MatchesRegex("fault: write to read-only image memory at TestModule32\\+0x[0-9A-F]+ "
                                     "\\(instruction at TestModule32\\+0x[0-9A-F]+\\)"));
  // The report gives an offset in the image, so the base is taken off the pointer before
  // comparing.
  EXPECT_EQ(OffsetAfter(s.reason, "memory at "), counter - image.base) << s.reason;
  auto pc = OffsetAfter(s.reason, "instruction at ");
  ASSERT_TRUE(pc.has_value());
  EXPECT_TRUE(InExecutableSection(IMAGE_TEST_MODULE32, *pc)) << s.reason;
  // Flash is unchanged and the host can still read it.
  EXPECT_EQ(f.machine_.Read32(counter), 0u);
}

TEST_P(ImageMachinePhaseTest, BadAccessesAndJumpsAreReported) {
  ImageFixture f(GetParam());
  LoadedImage image = f.Load();
  const std::string name = f.Name();
  const std::string width = std::to_string(f.machine_.PointerSize());
  // Arena memory can be read and written but not executed, so it serves both as a jump target that
  // must fault and as the good address read at the end.
  const Addr heap = f.machine_.Allocate(64);
  struct Case {
    uint64_t op, arg;
    std::string reason;  // a regular expression
  };
  // The plus sign is escaped because the reasons are matched as regular expressions, and
  // MatchesRegex must match the whole text.
  const std::string at = name + "\\+0x[0-9A-F]+";
  const std::vector<Case> cases = {
      {kOpReadAt, 0x7FF00000,
       "fault: read of " + width + " bytes at unmapped address 0x7FF00000 \\(instruction at " + at + "\\)"},
      {kOpReadAt, 0,
       "fault: read of " + width + " bytes at unmapped address 0x0 \\(instruction at " + at + "\\)"},
      {kOpCall, 0x7FF00000, "fault: jump to unmapped address 0x7FF00000 \\(from " + at + "\\)"},
      {kOpCall, heap, "fault: jump to non-executable memory at " + Hex(heap) + " \\(from " + at + "\\)"},
      {kOpCall, ImageMachine::kStackBase + 0x100,
       "fault: jump to non-executable memory at " + Hex(ImageMachine::kStackBase + 0x100) + " \\(from " + at +
           "\\)"},
      {kOpCall, ImageMachine::kStubBase + 3,
       "fault: jump into the host-function page at 0x10003 \\(from " + at + "\\)"},
      {kOpTrap, 0, "fault: invalid instruction at " + at},
  };
  for (const Case& c : cases) {
    MachineStop s = StopOf([&] { f.Enter(image, c.op, 0, c.arg); });
    EXPECT_EQ(s.kind, MachineStop::Kind::Fault);
    EXPECT_THAT(s.reason, MatchesRegex(c.reason));
  }
  // A read fault names the instruction that read.
  MachineStop s = StopOf([&] { f.Enter(image, kOpReadAt, 0, 0x7FF00000); });
  auto pc = OffsetAfter(s.reason, "instruction at ");
  ASSERT_TRUE(pc.has_value());
  EXPECT_TRUE(InExecutableSection(f.Path(), *pc)) << s.reason;
  // The machine recovers from each.
  EXPECT_EQ(f.Enter(image, kOpReadAt, 0, heap), 0u);
}

TEST_P(ImageMachinePhaseTest, PureSpinEndsAsAHang) {
  ImageFixture f(GetParam());
  LoadedImage image = f.Load();
  // Far below the default of 50 million, so the endless loop is stopped quickly.
  f.machine_.SetBlockLimit(100000);
  MachineStop s = StopOf([&] { f.Enter(image, kOpSpin); });
  EXPECT_EQ(s.kind, MachineStop::Kind::Hang);
  EXPECT_THAT(s.reason, MatchesRegex("hang: " + f.Name() +
                                     " ran 100000 blocks of code without finishing or touching a port "
                                     "\\(at " +
                                     f.Name() + "\\+0x[0-9A-F]+\\); watchdog: 100000 blocks"));
  EXPECT_TRUE(f.IoEvents().empty());
  // The count starts again with each outermost call.
  Addr table = f.HostTable([](const HostCall& c) { return c.Arg(1); });
  // The stopped run used up the whole limit, so these calls would hang at once if the count went
  // on. Arg(1) is 5 + 1, and the module adds 1 to make 7.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.Enter(image, kOpCollect, table, 5), 7u);
}

// CallModule reports address 0 in its own words, unlike other unmapped addresses, which are
// reported as a jump.
TEST(ImageMachineTest, NullFunctionPointerIsAFault) {
  ImageFixture f(Phase::Dxe);
  MachineStop s = StopOf([&] { f.machine_.CallModule(0, {}); });
  EXPECT_EQ(s.kind, MachineStop::Kind::Fault);
  EXPECT_EQ(s.reason, "fault: call through a NULL function pointer");
}

// ---- memory ----------------------------------------------------------------------------------

TEST_P(ImageMachinePhaseTest, AllocateGivesZeroedAlignedMemoryAndGrows) {
  ImageFixture f(GetParam());
  Addr a = f.machine_.Allocate(10, 64);
  EXPECT_EQ(a % 64, 0u);
  Addr big = f.machine_.Allocate(3 * 1024 * 1024 + 5, 4096);
  EXPECT_EQ(big % 4096, 0u);
  EXPECT_GE(big, a + 10);
  // Starts 4 bytes before the 3 MiB mark and covers the last nine bytes of the block, so the odd 5
  // bytes past the mark must be mapped and zeroed too.
  std::vector<uint8_t> tail = f.machine_.ReadVector(big + 3 * 1024 * 1024 - 4, 9);
  EXPECT_EQ(tail, std::vector<uint8_t>(9, 0));
  f.machine_.Write32(big + 3 * 1024 * 1024, 0xDEADBEEF);
  EXPECT_EQ(f.machine_.Read32(big + 3 * 1024 * 1024), 0xDEADBEEFu);
  Addr after = f.machine_.Allocate(0);
  EXPECT_GT(after, big + 3 * 1024 * 1024);
  // An allocation of no bytes still gets an address of its own, so two of them never coincide.
  EXPECT_NE(f.machine_.Allocate(0), after);
  EXPECT_LT(f.machine_.Allocate(8) + 8, ImageMachine::kArenaEnd);
}

// A reset machine is as new: arena and host functions start over, the host cannot reach the image
// it had mapped, mapped again at its place the image has its globals as the file has them, and
// module code that runs before it is mapped again faults there.
TEST_P(ImageMachinePhaseTest, ResetMachineIsAsNewAndTakesItsImageBack) {
  ImageFixture f(GetParam());
  const bool dxe = GetParam() == Phase::Dxe;
  LoadedImage image = f.Load();
  const Addr heap = f.machine_.Allocate(64);
  f.machine_.Write32(heap, 0x1234);
  // Close to the lowest address of the stack, far from the top where calls work. Clearing just the
  // part that calls normally use would leave this word behind.
  const Addr deepInStack = ImageMachine::kStackBase + 0x40;
  f.machine_.Write32(deepInStack, 0x5678);
  EXPECT_EQ(f.ReadExports(f.Enter(image, kOpExports)).magic, kExportsMagic);
  // Counting dirties the image's globals before the reset; a PEI image is read-only and would
  // fault here.
  if (dxe) {
    EXPECT_EQ(f.Enter(image, kOpCountUp), 1u);
    EXPECT_EQ(f.Enter(image, kOpCountUp), 2u);
  }
  ASSERT_TRUE(f.machine_.Reset(f.board_, f.stack_).ok());
  EXPECT_EQ(f.machine_.KeptImages(), 1u);
  uint8_t byte = 0;
  EXPECT_FALSE(f.machine_.ReadBytes(image.base, &byte, 1));
  EXPECT_FALSE(f.machine_.WriteBytes(image.base, &byte, 1));
  EXPECT_FALSE(f.machine_.ReadBytes(heap, &byte, 1));
  EXPECT_EQ(f.machine_.ModuleAt(image.entry), "");

  ImageLoader again(f.machine_);
  auto reloaded = again.LoadFile(f.Path());
  ASSERT_TRUE(reloaded.ok()) << reloaded.error();
  // An image is taken back just when it is mapped at the same range, so the loader has to choose
  // the same base again. The count of kept images then falls to 0.
  EXPECT_EQ(reloaded->base, image.base);
  EXPECT_EQ(f.machine_.KeptImages(), 0u);
  EXPECT_EQ(f.ReadExports(f.Enter(*reloaded, kOpExports)).magic, kExportsMagic);
  if (dxe) {
    // The counter stood at 2 before the reset. A result of 1 shows that the changed bytes were
    // written afresh from the file, not left as they were.
    EXPECT_EQ(f.Enter(*reloaded, kOpCountUp), 1u);
  }
  EXPECT_EQ(f.machine_.Allocate(64), heap);
  EXPECT_EQ(f.machine_.Read32(heap), 0u);
  EXPECT_EQ(f.machine_.Read32(deepInStack), 0u) << "the stack starts over zeroed";

  ASSERT_TRUE(f.machine_.Reset(f.board_, f.stack_).ok());
  MachineStop s = StopOf([&] { f.Enter(image, kOpExports); });
  EXPECT_EQ(s.reason, "fault: jump to unmapped address " + Hex(image.entry) + " (called from the host)");
  // Entering module code drops the images still put aside, even though this run stops at its first
  // jump.
  EXPECT_EQ(f.machine_.KeptImages(), 0u);
}

TEST_P(ImageMachinePhaseTest, UnmappedRangesAreRefused) {
  ImageFixture f(GetParam());
  Addr a = f.machine_.Allocate(16);
  uint8_t buf[8] = {};
  EXPECT_TRUE(f.machine_.ReadBytes(a, buf, sizeof buf));
  EXPECT_FALSE(f.machine_.ReadBytes(0, buf, 1));
  EXPECT_FALSE(f.machine_.WriteBytes(0x7FF00000, buf, 1));
  EXPECT_FALSE(f.machine_.ReadBytes(ImageMachine::kStackBase - 4, buf, 8));  // straddles the stack start
  EXPECT_FALSE(f.machine_.ReadBytes(~0ull - 3, buf, 8));                     // wraps around
  EXPECT_FALSE(f.machine_.ReadBytes(0x100000000ull, buf, 1));
  // ReadBytes reports a bad range by returning false, while Read32 throws a MachineStop. The
  // reason names no instruction because the host did the reading.
  MachineStop s = StopOf([&] { f.machine_.Read32(0x7FF00000); });
  EXPECT_EQ(s.reason, "fault: read of 4 bytes at unmapped address 0x7FF00000");
}

TEST(ImageMachineTest, MapImageRefusesOverlapsAndMisalignment) {
  ImageFixture f(Phase::Dxe);
  // One and a half pages: the mapping takes two pages, while the named range ends after 0x1800
  // bytes.
  std::vector<uint8_t> bytes(0x1800, 0x90);
  ASSERT_TRUE(f.machine_.MapImage("One", 0x300000000ull, bytes, true).ok());
  // This start lies in the second page of One. The next refusals are for an address that is not
  // page aligned and for a place in the arena, which is reserved before anything is allocated
  // there.
  EXPECT_FALSE(f.machine_.MapImage("Two", 0x300001000ull, bytes, true).ok());
  EXPECT_FALSE(f.machine_.MapImage("Two", 0x300003010ull, bytes, true).ok());
  EXPECT_FALSE(f.machine_.MapImage("Two", ImageMachine::kArenaBase + 0x10000, bytes, true).ok());
  // Begins right where the pages of One end. It also overlaps the range refused first, so its
  // success shows that a refused mapping reserves nothing.
  EXPECT_TRUE(f.machine_.MapImage("Two", 0x300002000ull, bytes, true).ok());
  // Two fills 0x300002000 to 0x3000037FF, rounded up to 0x300004000, which is the first free page.
  EXPECT_EQ(f.machine_.FindFree(0x300000000ull, 0x1000, 0x1000, 0x400000000ull), 0x300004000ull);
  EXPECT_EQ(f.machine_.ModuleAt(0x3000017FFull), "One");
  EXPECT_EQ(f.machine_.ModuleAt(0x300001800ull), "");
  EXPECT_EQ(f.machine_.ModuleAt(0x300002000ull), "Two");
}

}  // namespace
}  // namespace corvanix

namespace corvanix {
namespace {

// The TestPeim image's table: magic, then pointers to its name, its values and a function.
struct PeimExports {
  // Unlike the table of the other test module, there is no count: 32-bit pointers follow the magic
  // directly, at offsets 4, 8 and 12.
  uint32_t magic;
  Addr name, values, twice;
};
PeimExports EnterPeim(ImageFixture& f, Addr entry) {
  Addr at = f.machine_.CallModule(entry, {0});
  return {f.machine_.Read32(at), f.machine_.Read32(at + 4), f.machine_.Read32(at + 8),
          f.machine_.Read32(at + 12)};
}

// A TE image runs copied into flash, or in place in a mapped flash part, where it was rebased to
// lie; either way every pointer it publishes points into its own bytes.
TEST(ImageLoaderTest, TeImagesRunCopiedOrInPlace) {
  auto te = ConvertToTe(ReadFile(IMAGE_TEST_PEIM32));
  ASSERT_TRUE(te.ok()) << te.error();
  // Conversion drops strippedSize bytes from the front and puts a TE header there, so the image
  // base lies this many bytes below the start of the TE file.
  const uint64_t skew = ParseTeImage(*te)->strippedSize - kTeHeaderSize;

  ImageFixture f(Phase::Pei);
  auto copied = f.loader_.Load("Copied", *te, "copied.te");
  ASSERT_TRUE(copied.ok()) << copied.error();

  constexpr Addr kPart = 0xFFE00000;
  // For instance, a skew of 440 leaves 24 over 32, so the offset is 0x418 and the base lies at
  // 1048 - 440 = 608 bytes into the part, a multiple of 32.
  const uint64_t offset = 0x400 + skew % 32;  // so that the image base is 32-byte aligned
  std::vector<uint8_t> placed = *te;
  // Works on a copy and before the bytes go into the part: the image must already be relocated for
  // its final address, as mapping in place does not move it.
  ASSERT_TRUE(RebaseTeImage(placed, kPart + offset, 32).ok());
  std::vector<uint8_t> part(0x2000, 0xFF);
  std::copy(placed.begin(), placed.end(), part.begin() + static_cast<ptrdiff_t>(offset));
  auto inPlace = f.loader_.MapInPlace(kPart, part, {{"InPlace", offset, placed.size()}}, "part.fv");
  ASSERT_TRUE(inPlace.ok()) << inPlace.error();
  ASSERT_EQ(inPlace->size(), 1u);
  EXPECT_EQ(f.machine_.Read16(kPart + offset), 0x5A56) << "the header lies where the volume put it";

  for (const LoadedImage& image : {*copied, inPlace->front()}) {
    SCOPED_TRACE(image.name);
    PeimExports e = EnterPeim(f, image.entry);
    EXPECT_EQ(e.magic, 0xC0DE7E57u);
    for (Addr p : {e.name, e.values, e.twice}) EXPECT_EQ(f.machine_.ModuleAt(p), image.name) << Hex(p);
    // Eight letters and the terminating zero.
    std::vector<uint8_t> name = f.machine_.ReadVector(e.name, 9);
    EXPECT_EQ(std::string(name.begin(), name.end() - 1), "TestPeim");
    EXPECT_EQ(f.machine_.Read32(e.values + 4), 0x5EED5EEDu);
    EXPECT_EQ(f.machine_.CallModule(e.twice, {21}), 42u);
  }
  EXPECT_EQ(f.machine_.ModuleAt(kPart), "") << "the rest of the part belongs to no image";
}

TEST(ImageLoaderTest, InPlaceImageMustLieWhereItWasRebasedFor) {
  auto te = ConvertToTe(ReadFile(IMAGE_TEST_PEIM32));
  ASSERT_TRUE(te.ok()) << te.error();
  ImageFixture f(Phase::Pei);
  std::vector<uint8_t> part(0x1000, 0xFF);
  std::copy(te->begin(), te->end(), part.begin() + 0x100);  // still rebased for its link address
  auto r = f.loader_.MapInPlace(0xFFE00000, part, {{"Misplaced", 0x100, te->size()}}, "part.fv");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), StartsWith("part.fv: Misplaced: the TE image is rebased to run at "));
  EXPECT_THAT(r.error(), HasSubstr("but lies at 0xFFE00100"));
  // From 0xF00 just 0x100 bytes are left in the part, fewer than the image has, so the range runs
  // past its end.
  auto outside = f.loader_.MapInPlace(0xFFE00000, part, {{"Outside", 0xF00, te->size()}}, "part.fv");
  ASSERT_FALSE(outside.ok());
  EXPECT_THAT(outside.error(), HasSubstr("outside the flash part"));
  // Neither failure may leave an image in the loader's list.
  EXPECT_TRUE(f.loader_.images().empty());
}

}  // namespace
}  // namespace corvanix
