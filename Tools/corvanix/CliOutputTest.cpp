// What a firmware engineer reads from corvanix: decoded structures, the serial-style boot log, the
// help and settings explanations, the nearest name offered for a slip, and the timeline's tracks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "CliRun.h"
#include "Engine/ModuleCatalog.h"

namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(CliDecode, TokenMapShowsWhereToken1144LivesOnBothEngines) {
  for (const char* engine : {"image", "native"}) {
    CliRun r = Corvanix(std::string("dump TOKEN_MAP_PROTOCOL --decode --engine ") + engine);
    ASSERT_EQ(r.exit, 0) << engine << ": " << r.out;
    // token, hex, name, variable, offset, size, attributes, default, Locations row
    EXPECT_TRUE(
        Has(r.out, "1144  0x0478  LAN_WAKE_MODE    Setup     0x033B  1     0x0000      0x00      37\n"))
        << engine << ": " << r.out;
    EXPECT_TRUE(
        Has(r.out, "1042  0x0412  LAN_WAKE_ENABLE  Setup     0x0030  1     0x000C      0x02      5\n"))
        << engine;
    EXPECT_TRUE(Has(r.out, "Header: VariableCount 1, LocationCount 136, TokenSpaceCount 1, TokenCount 118"))
        << engine;
  }
  // By GUID, the same structure.
  CliRun byGuid = Corvanix("dump 76A0009E-96B3-4724-B421-C739F9D2D553 --decode");
  ASSERT_EQ(byGuid.exit, 0) << byGuid.out;
  EXPECT_TRUE(Has(byGuid.out, "1144  0x0478  LAN_WAKE_MODE")) << byGuid.out;
}

TEST(CliDecode, EveryPublishedStructureReadsFieldByField) {
  struct Case {
    const char* args;
    const char* shows;
  };
  const Case cases[] = {
      {"BOOT_NAME_TABLE_PROTOCOL", "1  0x0101  1     \"Text Mode BIOS Setup (for test purposes only)\""},
      {"DRIVE_NAME_TABLE_PROTOCOL", "4  1   0         \"Internal HDD\"            0       0x0100"},
      {"BOARD_ID_PROTOCOL --set straps=6", "BoardId     6\n  StrapValue  6\n"},
      {"PLATFORM_BASE_ADDRESS_PPI", "Word2    0x002E (46)"},
      {"PLATFORM_BASE_ADDRESS_PPI --engine native", "Dword12  0xFED1C000 (4275159040)"},
      {"FLAG_RECORD_PROTOCOL", "Dword0    1\n  Byte4     0\n  Reserved  00 00 00\n"},
      {"BYTE_ARRAY_PROTOCOL", "Bytes  01 01 01 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 FF"},
      {"BLANK_RECORD_PROTOCOL", "Bytes  8 x 00"},
      {"HALT_LOOP_PROTOCOL", "Halt  function at 0x"},
      {"EC_REGISTER_PPI", "Read        function at 0x"},
      {"MFG_MODE_PPI --engine native", "LogEvent    function at 0x"},
      {"EC_PATTERN_PROTOCOL", "SetPattern  function at 0x"},
      {"GPIO_TOKENS_READY_PROTOCOL", "installed with no interface"},
      {"SPARE_RECORD_PROTOCOL", "Bytes  8 x 00"},
      {"PCI_ID_RECORD_PROTOCOL", "VendorId  0x10EC (4332)\n  DeviceId  0x8168 (33128)"},
      {"ZERO_BLOCK_PROTOCOL", "Bytes  16 x 00"},
      {"TAG_RECORD_PROTOCOL",
       "Tag     \"MSFT\"\n  Bytes8  13 00 01 00\n  Guid    AA3C16E2-83D1-4FCE-A942-8B8CB2A5B4ED"},
      {"WORD_RECORD_PROTOCOL", "Words  0, 1, 0, 0"},
      {"BOUNDS_TABLE_PROTOCOL", "-> 5 x BOUNDS_TABLE_ROW"},
      {"STATUS_CODE_TABLE_PROTOCOL", "22  0x00000000  5           5            00 00"},
      {"KEY_CODE_MAP_PROTOCOL", "-> 18 x KEY_CODE_MAP_ROW"},
      {"KEY_CODE_TABLE_PROTOCOL", "19  0x15  0x30"},
      {"VENDOR_PRODUCT_PROTOCOL", "Name         -> \"Corvanix 4500\""},
      {"TRIPLE_TABLE_PROTOCOL", "Count  1\n      Rows   -> 1 x TRIPLE_TABLE_ROW"},
      {"NAME_PREFIX_PROTOCOL", "Prefix    -> \"Zorq:\""},
  };
  for (const Case& c : cases) {
    CliRun r = Corvanix(std::string("dump ") + c.args + " --decode");
    EXPECT_EQ(r.exit, 0) << c.args << ": " << r.out;
    EXPECT_TRUE(Has(r.out, c.shows)) << c.args << " should show\n" << c.shows << "\n" << r.out;
  }
  // What no module of the package produces (an outside component's PPI), or a raw-bytes option
  // with --decode, is refused before a boot, with what it does decode.
  CliRun none = Corvanix("dump PLATFORM_INFO_PPI --decode");
  EXPECT_EQ(none.exit, 2);
  EXPECT_TRUE(Has(none.out, "knows no layout for 'PLATFORM_INFO_PPI'; it decodes EC_PATTERN_PPI, "))
      << none.out;
  EXPECT_TRUE(Has(none.out, " TOKEN_MAP_PROTOCOL, ")) << none.out;
  EXPECT_EQ(Corvanix("dump TOKEN_MAP_PROTOCOL --decode --path 8").exit, 2);
}

