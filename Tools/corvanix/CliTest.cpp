// The corvanix command line as tools and people use it: exit statuses, output forms, files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "CliRun.h"

namespace {

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("corvanix-cli-" + std::to_string(::getpid()) + "-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(CliTest, BootWritesAValidTraceAndSaysHowItEnded) {
  CliRun r = Corvanix("boot --trace " + Path("t.jsonl"));
  ASSERT_EQ(r.exit, 0) << r.out;
  EXPECT_NE(r.out.find("engine image"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Result: ready to boot"), std::string::npos) << r.out;
  std::ifstream in(Path("t.jsonl"));
  std::string line;
  uint64_t seq = 0;
  uint64_t lastTime = 0;
  while (std::getline(in, line)) {
    auto e = nlohmann::json::parse(line);  // throws, failing the test, on a bad line
    ++seq;
    ASSERT_EQ(e["seq"], seq) << line;
    for (const char* field : {"t_ns", "phase", "module", "kind"})
      ASSERT_TRUE(e.contains(field)) << field << ": " << line;
    ASSERT_GE(e["t_ns"].get<uint64_t>(), lastTime) << "simulated time went back: " << line;
    lastTime = e["t_ns"];
  }
  EXPECT_GT(seq, 1000u);
}

TEST_F(CliTest, BothEnginesGiveTheSameTraceAndTraceDiffSaysWhereTracesDiffer) {
  ASSERT_EQ(Corvanix("boot --engine native --trace " + Path("native.jsonl")).exit, 0);
  ASSERT_EQ(Corvanix("boot --engine image --trace " + Path("image.jsonl")).exit, 0);
  CliRun same = Corvanix("trace diff " + Path("native.jsonl") + " " + Path("image.jsonl"));
  EXPECT_EQ(same.exit, 0) << same.out;

  ASSERT_EQ(Corvanix("boot --set ec.regs.203=0x42 --trace " + Path("other.jsonl")).exit, 0);
  CliRun differ = Corvanix("trace diff " + Path("image.jsonl") + " " + Path("other.jsonl"));
  EXPECT_EQ(differ.exit, 1) << differ.out;
  EXPECT_NE(differ.out.find("seq"), std::string::npos) << differ.out;

  // Recovery against a normal boot: EcInitPei (its mailbox code runs in SioEcPei) writes no EC
  // register, everything else PEI and DXE do is the same.
  ASSERT_EQ(Corvanix("boot --mode recovery --trace " + Path("recovery.jsonl")).exit, 0);
  CliRun recovery = Corvanix("trace diff " + Path("image.jsonl") + " " + Path("recovery.jsonl"));
  EXPECT_EQ(recovery.exit, 1) << recovery.out;
  const size_t ecInit = recovery.out.find("\npei EcInitPei: ");
  ASSERT_NE(ecInit, std::string::npos) << recovery.out;
  const std::string line = recovery.out.substr(ecInit + 1, recovery.out.find('\n', ecInit + 1) - ecInit - 1);
  EXPECT_NE(line.find(" vanished ("), std::string::npos) << line;
  EXPECT_NE(line.find(" 68 ec write"), std::string::npos) << line;
  EXPECT_EQ(line.find("appeared"), std::string::npos) << line;
  EXPECT_NE(recovery.out.find("\ntotal "), std::string::npos) << recovery.out;
}

// boot --json: the result as one JSON object for scripts: how the run ended, each module with its
// status and time, what was installed, the EC writes with the module whose run made them.
TEST_F(CliTest, BootJsonPrintsTheResultAsOneObject) {
  CliRun r = Corvanix("boot --json");
  ASSERT_EQ(r.exit, 0) << r.out;
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  const nlohmann::json j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["result"], "ready_to_boot");
  EXPECT_EQ(j["exit"], 0);
  EXPECT_EQ(j["reason"], "ready to boot (ready-to-boot signalled 1 time)");
  size_t ecInit = 0;
  for (const auto& w : j["ec_writes"]) ecInit += w.value("caller", "") == "EcInitPei" ? 1 : 0;
  EXPECT_EQ(ecInit, 68u) << "EcInitPei's EC writes";
  bool registerPpi = false;
  for (const auto& i : j["installs"])
    registerPpi |= i["interface"] == "EC_REGISTER_PPI" && i["module"] == "SioEcPei" && i["status"] == 0;
  EXPECT_TRUE(registerPpi) << j["installs"].dump();
  ASSERT_TRUE(j["modules"].is_array() && !j["modules"].empty());
  for (const auto& m : j["modules"]) EXPECT_EQ(m["status"], 0) << m.dump();
  EXPECT_TRUE(j["tokens_written"].is_array());
  EXPECT_EQ(j["blocked"], nlohmann::json::array());

  // A hang: the module that never returned has no status; the reason also goes to standard error.
  // (standard error and output come together here: the object is the line that starts with '{')
  const auto object = [](const std::string& out) {
    const size_t at = out.rfind('{', 0) == 0 ? 0 : out.find("\n{") + 1;
    return nlohmann::json::parse(out.substr(at, out.find('\n', at) - at));
  };
  CliRun hang = Corvanix("boot --json --set ec.status=stuck:0x00");
  EXPECT_EQ(hang.exit, 1);
  const nlohmann::json h = object(hang.out);
  EXPECT_EQ(h["result"], "hang");
  EXPECT_EQ(h["exit"], 1);
  bool stuck = false;
  for (const auto& m : h["modules"]) stuck |= m["name"] == "EcInitPei" && m["status"].is_null();
  EXPECT_TRUE(stuck) << h["modules"].dump();

  CliRun refused = Corvanix("boot --json --set no.such.setting=1");
  EXPECT_EQ(refused.exit, 2);
  EXPECT_EQ(object(refused.out)["result"], "refused") << refused.out;
  for (const char* bad : {"--json --repeat 2", "--json --quiet", "--json --verbose"}) {
    CliRun b = Corvanix(std::string("boot ") + bad);
    EXPECT_EQ(b.exit, 2) << bad << ": " << b.out;
  }
}

// On a terminal a boot that runs longer than a second shows how it goes (accesses, simulated time,
// the module) on one line it clears at the end; --quiet shows none. The native engine runs PEI in
// its helper process, whose progress shows all the same (it is quicker, so it hangs later).
TEST_F(CliTest, ALongBootShowsProgressOnATerminal) {
  const std::string image = "boot --set ec.status=stuck:0x00 --set watchdog.accesses=7000000";
  const std::string native =
      "boot --engine native --set ec.status=stuck:0x00 --set watchdog.accesses=40000000 "
      "--set watchdog.time_us=100000000";
  for (const std::string& stuck : {image, native}) {
    SCOPED_TRACE(stuck);
    CliRun shown = CorvanixOnTerminal(stuck);
    EXPECT_EQ(shown.exit, 1) << shown.out;
    const size_t line = shown.out.find("\r\033[Kcorvanix: ");
    ASSERT_NE(line, std::string::npos) << shown.out.substr(0, 2000);
    const std::string progress = shown.out.substr(line, shown.out.find('\r', line + 1) - line);
    EXPECT_NE(progress.find(" accesses, "), std::string::npos) << progress;
    EXPECT_EQ(progress.find(" s: 0 accesses, "), std::string::npos) << progress;
    EXPECT_NE(progress.find(" s simulated, in EcInitPei"), std::string::npos) << progress;
    EXPECT_NE(shown.out.find("\r\033[KCorvanix 4500"), std::string::npos) << "cleared before the log";

    if (stuck == native) continue;  // --quiet is the parent's, whatever the engine
    CliRun quiet = CorvanixOnTerminal(stuck + " --quiet");
    EXPECT_EQ(quiet.exit, 1) << quiet.out;
    EXPECT_EQ(quiet.out.find("accesses, "), std::string::npos) << quiet.out.substr(0, 2000);
  }
}

// boot --repeat: the log once, the last boot's trace as a single boot writes it, the times on
// standard error; a count that is no count is refused before anything runs.
TEST_F(CliTest, RepeatedBootsShowOneLogAndLeaveTheTraceOfASingleBoot) {
  for (const char* engine : {"image", "native"}) {
    SCOPED_TRACE(engine);
    const std::string e = std::string(" --engine ") + engine;
    ASSERT_EQ(Corvanix("boot -q" + e + " --trace " + Path("single.jsonl")).exit, 0);
    CliRun r = Corvanix("boot -q --repeat 3" + e + " --trace " + Path("repeat.jsonl"));
    ASSERT_EQ(r.exit, 0) << r.out;
    EXPECT_EQ(Slurp(Path("repeat.jsonl")), Slurp(Path("single.jsonl")));
    size_t results = 0;
    for (size_t at = r.out.find("Result: "); at != std::string::npos; at = r.out.find("Result: ", at + 1))
      ++results;
    EXPECT_EQ(results, 1u) << r.out;
    EXPECT_NE(r.out.find("3 boots in one process"), std::string::npos) << r.out;
  }
  for (const char* bad : {"0", "many", "100001"}) {
    CliRun r = Corvanix(std::string("boot --repeat ") + bad);
    EXPECT_EQ(r.exit, 2) << bad << ": " << r.out;
    EXPECT_NE(r.out.find("--repeat"), std::string::npos) << r.out;
  }
}

TEST_F(CliTest, DumpPrintsTheTokenMapBlock) {
  CliRun r = Corvanix("dump TOKEN_MAP_PROTOCOL --path 0 --length 6782");
  ASSERT_EQ(r.exit, 0) << r.out;
  std::istringstream bytes(r.out);
  size_t n = 0;
  for (std::string b; bytes >> b;) ++n;
  EXPECT_EQ(n, 6782u) << "bytes printed";
  // The header: 1, 136, 1, 118, 2, 9, 171, 0x0D40.
  EXPECT_EQ(r.out.substr(0, 47), "01 00 88 00 01 00 76 00 02 00 09 00 ab 00 40 0d") << r.out.substr(0, 100);
}

TEST_F(CliTest, DumpFollowsPointersAndPrintsTheAskedLength) {
  CliRun table = Corvanix("dump EC_REGISTER_PPI --length 16");
  ASSERT_EQ(table.exit, 0) << table.out;
  EXPECT_EQ(std::count(table.out.begin(), table.out.end(), ' ') + 1, 16) << table.out;  // 16 bytes
  // Following the pointer at offset 4 (Write) and at 0 (Read) leads into two different functions.
  CliRun write = Corvanix("dump EC_REGISTER_PPI --path 4 --length 8");
  CliRun read = Corvanix("dump EC_REGISTER_PPI --path 0 --length 8");
  ASSERT_EQ(write.exit, 0) << write.out;
  ASSERT_EQ(read.exit, 0) << read.out;
  EXPECT_NE(write.out, read.out);
  EXPECT_EQ(Corvanix("dump EC_REGISTER_PPI --path 0x10000 --length 4").exit, 1);
  CliRun unknown = Corvanix("dump NO_SUCH_PPI");
  EXPECT_EQ(unknown.exit, 2);
  EXPECT_NE(unknown.out.find("NO_SUCH_PPI"), std::string::npos) << unknown.out;
}

TEST_F(CliTest, CallReachesTheEcPpisAndAnswersInJson) {
  struct Case {
    const char* args;
    const char* answer;
  } cases[] = {
      {"EC_REGISTER_PPI.Read 0x083", R"({"status": 0, "value": 187})"},
      {"EC_REGISTER_PPI.Write 0x100 7", R"({"status": 0})"},
      {"EC_ADDRESS_PPI.Read 0x02FD0000", R"({"status": 0, "value": 0})"},
      {"EC_ADDRESS_PPI.Write 0x00030000 0x1E", R"({"status": 0})"},
      {"EC_PATTERN_PPI.SetPattern 5", R"({"status": 0})"},
  };
  for (const Case& c : cases) {
    CliRun r = Corvanix(std::string("call ") + c.args);
    EXPECT_EQ(r.exit, 0) << c.args << ": " << r.out;
    EXPECT_EQ(r.out, std::string(c.answer) + "\n") << c.args;
  }
  CliRun traced = Corvanix("call EC_PATTERN_PPI.SetPattern 5 --trace " + Path("call.jsonl"));
  ASSERT_EQ(traced.exit, 0);
  std::string trace = Slurp(Path("call.jsonl"));
  auto last = trace.rfind("\"kind\":\"ec\"");
  ASSERT_NE(last, std::string::npos);
  EXPECT_NE(trace.find("\"reg\":3,\"value\":245", last), std::string::npos)
      << "pattern 5 writes 0xF5 to register 3";
  CliRun bad = Corvanix("call EC_REGISTER_PPI.Read");
  EXPECT_NE(bad.exit, 0);
  EXPECT_NE(bad.out.find("takes 1 integer argument"), std::string::npos) << bad.out;
}

// ArmWakeAndPowerOff never returns: the call ends with the board in S5, the same on both engines,
// with the accesses credited to LanWakePei, whose code makes them.
TEST_F(CliTest, CallOfArmWakeAndPowerOffEndsInS5OnBothEngines) {
  for (const char* engine : {"native", "image"}) {
    CliRun r = Corvanix(std::string("call LAN_WAKE_PPI.ArmWakeAndPowerOff --engine ") + engine +
                        " --set tokens.platform.1144=01 --set tokens.platform.1042=01 --trace " +
                        Path(std::string(engine) + ".jsonl"));
    ASSERT_EQ(r.exit, 0) << engine << ": " << r.out;
    EXPECT_EQ(r.out, std::string(R"({"status": null, "stop": "powered off (S5) in LanWakePei"})") + "\n")
        << engine;
  }
  CliRun diff = Corvanix("trace diff " + Path("native.jsonl") + " " + Path("image.jsonl"));
  EXPECT_EQ(diff.exit, 0) << diff.out;
  std::string trace = Slurp(Path("image.jsonl"));
  auto mdic = trace.find("\"kind\":\"mmio\",\"dir\":\"write\",\"addr\":4160618528");
  ASSERT_NE(mdic, std::string::npos) << "no MDIC write";
  size_t line = trace.rfind('\n', mdic) + 1;
  EXPECT_NE(trace.substr(line, mdic - line).find("\"module\":\"LanWakePei\""), std::string::npos)
      << trace.substr(line, mdic - line);
  EXPECT_NE(trace.find("\"kind\":\"power\",\"state\":\"S5\""), std::string::npos);
}

TEST_F(CliTest, BadSettingsAndDamagedNvramAreRefusedBeforeAnythingRuns) {
  CliRun key = Corvanix("boot --set chipset.pm1_stz=1");
  EXPECT_EQ(key.exit, 2);
  EXPECT_NE(key.out.find("unknown setting 'chipset.pm1_stz': nothing on this board reads it"),
            std::string::npos)
      << key.out;
  CliRun size = Corvanix("boot --set tokens.mfg.1281=01");
  EXPECT_EQ(size.exit, 2);
  EXPECT_NE(size.out.find("setting 'tokens.mfg.1281': value '01' is 1 byte, but token 1281 is 4 bytes"),
            std::string::npos)
      << size.out;
  CliRun value = Corvanix("boot --set cost.io_ns=fast");
  EXPECT_EQ(value.exit, 2);
  EXPECT_NE(value.out.find("cost.io_ns"), std::string::npos) << value.out;
  CliRun board = Corvanix("boot --board " + Path("missing.json"));
  EXPECT_EQ(board.exit, 2);
  EXPECT_NE(board.out.find("missing.json"), std::string::npos) << board.out;

  std::string nv = Path("board.nv");
  ASSERT_EQ(Corvanix("boot --nvram " + nv).exit, 0);
  ASSERT_EQ(Corvanix("boot --nvram " + nv).exit, 0) << "a second boot takes the file it wrote";
  std::string good = Slurp(nv);
  std::string damaged = good;
  damaged[damaged.find("\"02\"") + 2] = '3';  // token 1042's value, without fixing the checksum
  std::ofstream(nv) << damaged;
  CliRun refused = Corvanix("boot --nvram " + nv);
  EXPECT_EQ(refused.exit, 2);
  EXPECT_NE(refused.out.find(nv), std::string::npos) << refused.out;
  EXPECT_EQ(Slurp(nv), damaged) << "a refused file is left as it was";
  EXPECT_EQ(Corvanix("boot --reset-nvram --nvram " + nv).exit, 0) << "only an explicit reset replaces it";
  EXPECT_EQ(Slurp(nv), good);
}

TEST_F(CliTest, TheNvStoreKeepsTokenValuesAcrossBoots) {
  std::string nv = Path("kept.nv");
  // The first boot starts the file from the factory values, here with token 1042 changed.
  ASSERT_EQ(Corvanix("boot --nvram " + nv + " --set tokens.platform.1042=05").exit, 0);
  ASSERT_EQ(nlohmann::json::parse(Slurp(nv))["variables"]["Setup"].get<std::string>().substr(2 * 0x30, 2),
            "05")
      << "token 1042 in \"Setup\"";
  // The second boot's factory value is the default 02 again, but the file's 05 is what it keeps.
  ASSERT_EQ(Corvanix("boot --nvram " + nv).exit, 0);
  EXPECT_EQ(nlohmann::json::parse(Slurp(nv))["variables"]["Setup"].get<std::string>().substr(2 * 0x30, 2),
            "05")
      << "token 1042 in \"Setup\"";
  EXPECT_FALSE(std::filesystem::exists(nv + ".tmp")) << "the atomic write left its temporary file";
}

TEST_F(CliTest, StuckEcEndsWithTheWatchdogsOneLineReason) {
  CliRun r = Corvanix("boot --set ec.status=stuck:0x00 --set watchdog.accesses=20000");
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.out.find("corvanix: hang: EC status at 0x096A stayed 0x00 for "), std::string::npos) << r.out;
}

TEST_F(CliTest, TimelineHasASpanPerModuleRunAndMarksTheEcWrites) {
  ASSERT_EQ(Corvanix("boot --timeline " + Path("t.json") + " --trace " + Path("t.jsonl")).exit, 0);
  auto timeline = nlohmann::json::parse(Slurp(Path("t.json")));
  // The PEI module runs of the same boot, from its trace.
  size_t peiRuns = 0;
  {
    std::istringstream lines(Slurp(Path("t.jsonl")));
    for (std::string line; std::getline(lines, line);) {
      auto e = nlohmann::json::parse(line);
      if (e["kind"] == "module" && e["op"] == "return" && e["phase"] == "pei") ++peiRuns;
    }
  }
  ASSERT_GT(peiRuns, 0u) << "PEI module runs in the trace";
  std::map<std::string, int> open;  // begun and not yet ended, by module
  size_t spans = 0, dxeSpans = 0, ecMarks = 0;
  double last = 0;
  for (const auto& e : timeline["traceEvents"]) {
    std::string ph = e["ph"];
    if (ph == "M") continue;
    ASSERT_GE(e["ts"].get<double>(), last) << e.dump();
    last = e["ts"];
    if (ph == "B") ++open[e["name"]];
    if (ph == "E") {
      ASSERT_GT(open[e["name"]]--, 0) << "span ended before it began: " << e.dump();
      if (e["cat"] == "module") ++(e["tid"] == 1 ? spans : dxeSpans);
    }
    if (ph == "i" && e["cat"] == "ec") ++ecMarks;
  }
  for (const auto& [name, n] : open) EXPECT_EQ(n, 0) << name << " never ended";
  EXPECT_EQ(spans, peiRuns) << "one span per PEI module run";
  EXPECT_GE(dxeSpans, 1u) << "DXE driver runs on their own row";
  EXPECT_EQ(ecMarks, 80u)
      << "EcInitPei's two reads and 68 writes, PowerEventPei's read of register 13, and the "
         "nine DXE writes at ready-to-boot";
  // A run that ends inside a module still closes its span, with the diagnosis the boot printed:
  // the code that polled and the bound that fired.
  CliRun stuck =
      Corvanix("boot --set ec.status=stuck:0x00 --set watchdog.accesses=2000 --timeline " + Path("h.json"));
  ASSERT_EQ(stuck.exit, 1);
  auto hung = nlohmann::json::parse(Slurp(Path("h.json")));
  EXPECT_EQ(hung["traceEvents"].back()["args"]["status"], "did not return");
  const std::string reason = hung["traceEvents"].back()["args"]["reason"];
  EXPECT_NE(stuck.out.find("Result: " + reason + "\n"), std::string::npos) << reason << "\n" << stuck.out;
  EXPECT_NE(reason.find(" in EcInitPei, "), std::string::npos) << reason;
  EXPECT_NE(reason.find("(EcMailbox.cpp:"), std::string::npos) << reason;
  EXPECT_TRUE(reason.ends_with("; watchdog: 2000 accesses")) << reason;
}

TEST_F(CliTest, SettingsListsEveryKeyWithItsDefault) {
  CliRun r = Corvanix("settings");
  ASSERT_EQ(r.exit, 0);
  for (const char* key : {"ec.regs.N", "tokens.platform.N", "cost.io_ns", "watchdog.accesses",
                          "outside.token_store", "ec.status", "platform.pm_base"}) {
    EXPECT_NE(r.out.find(key), std::string::npos) << key;
  }
  // Each row says what reads the key.
  std::istringstream rows(r.out);
  for (std::string row; std::getline(rows, row);) EXPECT_NE(row.find(" (read by "), std::string::npos) << row;
  EXPECT_NE(r.out.find("(read by LanController)"), std::string::npos);
}

}  // namespace

