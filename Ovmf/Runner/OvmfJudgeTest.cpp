// OVMF as the second judge: the DXE images under OVMF in QEMU against the simulator, and the
// comparison itself on small made-up observations.
#include "OvmfJudge.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include "Core/Depex.h"
#include "Engine/Interfaces.h"
#include "Engine/ModuleCatalog.h"
#include "Fv/CatalogVolume.h"

namespace corvanix::ovmf {
namespace {

namespace fs = std::filesystem;

// Removes a scratch folder when the test that made it ends, however it ends.
struct RemovedAtEnd {
  fs::path dir;
  ~RemovedAtEnd() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

// A console as QEMU shows it: firmware noise, escape sequences, then the loader's lines.
const char* kConsole =
    "BdsDxe: loading Boot0001 \"UEFI QEMU HARDDISK\"\r\n"
    "\x1b[2J\x1b[01;01H@corvanix-ovmf {\"kind\":\"start\",\"drivers\":1}\r\n"
    "@corvanix-ovmf {\"kind\":\"port\",\"port\":3150,\"value\":255}\r\n"
    "@corvanix-ovmf "
    "{\"kind\":\"driver\",\"name\":\"WordRecordDxe\",\"load\":0,\"status\":0,\"handles\":1}\r\n"
    "@corvanix-ovmf {\"kind\":\"smm_base\",\"installed\":false}\r\n"
    "@corvanix-ovmf "
    "{\"kind\":\"interface\",\"name\":\"WORD_RECORD_PROTOCOL\",\"installed\":true,\"null\":false}\r\n"
    "@corvanix-ovmf {\"kind\":\"piece\",\"name\":\"WORD_RECORD_PROTOCOL\",\"piece\":0,\"targets\":[],"
    "\"bytes\":\"0000010000000000\"}\r\n"
    "@corvanix-ovmf {\"kind\":\"ready_to_boot\",\"signal\":1,\"status\":0}\r\n"
    "@corvanix-ovmf {\"kind\":\"ec_write\",\"writer\":\"EcPatternDxe\",\"reg\":3,\"value\":30}\r\n"
    "@corvanix-ovmf {\"kind\":\"ec_log\",\"count\":1,\"lost\":0}\r\n"
    "@corvanix-ovmf {\"kind\":\"end\"}\r\n";

TEST(OvmfConsole, PicksTheLoaderLinesOutOfTheFirmwareOutput) {
  auto o = ParseOvmfConsole(kConsole);
  ASSERT_TRUE(o.ok()) << o.error();
  EXPECT_EQ(o->ports.at(0xC4E), 0xFF);
  ASSERT_EQ(o->drivers.size(), 1u);
  EXPECT_EQ(o->drivers[0].name, "WordRecordDxe");
  EXPECT_EQ(o->drivers[0].handles, 1u);
  const InterfaceResult& word = o->interfaces.at("WORD_RECORD_PROTOCOL");
  ASSERT_EQ(word.pieces.size(), 1u);
  EXPECT_EQ(word.pieces[0].bytes, (std::vector<uint8_t>{0, 0, 1, 0, 0, 0, 0, 0}));
  ASSERT_EQ(o->ecWrites.size(), 1u);
  EXPECT_EQ(o->ecWrites[0].reg, 3u);
  EXPECT_EQ(o->ecWrites[0].value, 0x1Eu);
  EXPECT_TRUE(o->ended);
}

TEST(OvmfConsole, ARunThatStopsEarlyOrPrintsGarbageIsRefusedWithWhereItStopped) {
  std::string console = kConsole;
  std::string cut = console.substr(0, console.find("@corvanix-ovmf {\"kind\":\"smm_base\""));
  auto early = ParseOvmfConsole(cut + "!!!! X64 Exception Type - 0E(#PF - Page-Fault)\r\n");
  ASSERT_FALSE(early.ok());
  EXPECT_NE(early.error().find("last record was 'driver'"), std::string::npos) << early.error();
  EXPECT_NE(early.error().find("Page-Fault"), std::string::npos) << early.error();

  auto nothing = ParseOvmfConsole("BdsDxe: failed to load Boot0001\r\n");
  ASSERT_FALSE(nothing.ok());
  EXPECT_NE(nothing.error().find("printed nothing"), std::string::npos) << nothing.error();

  auto garbage =
      ParseOvmfConsole("@corvanix-ovmf {\"kind\":\"piece\",\"name\":\"X\",\"piece\":0,\"bytes\":\"0g\"}\n");
  ASSERT_FALSE(garbage.ok());
  EXPECT_NE(garbage.error().find("not a hex digit"), std::string::npos) << garbage.error();

  // Records a damaged console may hold: numbers that are no field's value (converting them
  // would be undefined), and nesting no record has.
  const struct {
    std::string line;
    const char* says;
  } kDamaged[] = {
      {R"({"kind":"driver","name":"A","load":6.6e75})", "field 'load' is 6.6e+75, not an unsigned integer"},
      {R"({"kind":"driver","name":"A","load":0,"handles":-1})",
       "field 'handles' is -1, not an unsigned integer"},
      {R"({"kind":"port","port":70000,"value":1})",
       "field 'port' is 70000, not an unsigned integer of at most 16 bits"},
      {R"({"kind":"ec_write","writer":"A","reg":1})", "no field 'value'"},
      {R"({"kind":"end","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "nested deeper than 64 levels"},
  };
  for (const auto& c : kDamaged) {
    auto damaged = ParseOvmfConsole("@corvanix-ovmf " + c.line + "\n@corvanix-ovmf {\"kind\":\"end\"}\n");
    ASSERT_FALSE(damaged.ok()) << c.line.substr(0, 80);
    EXPECT_NE(damaged.error().find("console line 1"), std::string::npos) << damaged.error();
    EXPECT_NE(damaged.error().find(c.says), std::string::npos) << damaged.error();
    EXPECT_LT(damaged.error().size(), 400u) << "the message quotes too much of the line";
  }
}

// OVMF's dispatcher tells only whether a driver's entry failed (the core unloads it then), and
// for a driver it left, the loader gives the DEPEX and the state of what it pushes.
TEST(OvmfConsole, ACoreDispatchGivesKeptOrUnloadedAndTheDepexFoundFalse) {
  const char* console =
      "@corvanix-ovmf {\"kind\":\"start\",\"dispatch\":\"ovmf\"}\n"
      "@corvanix-ovmf {\"kind\":\"volume\",\"status\":0,\"size\":49152,\"files\":2}\n"
      "@corvanix-ovmf {\"kind\":\"dispatch\",\"round\":1,\"status\":0}\n"
      "@corvanix-ovmf {\"kind\":\"driver\",\"name\":\"GpioTokenDxe\",\"load\":0,\"kept\":false,"
      "\"handles\":0,\"round\":1}\n"
      "@corvanix-ovmf {\"kind\":\"blocked\",\"name\":\"BoardIdDxe\",\"why\":\"OVMF did not dispatch it\","
      "\"depex\":\"02a1318b1f7d0ac94fa0e2a6a1eab6af560508\",\"pushed\":[{\"guid\":"
      "\"1F8B31A1-0A7D-4FC9-A0E2-A6A1EAB6AF56\",\"installed\":false}]}\n"
      "@corvanix-ovmf {\"kind\":\"end\"}\n";
  auto o = ParseOvmfConsole(console);
  ASSERT_TRUE(o.ok()) << o.error();
  EXPECT_EQ(o->dispatch, "ovmf");
  EXPECT_EQ(o->dispatchStatus, std::vector<uint64_t>{0});
  ASSERT_EQ(o->drivers.size(), 1u);
  EXPECT_FALSE(o->drivers[0].statusKnown);
  EXPECT_TRUE(o->drivers[0].status & 0x8000000000000000ULL);
  ASSERT_EQ(o->blocked.size(), 1u);
  EXPECT_EQ(o->blocked[0].name, "BoardIdDxe");
  EXPECT_EQ(
      o->blocked[0].why,
      "OVMF did not dispatch it; the DEPEX it found false: PUSH 1F8B31A1-0A7D-4FC9-A0E2-A6A1EAB6AF56, NOT, "
      "END (1F8B31A1-0A7D-4FC9-A0E2-A6A1EAB6AF56 not installed)");

  auto refused = ParseOvmfConsole(
      "@corvanix-ovmf {\"kind\":\"volume\",\"status\":9223372036854775818,\"size\":4096,\"files\":0}\n");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("ProcessFirmwareVolume refused the volume: 0x800000000000000A"),
            std::string::npos)
      << refused.error();
}

// Two observations that agree, for the comparison cases below to spoil one field of.
Observation Agreeing() {
  auto o = ParseOvmfConsole(kConsole);
  EXPECT_TRUE(o.ok());
  Observation base = *o;
  // The comparison walks every published interface; give the others an empty, uninstalled entry.
  for (const std::string& name : ComparedInterfaces()) base.interfaces[name];
  return base;
}

TEST(OvmfComparison, NamesTheFirstDifference) {
  struct Case {
    const char* what;
    void (*spoil)(Observation&);
    const char* named;
  } cases[] = {
      {"a port", [](Observation& o) { o.ports[0xC4E] = 0x00; },
       "port 0x0C4E: OVMF reads 0xFF, the simulator 0x00"},
      {"an entry status", [](Observation& o) { o.drivers[0].status = 0x800000000000000EULL; },
       "driver WordRecordDxe: entry status 0x0 on OVMF, 0x800000000000000E on the simulator"},
      {"the handles made", [](Observation& o) { o.drivers[0].handles = 0; }, "made 1 handles on OVMF, 0 on"},
      {"a published byte",
       [](Observation& o) { o.interfaces["WORD_RECORD_PROTOCOL"].pieces[0].bytes[2] = 7; },
       "WORD_RECORD_PROTOCOL piece 0 (the interface): byte 2 (0x2) is 0x01 on OVMF, 0x07 on the simulator"},
      {"an uninstalled protocol",
       [](Observation& o) { o.interfaces["WORD_RECORD_PROTOCOL"].installed = false; },
       "WORD_RECORD_PROTOCOL: installed on OVMF only"},
      {"an EC write", [](Observation& o) { o.ecWrites[0].value = 0x1C; },
       "EC write 1 of EcPatternDxe: register 0x003 := 0x1E on OVMF, register 0x003 := 0x1C on the simulator"},
      {"an extra EC write",
       [](Observation& o) {
         o.ecWrites.push_back({"EcPatternDxe", 3, 0x1E});
       },
       "EC write 2 of EcPatternDxe (register 0x003 := 0x1E) on the simulator only"},
      {"another writer",
       [](Observation& o) {
         o.ecWrites.push_back({"EcReadyToBootDxe", 15, 0x5C});
       },
       "EC writes of EcReadyToBootDxe on the simulator only (register 0x00F := 0x5C first)"},
  };
  const Observation ovmf = Agreeing();
  EXPECT_EQ(FirstDifference(ovmf, ovmf), std::nullopt);
  for (const Case& c : cases) {
    Observation sim = ovmf;
    c.spoil(sim);
    auto d = FirstDifference(ovmf, sim);
    ASSERT_TRUE(d.has_value()) << c.what;
    EXPECT_NE(d->find(c.named), std::string::npos) << c.what << ": " << *d;
  }
  // A driver one side left names why that side left it.
  Observation left = ovmf;
  left.drivers.clear();
  left.blocked.push_back({"WordRecordDxe", "OVMF did not dispatch it; the DEPEX it found false: FALSE, END"});
  EXPECT_EQ(FirstDifference(left, ovmf),
            "driver WordRecordDxe ran on the simulator only: OVMF did not dispatch it; the DEPEX it found "
            "false: FALSE, END");
  // OVMF's dispatcher tells a failed entry only by unloading the driver.
  Observation unloaded = ovmf;
  unloaded.drivers[0].statusKnown = false;
  unloaded.drivers[0].status = kUnknownError;
  Observation failing = ovmf;
  failing.drivers[0].status = 0x800000000000000EULL;
  EXPECT_EQ(FirstDifference(unloaded, failing), std::nullopt);
  EXPECT_EQ(
      FirstDifference(unloaded, ovmf),
      "driver WordRecordDxe: its entry failed on OVMF (the core unloaded it), status 0x0 on the simulator");
  // A driver that ran only after the late outside components on one side.
  Observation second = ovmf;
  second.drivers[0].round = 2;
  EXPECT_EQ(FirstDifference(second, ovmf),
            "driver WordRecordDxe: ran in dispatch 2 on OVMF, 1 on the simulator");

  // A component of the OVMF run that did not start is named before anything it would explain.
  Observation broken = ovmf;
  broken.outside.push_back({"TokenRegistryDxe", 0, 0x8000000000000009ULL, 0});
  broken.drivers[0].status = 0x800000000000000EULL;
  EXPECT_EQ(FirstDifference(broken, ovmf),
            "OVMF's own component TokenRegistryDxe did not start: LoadImage 0x0, entry 0x8000000000000009");
}

// Another dispatch order is no difference when every driver did the same; a note names the first
// step where the orders part.
TEST(OvmfComparison, AnotherDispatchOrderAgreesWithANote) {
  Observation ovmf = Agreeing(), sim = Agreeing();
  ovmf.drivers = {{"GpioTokenDxe", 0, 0, false, 1, 1}, {"BoardIdDxe", 0, 0, false, 1, 1}};
  sim.drivers = {{"BoardIdDxe", 0, 0, true, 1, 1}, {"GpioTokenDxe", 0, 0, true, 1, 1}};
  EXPECT_EQ(FirstDifference(ovmf, sim), std::nullopt);
  EXPECT_EQ(
      DispatchOrderNote(ovmf, sim),
      "OVMF dispatched in another order than the simulator: step 1 is GpioTokenDxe on OVMF, BoardIdDxe on "
      "the simulator");
  EXPECT_EQ(DispatchOrderNote(sim, sim), std::nullopt);
}

// Two drivers' writes interleaved in another order agree, with a note; each driver's own order
// still counts.
TEST(OvmfComparison, WritesOfDifferentDriversMayInterleaveDifferently) {
  Observation ovmf = Agreeing(), sim = Agreeing();
  ovmf.ecWrites = {{"EcReadyToBootDxe", 15, 0x5C}, {"EcReadyToBootDxe", 15, 0x23}, {"EcPatternDxe", 3, 0x1E}};
  sim.ecWrites = {{"EcPatternDxe", 3, 0x1E}, {"EcReadyToBootDxe", 15, 0x5C}, {"EcReadyToBootDxe", 15, 0x23}};
  EXPECT_EQ(FirstDifference(ovmf, sim), std::nullopt);
  auto note = NotificationOrder(ovmf, sim);
  ASSERT_TRUE(note.has_value());
  EXPECT_NE(
      note->find("EcReadyToBootDxe, EcPatternDxe on OVMF, EcPatternDxe, EcReadyToBootDxe on the simulator"),
      std::string::npos)
      << *note;
  std::swap(sim.ecWrites[1], sim.ecWrites[2]);
  auto d = FirstDifference(ovmf, sim);
  ASSERT_TRUE(d.has_value());
  EXPECT_NE(d->find("EC write 1 of EcReadyToBootDxe: register 0x00F := 0x5C on OVMF, register 0x00F := 0x23"),
            std::string::npos)
      << *d;
}

// A QEMU that hangs is stopped at the bound, one that cannot run or a missing OVMF is named; none
// of them gets as far as a comparison.
TEST(OvmfRunFailures, AreEndedAndNamed) {
  fs::path dir = fs::path(::testing::TempDir()) / ("ovmf-failures-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string hanging = (dir / "hanging-qemu").string();
  std::ofstream(hanging) << "#!/bin/sh\necho firmware starts\nexec sleep 60\n";
  fs::permissions(hanging, fs::perms::owner_all);
  const RemovedAtEnd scratch{dir};
  struct Case {
    std::string qemu, firmware;
    const char* named;
  } cases[] = {
      {hanging, "/usr/share/OVMF",
       "did not finish within 1 s and was stopped; the console ended with:\n  firmware starts"},
      {(dir / "no-such-qemu").string(), "/usr/share/OVMF", "cannot run"},
      {hanging, (dir / "no-ovmf").string(), "OVMF is not installed"},
  };
  for (const Case& c : cases) {
    OvmfOptions options;
    options.qemu = c.qemu;
    options.firmwareDir = c.firmware;
    options.timeoutSeconds = 1;
    auto run = RunOvmfSide(options);
    ASSERT_FALSE(run.ok()) << c.named;
    EXPECT_NE(run.error().find(c.named), std::string::npos) << run.error();
  }
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// --keep DIR replaces only what the command made: a drive that holds anything else is refused
// before QEMU starts, a link at a kept name is replaced and never written through, and the rest
// of the folder stays as it was. (A stand-in for QEMU: what it does is not what is tested here.)
TEST(OvmfKeep, ReplacesOnlyWhatItMadeAndNeverWritesThroughALink) {
  const fs::path dir = fs::path(::testing::TempDir()) / "ovmf-keep";
  fs::remove_all(dir);
  fs::create_directories(dir / "keep");
  const fs::path keep = dir / "keep", ran = dir / "qemu-ran";
  const std::string qemu = (dir / "qemu").string();
  std::ofstream(qemu) << "#!/bin/sh\ntouch '" << ran.string() << "'\necho firmware starts\n";
  fs::permissions(qemu, fs::perms::owner_all);
  std::ofstream(dir / "mine") << "mine";
  std::ofstream(keep / "notes.txt") << "notes";
  fs::create_symlink(dir / "mine", keep / "console.txt");
  fs::create_symlink(dir / "mine", keep / "OVMF_VARS_4M.fd");
  OvmfOptions options;
  options.qemu = qemu;
  options.timeoutSeconds = 30;
  options.workDir = keep.string();
  auto names = [&] {
    std::vector<std::string> n;
    for (const auto& e : fs::directory_iterator(keep)) n.push_back(e.path().filename().string());
    std::sort(n.begin(), n.end());
    return n;
  };

  // Twice: the second run replaces the drive the first one kept.
  for (int run = 0; run < 2; ++run) {
    fs::remove(ran);
    auto side = RunOvmfSide(options);
    ASSERT_FALSE(side.ok());  // the stand-in prints no record of the loader
    EXPECT_NE(side.error().find("firmware starts"), std::string::npos) << side.error();
    EXPECT_TRUE(fs::exists(ran)) << run;
    EXPECT_EQ(ReadAll(dir / "mine"), "mine") << run;
    EXPECT_EQ(names(), (std::vector<std::string>{"OVMF_VARS_4M.fd", "console.txt", "drive", "notes.txt"}));
    EXPECT_FALSE(fs::is_symlink(keep / "console.txt"));
    EXPECT_EQ(ReadAll(keep / "console.txt"), "firmware starts\n");
    EXPECT_EQ(ReadAll(keep / "OVMF_VARS_4M.fd"), ReadAll("/usr/share/OVMF/OVMF_VARS_4M.fd"));
    EXPECT_EQ(ReadAll(keep / "drive/EFI/BOOT/BOOTX64.EFI"), ReadAll(OvmfImageDir() + "/DriverLoaderApp.efi"));
    EXPECT_EQ(ReadAll(keep / "notes.txt"), "notes");
  }

  // What the drive may not hold, each refused before QEMU runs and left where it was.
  fs::create_directories(dir / "elsewhere");
  std::ofstream(dir / "elsewhere/file") << "elsewhere";
  const struct {
    std::function<void()> plant, unplant;
    std::string named;
  } kCases[] = {
      {[&] {
         fs::create_directories(keep / "drive/mywork");
         std::ofstream(keep / "drive/mywork/notes.txt") << "work";
       },
       [&] {
         EXPECT_EQ(ReadAll(keep / "drive/mywork/notes.txt"), "work");
         fs::remove_all(keep / "drive/mywork");
       },
       (keep / "drive/mywork").string()},
      {[&] { std::ofstream(keep / "drive/CORVANIX/notes.txt") << "work"; },
       [&] { fs::remove(keep / "drive/CORVANIX/notes.txt"); }, (keep / "drive/CORVANIX/notes.txt").string()},
      {[&] {
         fs::remove(keep / "drive/EFI/BOOT/BOOTX64.EFI");
         fs::create_symlink(dir / "mine", keep / "drive/EFI/BOOT/BOOTX64.EFI");
       },
       [&] { fs::remove(keep / "drive/EFI/BOOT/BOOTX64.EFI"); },
       (keep / "drive/EFI/BOOT/BOOTX64.EFI").string()},
      {[&] {
         fs::rename(keep / "drive", dir / "kept-drive");
         fs::create_directory_symlink(dir / "elsewhere", keep / "drive");
       },
       [&] {
         fs::remove(keep / "drive");
         fs::rename(dir / "kept-drive", keep / "drive");
       },
       (keep / "drive").string() + "' is not a folder this command made"},
      {[&] {
         fs::remove(keep / "console.txt");
         fs::create_directory(keep / "console.txt");
       },
       [&] { fs::remove(keep / "console.txt"); }, (keep / "console.txt").string() + "' is a folder"},
  };
  for (const auto& c : kCases) {
    c.plant();
    fs::remove(ran);
    auto checked = CheckKeepFolder(options);
    auto side = RunOvmfSide(options);
    ASSERT_FALSE(checked.ok()) << c.named;
    EXPECT_NE(checked.error().find(c.named), std::string::npos) << checked.error();
    ASSERT_FALSE(side.ok()) << c.named;
    EXPECT_EQ(side.error(), checked.error());
    EXPECT_FALSE(fs::exists(ran)) << c.named << ": QEMU ran";
    EXPECT_EQ(ReadAll(dir / "mine"), "mine") << c.named;
    EXPECT_EQ(ReadAll(dir / "elsewhere/file"), "elsewhere") << c.named;
    c.unplant();
  }
  fs::remove_all(dir);
}

// A scratch volume: the build's files, one of them changed by `change`; its path.
std::string ScratchVolume(const std::string& dirName, const std::string& module,
                          const std::function<void(fv::FileInput&)>& change) {
  auto catalog = LoadCatalog(FindBuildPaths().Manifest());
  EXPECT_TRUE(catalog.ok()) << catalog.error();
  if (!catalog.ok()) return "";
  auto files = CatalogVolumeFiles(*catalog, FindBuildPaths());
  EXPECT_TRUE(files.ok()) << files.error();
  if (!files.ok()) return "";
  bool changed = false;
  for (fv::FileInput& f : *files)
    if (f.name == module) {
      change(f);
      changed = true;
    }
  EXPECT_TRUE(changed) << module << " is not in the volume";
  auto volume = fv::PackVolumeEndingAt(*files);
  EXPECT_TRUE(volume.ok()) << volume.error();
  if (!volume.ok()) return "";
  // Per process: test runs of several checkouts on one machine share the temporary folder.
  fs::path dir = fs::path(::testing::TempDir()) / (dirName + "-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "Corvanix4500.fv").string();
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(volume->data()), static_cast<std::streamsize>(volume->size()));
  return path;
}

// ---- The real run: OVMF in QEMU against the simulator ----
// (ctest runs each test in a process of its own, so each test here makes its own QEMU run.)

// OVMF's own dispatcher over the volume, and the loader's plan dispatch file by file, in volume
// order and last to first. The simulator dispatches in volume order throughout: another order on
// the OVMF side is no difference as long as every driver does the same.
class OvmfRunEachDispatcher : public ::testing::TestWithParam<std::string> {};

TEST_P(OvmfRunEachDispatcher, OvmfAndTheSimulatorAgreeOnEveryDriverInterfaceAndEcWrite) {
  OvmfOptions options;
  options.setup.planDispatch = GetParam() != "ovmf";
  options.setup.reversePlan = GetParam() == "reverse";
  auto judged = Judge(options);
  ASSERT_TRUE(judged.ok()) << judged.error();
  const Observation& ovmf = judged->ovmf.observation;
  const Observation& sim = judged->simulator.observation;
  EXPECT_EQ(judged->difference, std::nullopt) << *judged->difference;
  EXPECT_EQ(ovmf.dispatch, GetParam());
  // The core's dispatcher ran once over the volume and found drivers to run.
  EXPECT_EQ(ovmf.dispatchStatus, GetParam() == "ovmf" ? std::vector<uint64_t>{0} : std::vector<uint64_t>{});
  EXPECT_GT(ovmf.dispatchTicks, 0u);
  // Last to first is another order than the simulator's.
  if (GetParam() == "reverse") {
    EXPECT_TRUE(DispatchOrderNote(ovmf, sim).has_value());
  }

  // Every driver but the dual-mode one ran on both, successfully: OVMF has no Framework SMM base,
  // which Y2kSmiSmm's DEPEX waits for, so it is the one left over.
  auto catalog = LoadCatalog(FindBuildPaths().Manifest());
  ASSERT_TRUE(catalog.ok()) << catalog.error();
  const std::vector<ModuleDescription> dxe = BootModules(*catalog, Phase::Dxe);
  ASSERT_FALSE(dxe.empty());
  EXPECT_EQ(ovmf.drivers.size(), dxe.size() - 1);
  for (const DriverResult& d : ovmf.drivers) EXPECT_EQ(d.status, 0u) << d.name;
  ASSERT_EQ(ovmf.blocked.size(), 1u);
  EXPECT_EQ(ovmf.blocked[0].name, "Y2kSmiSmm");
  // Every interface a driver produces was read, pieces and all.
  std::set<std::string> produced;
  for (const ModuleDescription& m : dxe)
    for (const std::string& guid : m.produces) produced.insert(KnownGuid(guid).ToString());
  std::set<std::string> read;
  for (const auto& [name, r] : ovmf.interfaces) {
    auto guid = InterfaceGuid(name);
    ASSERT_TRUE(guid.ok()) << guid.error();
    read.insert(guid->ToString());
  }
  EXPECT_EQ(read, produced);
  for (const auto& [name, r] : ovmf.interfaces) {
    EXPECT_TRUE(r.installed) << name;
    for (const Piece& p : r.pieces) EXPECT_EQ(p.error, "") << name;
  }
  // Two ready-to-boot signals: EcPatternDxe's reset and EcReadyToBootDxe's eight writes, twice.
  EXPECT_EQ(ovmf.ecWrites.size(), 18u);
  EXPECT_EQ(sim.ecWrites.size(), 18u);

  // The dual-mode driver, without a Framework SMM base: not dispatched, nothing registered.
  for (const Observation* o : {&ovmf, &sim}) {
    EXPECT_FALSE(o->smmBaseInstalled);
    auto y2k = std::find_if(o->drivers.begin(), o->drivers.end(),
                            [](const DriverResult& d) { return d.name == "Y2kSmiSmm"; });
    EXPECT_EQ(y2k, o->drivers.end());
  }
  EXPECT_EQ(judged->simulator.smiRegistrations, 0u);
}

INSTANTIATE_TEST_SUITE_P(Dispatch, OvmfRunEachDispatcher, ::testing::Values("ovmf", "plan", "reverse"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

// The outside components late (after the first dispatch, then a second one) or absent, on both
// sides: OVMF's dispatcher and the simulator still agree on what ran, in which dispatch, what was
// published and written.
struct OutsideCase {
  const char* setting;
  const char* label;
};
void PrintTo(const OutsideCase& c, std::ostream* os) { *os << c.setting; }
class OvmfRunOutside : public ::testing::TestWithParam<OutsideCase> {};

TEST_P(OvmfRunOutside, OvmfAndTheSimulatorAgree) {
  OvmfOptions options;
  ASSERT_TRUE(AddOutsideSetting(GetParam().setting, &options.setup).ok());
  auto judged = Judge(options);
  ASSERT_TRUE(judged.ok()) << judged.error();
  EXPECT_EQ(judged->difference, std::nullopt) << *judged->difference;
  const Observation& ovmf = judged->ovmf.observation;
  const bool late = std::string(GetParam().setting).ends_with("=late");
  EXPECT_EQ(ovmf.dispatchStatus.size(), late ? 2u : 1u);
  // The component that is absent or late is not there before the first dispatch.
  EXPECT_EQ(ovmf.outside.size(), late ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Outside, OvmfRunOutside,
    ::testing::Values(OutsideCase{"outside.ec_register_protocol=late", "EcRouteLate"},
                      OutsideCase{"outside.ec_register_protocol=absent", "EcRouteAbsent"},
                      OutsideCase{"outside.token_registry=late", "TokenRegistryLate"},
                      OutsideCase{"outside.token_registry=absent", "TokenRegistryAbsent"}),
    [](const ::testing::TestParamInfo<OutsideCase>& p) { return p.param.label; });

// A scratch volume in which one driver's DEPEX asks for an interface the QEMU machine lacks (the
// Framework SMM base): OVMF's dispatcher leaves that driver, and the comparison with the
// simulator on the build's volume names the driver and the DEPEX OVMF found false.
TEST(OvmfRun, ADriverWhoseDepexOvmfFindsFalseIsNamedWithItsDepex) {
  auto depex = CompileDepex("gEfiSmmBaseProtocolGuid");
  ASSERT_TRUE(depex.ok()) << depex.error();
  const std::string path =
      ScratchVolume("ovmf-broken-depex", "TagRecordDxe", [&](fv::FileInput& f) { f.depex = *depex; });
  ASSERT_FALSE(path.empty());
  const RemovedAtEnd scratch{fs::path(path).parent_path()};

  OvmfOptions options;
  options.setup.volume = path;
  auto ovmf = RunOvmfSide(options);
  ASSERT_TRUE(ovmf.ok()) << ovmf.error();
  auto sim = RunSimulatorSide();
  ASSERT_TRUE(sim.ok()) << sim.error();
  EXPECT_EQ(
      FirstDifference(ovmf->observation, sim->observation),
      "driver TagRecordDxe ran on the simulator only: OVMF did not dispatch it; the DEPEX it found false: "
      "PUSH gEfiSmmBaseProtocolGuid, END (gEfiSmmBaseProtocolGuid not installed)");
  // Given the same volume, the simulator's dispatcher leaves it too, and the two agree.
  RunSetup same;
  same.volume = path;
  auto simSame = RunSimulatorSide(same);
  ASSERT_TRUE(simSame.ok()) << simSame.error();
  EXPECT_EQ(FirstDifference(ovmf->observation, simSame->observation), std::nullopt);
}

// PciIdRecordDxe with one byte of its published record changed (the device identifier 0x8168
// becomes 0x8169), in a scratch volume given to OVMF only: the comparison must name the protocol
// and the byte. The simulator runs the build's volume.
TEST(OvmfRun, OneChangedByteOfAPublishedTableIsNamed) {
  auto sim = RunSimulatorSide();
  ASSERT_TRUE(sim.ok()) << sim.error();
  const std::vector<uint8_t> record = {0x14, 0, 0, 0, 0xEC, 0x10, 0x68, 0x81};
  bool found = false;
  const std::string path = ScratchVolume("ovmf-one-byte", "PciIdRecordDxe", [&](fv::FileInput& f) {
    auto at = std::search(f.image.begin(), f.image.end(), record.begin(), record.end());
    ASSERT_NE(at, f.image.end()) << "the PCI ID record is not in the image";
    ASSERT_EQ(std::search(at + 1, f.image.end(), record.begin(), record.end()), f.image.end());
    at[6] = 0x69;
    found = true;
  });
  ASSERT_TRUE(found);
  const RemovedAtEnd scratch{fs::path(path).parent_path()};

  OvmfOptions options;
  options.setup.volume = path;
  auto ovmf = RunOvmfSide(options);
  ASSERT_TRUE(ovmf.ok()) << ovmf.error();
  auto d = FirstDifference(ovmf->observation, sim->observation);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(
      *d,
      "PCI_ID_RECORD_PROTOCOL piece 0 (the interface): byte 6 (0x6) is 0x69 on OVMF, 0x68 on the simulator");
}

}  // namespace
}  // namespace corvanix::ovmf