// The boot log's module line: time stamp, phase, module, status name and value, simulated time.
const std::regex kModuleLine(
    R"(\[ +\d+\.\d{6}\] (PEI|DXE|SMM)  \w+ +EFI_SUCCESS \(0x0\) +\d+(\.\d+)? (us|s)\n)");

TEST(CliBootLog, ReadsLikeASerialLog) {
  CliRun r = Corvanix("boot");
  ASSERT_EQ(r.exit, 0) << r.out;
  EXPECT_TRUE(
      std::regex_search(r.out, std::regex(R"(\[ +0\.\d{6}\] PEI  SioEcPei +EFI_SUCCESS \(0x0\) +\d+ us\n)"
                                          R"( +installs EC_ADDRESS_PPI, EC_REGISTER_PPI\n)")))
      << r.out;
  // A line per module run: every boot module of the catalog, and those that also run in SMM again.
  auto catalog = corvanix::LoadCatalog(corvanix::BuildPaths{CORVANIX_BUILD_DIR}.Manifest());
  ASSERT_TRUE(catalog.ok()) << catalog.error();
  size_t runs = 0;
  for (corvanix::Phase phase : {corvanix::Phase::Pei, corvanix::Phase::Dxe})
    for (const corvanix::ModuleDescription& m : corvanix::BootModules(*catalog, phase)) runs += m.smm ? 2 : 1;
  size_t modules = 0;
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), kModuleLine), end; it != end; ++it) ++modules;
  EXPECT_EQ(modules, runs) << "a line per module run\n" << r.out;
  EXPECT_TRUE(Has(r.out, "tokens read 1144 LAN_WAKE_MODE (Setup+0x033B) = 00")) << r.out;
  EXPECT_TRUE(Has(r.out, "EC writes (68) 0x2FC=0xA0, 0x2FD=0x00,")) << r.out;
  EXPECT_TRUE(Has(r.out, "DXE  signal EFI_EVENT_READY_TO_BOOT\n")) << r.out;
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex(R"(DXE  EcPatternDxe +in a notification of EFI_EVENT_READY_TO_BOOT\n)"
                        R"( +EC writes \(1\) 0x003=0x1E\n)")))
      << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 55), "Result: ready to boot (ready-to-boot signalled 1 time)\n");
  EXPECT_FALSE(Has(r.out, "\033[")) << "no colour in a pipe";

  // The power-event path ends in S5 inside PowerEventPei, and the log says what it did first.
  CliRun power = Corvanix("boot --set ec.regs.13=0x04");
  ASSERT_EQ(power.exit, 0) << power.out;
  EXPECT_TRUE(
      std::regex_search(power.out, std::regex(R"(PEI  PowerEventPei +did not return \(1\.\d{6} s in it\)\n)"
                                              R"( +EC reads \(1\) 0x00D=0x04\n)"
                                              R"( +EC writes \(1\) 0x00D=0x84\n)")))
      << power.out;
  EXPECT_TRUE(Has(power.out, "1042 LAN_WAKE_ENABLE (Setup+0x0030) = 02")) << power.out;
  EXPECT_TRUE(std::regex_search(power.out, std::regex(R"(\[ +1\.\d{6}\] power: S5 entered\n)"))) << power.out;
  EXPECT_TRUE(Has(power.out, "Result: powered off (S5) in PowerEventPei\n")) << power.out;
  EXPECT_FALSE(Has(power.out, "DXE phase")) << "DXE never starts after S5";
}