namespace {

TEST(CliBoardGpio, DumpShowsTheBoardIdentityAndCallReachesTheGpioHandlers) {
  CliRun dump = Corvanix("dump BOARD_ID_PROTOCOL --length 5 --set straps=6");
  ASSERT_EQ(dump.exit, 0) << dump.out;
  EXPECT_EQ(dump.out, "06 00 00 00 06\n");
  CliRun read = Corvanix("call TOKEN_HANDLER_RECORD.ReadGpioToken 42 1 --set straps=4");
  ASSERT_EQ(read.exit, 0) << read.out;
  EXPECT_EQ(nlohmann::json::parse(read.out), nlohmann::json::parse(R"({"status": 0, "value": 1})"));
  CliRun bad = Corvanix("call TOKEN_HANDLER_RECORD.WriteGpioToken 23 1 2");
  ASSERT_EQ(bad.exit, 0) << bad.out;
  EXPECT_EQ(nlohmann::json::parse(bad.out)["status"], 0x8000000000000002ull);
  CliRun none = Corvanix("call TOKEN_HANDLER_RECORD.ReadGpioToken 23 1 --set outside.token_registry=absent");
  EXPECT_NE(none.exit, 0);
  EXPECT_NE(none.out.find("no TOKEN_HANDLER_RECORD was registered"), std::string::npos) << none.out;
}

}  // namespace