TEST(CliBootLog, QuietVerboseAndColourOnATerminal) {
  CliRun quiet = Corvanix("boot --quiet");
  EXPECT_EQ(quiet.exit, 0);
  EXPECT_EQ(quiet.out, "Result: ready to boot (ready-to-boot signalled 1 time)\n");
  CliRun hung = Corvanix("boot -q --set ec.status=stuck:0x00 --set watchdog.accesses=500");
  EXPECT_EQ(hung.exit, 1);
  EXPECT_TRUE(Has(hung.out, "Result: hang: EC status at 0x096A stayed 0x00")) << hung.out;
  EXPECT_FALSE(Has(hung.out, "PEI phase")) << hung.out;

  // Every access, under the module that was dispatched, as the trace has it (the trace names the
  // module whose code ran, SioEcPei's EC_REGISTER_PPI, and EcInitPei, whose call led there).
  CliRun verbose = Corvanix("boot --verbose");
  ASSERT_EQ(verbose.exit, 0);
  const size_t module = verbose.out.find("PEI  EcInitPei ");
  const size_t write = verbose.out.find(
      R"("phase":"pei","module":"SioEcPei","caller":"EcInitPei","kind":"ec","dir":"write","reg":764,"value":160})",
      module);
  EXPECT_NE(module, std::string::npos) << verbose.out.substr(0, 4000);
  EXPECT_NE(write, std::string::npos) << "the first EC write, under EcInitPei\n"
                                      << verbose.out.substr(0, 4000);
  EXPECT_LT(write, verbose.out.find("PEI  PowerEventPei ")) << "before the next module's line";
  EXPECT_TRUE(Has(verbose.out, R"("kind":"io","dir":"out","port":46,)")) << "port accesses too";
  EXPECT_EQ(Corvanix("boot --quiet --verbose").exit, 2);

  // On a terminal (script gives the program one) the statuses and the result are coloured.
  CliRun tty = Shell("script -qec '" + std::string(CORVANIX_BUILD_DIR) + "/bin/corvanix boot' /dev/null");
  EXPECT_TRUE(Has(tty.out, "\033[32mEFI_SUCCESS\033[0m")) << tty.out.substr(0, 400);
  EXPECT_TRUE(Has(tty.out, "\033[1m\033[32mResult: ready to boot")) << tty.out.substr(0, 400);
}

TEST(CliHelp, EveryOptionHasAWorkedExample) {
  CliRun top = Corvanix("--help");
  EXPECT_EQ(top.exit, 0);
  EXPECT_TRUE(Has(top.out, "Start here:")) << top.out;
  EXPECT_TRUE(Has(top.out, "corvanix dump TOKEN_MAP_PROTOCOL --decode")) << top.out;
  // Each option a subcommand lists appears again in its examples, used.
  const std::map<std::string, std::vector<std::string>> options = {
      {"boot",
       {"--mode", "--board", "--set", "--nvram", "--reset-nvram", "--trace", "--fv", "--engine",
        "--ready-to-boot", "--smi", "--quiet", "--verbose", "--timeline", "--repeat"}},
      {"dump", {"--decode", "--path", "--length", "--phase"}},
      {"call", {"--phase", "--nvram", "--trace"}},
      {"fv", {"--list", "--report"}},
      {"ovmf", {"--json", "--timeout", "--firmware", "--keep"}},
      {"bench", {"--json", "--runs"}},
  };
  for (const auto& [sub, names] : options) {
    CliRun help = Corvanix(sub + " --help");
    EXPECT_EQ(help.exit, 0) << sub;
    const size_t examples = help.out.find("Examples:");
    ASSERT_NE(examples, std::string::npos) << sub << ": " << help.out;
    const std::string shown = help.out.substr(examples);
    for (const std::string& o : names) {
      EXPECT_TRUE(Has(help.out.substr(0, examples), o)) << sub << " does not list " << o;
      EXPECT_TRUE(Has(shown, "corvanix " + sub + " ") && Has(shown, o + " "))
          << sub << ": no example of " << o;
    }
  }
}

TEST(CliHelp, SettingsKeyExplainsOneKey) {
  CliRun r = Corvanix("settings ec.regs.13");
  ASSERT_EQ(r.exit, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "ec.regs.13   (one of ec.regs.N)\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "  sets      initial value of EC register N\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "  read by   ")) << r.out;
  EXPECT_TRUE(Has(r.out, "  default   0x00\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "  example   corvanix boot --set ec.regs.13=0x04")) << r.out;
  // The example is one that works.
  EXPECT_EQ(Corvanix("boot --quiet --set ec.regs.13=0x04").out,
            "Result: powered off (S5) in PowerEventPei\n");
  CliRun outside = Corvanix("settings outside.token_store");
  ASSERT_EQ(outside.exit, 0) << outside.out;
  EXPECT_TRUE(Has(outside.out, "  example   corvanix boot --set outside.token_store=absent")) << outside.out;
}

TEST(CliHelp, AMisspeltNameIsRefusedWithTheNearestKnownOne) {
  struct Case {
    const char* args;
    const char* suggestion;
  };
  const Case cases[] = {
      {"settings ec.reg.13", "did you mean `ec.regs.13`?"},
      {"boot --set ec.reg.13=0x04", "did you mean `ec.regs.13`?"},
      {"boot --set chipset.pm1_stz=1", "did you mean `chipset.pm1_sts`?"},
      {"boot --timline t.json", "did you mean `--timeline`?"},
      {"dump TOKEN_MAP_PROTOCOL --decod", "did you mean `--decode`?"},
      {"bot", "did you mean `corvanix boot`?"},
  };
  for (const Case& c : cases) {
    CliRun r = Corvanix(c.args);
    EXPECT_EQ(r.exit, 2) << c.args << ": " << r.out;
    EXPECT_TRUE(Has(r.out, c.suggestion)) << c.args << ": " << r.out;
  }
  // Nothing near: no guess.
  CliRun far = Corvanix("settings completely.different");
  EXPECT_EQ(far.exit, 2);
  EXPECT_FALSE(Has(far.out, "did you mean")) << far.out;
}

class CliTimeline : public ::testing::Test {
 protected:
  nlohmann::json Boot(const std::string& args) {
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("corvanix-timeline-" + std::to_string(::getpid()) + "-" +
                               std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                               "-" + std::to_string(n_++) + ".json"))
                                 .string();
    CliRun r = Corvanix("boot --quiet --timeline " + path + " " + args);
    EXPECT_EQ(r.exit, 0) << args << ": " << r.out;
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    std::filesystem::remove(path);
    return nlohmann::json::parse(s.str())["traceEvents"];
  }
  int n_ = 0;
};

struct Slice {
  std::string name;
  int tid;
  double begin, end;
};

// The spans of a timeline (B/E pairs, matched per track), in order of their beginning.
std::vector<Slice> Slices(const nlohmann::json& events, const std::string& category) {
  std::vector<Slice> out;
  std::map<int, std::vector<size_t>> open;
  for (const auto& e : events) {
    if (e.value("cat", "") != category) continue;
    if (e["ph"] == "B") {
      open[e["tid"]].push_back(out.size());
      out.push_back({e["name"], e["tid"], e["ts"], -1});
    } else if (e["ph"] == "E") {
      auto& stack = open[e["tid"]];
      EXPECT_FALSE(stack.empty()) << "ended before it began: " << e.dump();
      if (stack.empty()) continue;
      EXPECT_EQ(out[stack.back()].name, e["name"]) << "spans of one track nest";
      out[stack.back()].end = e["ts"];
      stack.pop_back();
    }
  }
  for (const auto& [tid, stack] : open) EXPECT_TRUE(stack.empty()) << "open span on track " << tid;
  return out;
}

TEST_F(CliTimeline, NotificationsAndSmisHaveSpansOnTheirPhasesTrack) {
  const nlohmann::json t = Boot("--set outside.platform_policy=late --smi y2k --ready-to-boot 2");
  std::map<int, std::string> tracks;
  for (const auto& e : t) {
    if (e["ph"] == "M" && e["name"] == "thread_name") tracks[e["tid"]] = e["args"]["name"];
  }
  EXPECT_EQ(tracks, (std::map<int, std::string>{{1, "PEI"}, {2, "DXE"}, {3, "SMM"}}));

  std::map<std::pair<std::string, int>, int> count;
  std::vector<Slice> readyToBoot;
  for (const Slice& s : Slices(t, "notification")) {
    ++count[{s.name, s.tid}];
    if (s.name == "ready-to-boot notification") readyToBoot.push_back(s);
  }
  EXPECT_EQ((count[{"callback of PolicyUpdatePei (PLATFORM_POLICY_PPI)", 1}]), 1);
  EXPECT_EQ(readyToBoot.size(), 4u) << "two drivers, signalled twice";
  const std::vector<Slice> smis = Slices(t, "smi");
  ASSERT_EQ(smis.size(), 1u);
  EXPECT_EQ(smis[0].name, "SMI ICHn source 6 -> Y2kSmiSmm");
  EXPECT_EQ(smis[0].tid, 3);

  // Each ready-to-boot EC write lies inside a ready-to-boot span.
  size_t writes = 0;
  for (const auto& e : t) {
    if (e["ph"] != "i" || e["cat"] != "ec" || e["tid"] != 2) continue;
    ++writes;
    bool inside = false;
    for (const Slice& s : readyToBoot) inside = inside || (s.begin <= e["ts"] && e["ts"] <= s.end);
    EXPECT_TRUE(inside) << e.dump();
  }
  EXPECT_EQ(writes, 18u);
  bool raised = false;
  for (const auto& e : t) raised = raised || (e["ph"] == "i" && e["name"] == "SMI raise ICHn source 6");
  EXPECT_TRUE(raised);
}

TEST_F(CliTimeline, ResumeTriggerCallbackAndPowerTransition) {
  const nlohmann::json s3 = Boot("--mode s3");
  std::vector<std::string> names;
  for (const Slice& s : Slices(s3, "notification")) {
    if (s.tid == 1) names.push_back(s.name);
  }
  EXPECT_EQ(names, std::vector<std::string>{"callback of S3PatternPei (RESUME_TRIGGER_PPI)"});

  const nlohmann::json power = Boot("--set ec.regs.13=0x04");
  size_t marks = 0;
  for (const auto& e : power) {
    if (e["ph"] == "i" && e["cat"] == "power") {
      ++marks;
      EXPECT_EQ(e["name"], "power S5");
      EXPECT_EQ(e["tid"], 1);
      // SLP_EN is written by LAN_WAKE_PPI's code, which PowerEventPei called.
      EXPECT_EQ(e["args"]["module"], "LanWakePei");
    }
  }
  EXPECT_EQ(marks, 1u);
}

}  // namespace
