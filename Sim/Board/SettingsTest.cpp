#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "Board/Corvanix4500.h"
#include "Board/Settings.h"

namespace corvanix {
namespace {

namespace fs = std::filesystem;

// A board file in a fresh temporary directory, removed with the fixture.
class BoardFile {
 public:
  explicit BoardFile(const std::string& text) {
    dir_ = fs::temp_directory_path() /
           ("corvanix-settings-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_);
    path_ = (dir_ / "board.json").string();
    std::ofstream(path_) << text;
  }
  ~BoardFile() { fs::remove_all(dir_); }
  const std::string& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
  std::string path_;
};

TEST(SettingsDefaults, PowerOnValues) {
  Settings s;
  struct Case {
    const char* key;
    uint64_t value;
  };
  const Case cases[] = {
      {"platform.pm_base", 0x400},
      {"platform.gpio_base", 0x500},
      {"platform.rcba_base", 0xFED1C000u},
      {"chipset.pm1_sts", 0},
      {"chipset.pm1_cnt", 0},
      {"chipset.lpc_a4", 0},
      {"lan.pmcs", 0},
      {"lan.wuc", 0x1},
      {"lan.fwsm", 0},
      {"lan.ral0", 0x56341200u},
      {"lan.rah0", 0x8000BC9Au},
      {"lan.phy_ctrl", 0},
      {"rtc.reg_b", 0x02},
      {"rtc.reg_d", 0x00},
      {"straps", 0},
      {"cost.io_ns", 1000},
      {"watchdog.accesses", 1000000},
      {"watchdog.time_us", 10000000},
      {"ec.regs.3", 0},
      {"ec.regs.0xFFFF", 0},
      {"ports.0x53a", 0},
      {"lan.phy.800.17", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(s.Uint(c.key), c.value) << c.key;

  EXPECT_EQ(s.Text("lan.semaphore"), "grant");
  EXPECT_EQ(s.Text("lan.mdic"), "ready");
  EXPECT_EQ(s.Text("ec.status"), "model");
  for (const char* name :
       {"token_store", "platform_info", "platform_policy", "resume_trigger", "ec_register_protocol",
        "token_registry", "status_code", "smm_base", "ichn_dispatch"})
    EXPECT_EQ(s.Text(std::string("outside.") + name), "present") << name;
}

TEST(SettingsDefaults, FactoryTokens) {
  Settings s;
  EXPECT_EQ(s.Bytes("tokens.platform.1042"), std::vector<uint8_t>{0x02});
  EXPECT_EQ(s.Bytes("tokens.platform.1144"), std::vector<uint8_t>{0x00});
  EXPECT_EQ(s.Bytes("tokens.platform.1631"), std::vector<uint8_t>{0x00});
  EXPECT_EQ(s.Bytes("tokens.platform.1113"), std::nullopt);
  EXPECT_EQ(s.Bytes("tokens.mfg.1280"), std::nullopt);
  EXPECT_EQ(s.Bytes("tokens.mfg.1281"), std::nullopt);
  EXPECT_EQ(s.Bytes("tokens.platform.77"), std::nullopt);  // any other token: no value
}

TEST(SettingsValues, AcceptedAndRefused) {
  struct Case {
    const char* key;
    const char* value;
    const char* canonical;  // nullptr: refused
    const char* error;      // the whole message when refused
  };
  const Case cases[] = {
      {"chipset.pm1_cnt", "0x1FFFFFFFF", nullptr,
       "setting 'chipset.pm1_cnt': value '0x1FFFFFFFF' does not fit in 32 bits"},
      {"chipset.pm1_cnt", "99999999999999999999", nullptr,
       "setting 'chipset.pm1_cnt': value '99999999999999999999' does not fit in 32 bits"},
      {"chipset.pm1_cnt", "0xffffffff", "0xFFFFFFFF", nullptr},
      {"chipset.pm1_sts", "0x10000", nullptr,
       "setting 'chipset.pm1_sts': value '0x10000' does not fit in 16 bits"},
      {"rtc.reg_b", "256", nullptr, "setting 'rtc.reg_b': value '256' does not fit in 8 bits"},
      {"rtc.reg_b", "32", "0x20", nullptr},
      // A chipset I/O block ends at port 0xFFFF at the latest (PM: 0x40 ports, GPIO: 0x50).
      {"platform.pm_base", "0xFFC0", "0xFFC0", nullptr},
      {"platform.pm_base", "0xFFC1", nullptr,
       "setting 'platform.pm_base': value '0xFFC1' puts the last of the block's 64 ports past port 0xFFFF "
       "(the "
       "highest base is 0xFFC0)"},
      {"platform.gpio_base", "0xFFB0", "0xFFB0", nullptr},
      {"platform.gpio_base", "0xFFFF", nullptr,
       "setting 'platform.gpio_base': value '0xFFFF' puts the last of the block's 80 ports past port 0xFFFF "
       "(the "
       "highest base is 0xFFB0)"},
      {"straps", "7", "7", nullptr},
      {"straps", "8", nullptr, "setting 'straps': value '8' is out of range (0 to 7)"},
      {"cost.io_ns", "0x10", "16", nullptr},
      {"lan.wuc", "", nullptr, "setting 'lan.wuc': value '' is not a number (expected decimal or 0x hex)"},
      {"lan.wuc", "0x", nullptr,
       "setting 'lan.wuc': value '0x' is not a number (expected decimal or 0x hex)"},
      {"lan.wuc", "-1", nullptr,
       "setting 'lan.wuc': value '-1' is not a number (expected decimal or 0x hex)"},
      {"lan.wuc", "1 ", nullptr,
       "setting 'lan.wuc': value '1 ' is not a number (expected decimal or 0x hex)"},
      {"lan.semaphore", "never", "never", nullptr},
      {"lan.semaphore", "maybe", nullptr,
       "setting 'lan.semaphore': value 'maybe' is not one of: grant, never"},
      {"lan.mdic", "after:5", "after:5", nullptr},
      {"lan.mdic", "after:0x10", "after:16", nullptr},
      {"lan.mdic", "after", nullptr,
       "setting 'lan.mdic': value 'after' is not one of: ready, never, after:K, never_after:N"},
      {"lan.mdic", "ready:1", nullptr,
       "setting 'lan.mdic': value 'ready:1' is not one of: ready, never, after:K, never_after:N"},
      {"lan.mdic", "after:x", nullptr,
       "setting 'lan.mdic': value 'after:x' has an argument that is not a number (expected "
       "decimal or 0x hex)"},
      // A failing component answers an error of its phase: 32-bit in PEI, 64-bit in DXE.
      {"outside.token_store", "fail:0x8000000e", "fail:0x8000000E", nullptr},
      {"outside.token_store", "fail:2147483662", "fail:0x8000000E", nullptr},
      {"outside.token_store", "fail:0x7", nullptr,
       "setting 'outside.token_store': value 'fail:0x7' is not an error status (the error bit 0x80000000 is "
       "clear)"},
      {"outside.token_store", "fail:0x100000000", nullptr,
       "setting 'outside.token_store': value 'fail:0x100000000' has an argument that is out of range (0 to "
       "0xFFFFFFFF)"},
      {"outside.smm_base", "fail:0x8000000000000007", "fail:0x8000000000000007", nullptr},
      {"outside.smm_base", "fail:0x80000007", nullptr,
       "setting 'outside.smm_base': value 'fail:0x80000007' is not an error status (the error bit "
       "0x8000000000000000 is clear)"},
      {"outside.token_store", "late", "late", nullptr},
      {"outside.token_store", "late:0x10", "late:16", nullptr},
      {"outside.token_store", "early:1", nullptr,
       "setting 'outside.token_store': value 'early:1' is not one of: present, absent, late, late:N, "
       "fail:0xSTATUS"},
      {"dispatch.order", "reverse", "reverse", nullptr},
      {"dispatch.order", "shuffle:0x10", "shuffle:16", nullptr},
      {"dispatch.order", "shuffle", nullptr,
       "setting 'dispatch.order': value 'shuffle' is not one of: volume, reverse, shuffle:SEED"},
      {"ec.status", "stuck:0x5", "stuck:0x05", nullptr},
      {"ec.status", "stuck:0x100", nullptr,
       "setting 'ec.status': value 'stuck:0x100' has an argument that is out of range (0 to 0xFF)"},
      {"pei.fail.InstallPpi", "0x80000009", "0x80000009", nullptr},
      {"pei.fail.InstallPpi", "0x8000000e@2", "0x8000000E@2", nullptr},
      {"pei.fail.LocatePpi", "2147483662@0x3", "0x8000000E@3", nullptr},
      {"pei.fail.InstallPpi", "0x8000000000000009", nullptr,
       "setting 'pei.fail.InstallPpi': value '0x8000000000000009' is not 'none', 0xSTATUS or 0xSTATUS@N (a "
       "32-bit status)"},
      {"pei.fail.InstallPpi", "0x9", nullptr,
       "setting 'pei.fail.InstallPpi': value '0x9' is not an error status (the error bit 0x80000000 is "
       "clear)"},
      {"pei.fail.InstallPpi", "0x80000009@0", nullptr,
       "setting 'pei.fail.InstallPpi': value '0x80000009@0' has a call number that is not from 1 to "
       "2147483647"},
      {"pei.fail.InstallPpi", "0x80000009@", nullptr,
       "setting 'pei.fail.InstallPpi': value '0x80000009@' has a call number that is not from 1 to "
       "2147483647"},
      {"dxe.fail.AllocatePool", "0x8000000000000009", "0x8000000000000009", nullptr},
      {"dxe.fail.AllocatePool", "none", "none", nullptr},
      {"dxe.fail.InstallProtocolInterface", "0x80000009@2", nullptr,
       "setting 'dxe.fail.InstallProtocolInterface': value '0x80000009@2' is not an error status (the "
       "error bit 0x8000000000000000 is clear)"},
      {"tokens.mfg.1280", "41000080ABCDEF", "41000080abcdef", nullptr},
      {"tokens.platform.1042", "absent", "absent", nullptr},
      {"tokens.mfg.1280", "0", nullptr,
       "setting 'tokens.mfg.1280': value '0' is not hex bytes in store order (an even number of "
       "hex digits, e.g. '07') or 'absent'"},
      {"tokens.mfg.1280", "0x07", nullptr,
       "setting 'tokens.mfg.1280': value '0x07' is not hex bytes in store order (an even number "
       "of hex digits, e.g. '07') or 'absent'"},
  };
  for (const Case& c : cases) {
    Settings s;
    const std::string before = s.Text(c.key);
    auto r = s.Set(c.key, c.value);
    if (c.canonical) {
      ASSERT_TRUE(r.ok()) << c.key << "=" << c.value << ": " << r.error();
      EXPECT_EQ(s.Text(c.key), c.canonical) << c.key << "=" << c.value;
    } else {
      ASSERT_FALSE(r.ok()) << c.key << "=" << c.value << " was accepted";
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(s.Text(c.key), before) << "a refused value changed " << c.key;
    }
  }
}

TEST(SettingsKeys, UnknownKeysAreNamed) {
  struct Case {
    const char* key;
    const char* error;
  };
  const Case cases[] = {
      {"chipset.pm1_stz", "unknown setting 'chipset.pm1_stz': nothing on this board reads it"},
      {"ec.regs", "unknown setting 'ec.regs': nothing on this board reads it"},
      {"ec.regs.70000", "unknown setting 'ec.regs.70000' (ec.regs.N takes N from 0 to 65535)"},
      {"ec.regs.x1", "unknown setting 'ec.regs.x1' (ec.regs.N takes N from 0 to 65535)"},
      {"lan.phy.0.32",
       "unknown setting 'lan.phy.0.32' (lan.phy.PAGE.REG takes PAGE from 0 to 65535, REG from 0 "
       "to 31)"},
      {"ports.0x10000", "unknown setting 'ports.0x10000' (ports.0xNNN takes 0xNNN from 0 to 0xffff)"},
      {"boot.mode", "unknown setting 'boot.mode': nothing on this board reads it"},
      {"outside.smm_basis", "unknown setting 'outside.smm_basis': nothing on this board reads it"},
      {"pei.fail.InstallProtocolInterface",
       "unknown setting 'pei.fail.InstallProtocolInterface': nothing on this board reads it (pei.fail.* "
       "takes one of: InstallPpi, LocatePpi, "
       "NotifyPpi, GetBootMode, SetBootMode, AllocatePool, ReportStatusCode, PciCfgRead)"},
      {"dxe.fail.CopyMem",
       "unknown setting 'dxe.fail.CopyMem': nothing on this board reads it (dxe.fail.* takes one of: "
       "AllocatePool, FreePool, CreateEvent, "
       "CreateEventEx, SignalEvent, CloseEvent, InstallProtocolInterface, UninstallProtocolInterface, "
       "HandleProtocol, RegisterProtocolNotify, LocateHandle, LocateHandleBuffer, LocateProtocol, Stall)"},
  };
  for (const Case& c : cases) {
    Settings s;
    auto r = s.Set(c.key, "0");
    ASSERT_FALSE(r.ok()) << c.key;
    EXPECT_EQ(r.error(), c.error);
  }
}

// A token whose size is known takes a value of exactly that size: a one-byte value for a
// four-byte token would be read as a short value, or not at all, and the fault would not be
// the one the user meant to inject.
TEST(SettingsKeys, TokenValuesMustHaveTheTokensSize) {
  struct Case {
    const char* assignment;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"tokens.mfg.1281=01", "setting 'tokens.mfg.1281': value '01' is 1 byte, but token 1281 is 4 bytes"},
      {"tokens.mfg.1281=41000080", nullptr},
      {"tokens.mfg.1280=0011223344556677",
       "setting 'tokens.mfg.1280': value '0011223344556677' is 8 bytes, but token 1280 is 7 bytes"},
      {"tokens.mfg.1280=00112233445566", nullptr},
      {"tokens.platform.1144=0700",
       "setting 'tokens.platform.1144': value '0700' is 2 bytes, but token 1144 is 1 byte"},
      {"tokens.platform.0x478=0001",
       "setting 'tokens.platform.0x478': value '0001' is 2 bytes, but token 1144 is 1 byte"},
      {"tokens.platform.1113=0101",
       "setting 'tokens.platform.1113': value '0101' is 2 bytes, but token 1113 is 1 byte"},
      {"tokens.platform.1174=aa",
       "setting 'tokens.platform.1174': value 'aa' is 1 byte, but token 1174 is 32 bytes"},
      {"tokens.mfg.1281=absent", nullptr},     // no value fits every size
      {"tokens.platform.77=0a0b0c", nullptr},  // a token of unknown size takes any length
      {"tokens.mfg.9=01", nullptr},
  };
  for (const Case& c : cases) {
    auto s = Settings::Layered(std::nullopt, {c.assignment});
    if (c.error == nullptr) {
      EXPECT_TRUE(s.ok()) << c.assignment << ": " << s.error();
    } else {
      ASSERT_FALSE(s.ok()) << c.assignment << " was accepted";
      EXPECT_EQ(s.error(), c.error);
    }
  }
  // The board file is held to the same sizes.
  BoardFile file(R"({"tokens": {"mfg": {"1281": "01"}}})");
  Settings s;
  auto r = s.LoadBoardFile(file.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "board file '" + file.path() +
                           "': setting 'tokens.mfg.1281': value '01' is 1 byte, but token 1281 is 4 bytes");
}

TEST(SettingsKeys, NumberedKeysHaveOneSpelling) {
  Settings s;
  ASSERT_TRUE(s.Set("ec.regs.0x1E", "5").ok());
  ASSERT_TRUE(s.Set("ec.regs.30", "6").ok());  // the same register: replaces the value
  ASSERT_TRUE(s.Set("ports.0x53A", "0x11").ok());
  ASSERT_TRUE(s.Set("ports.1338", "0x22").ok());           // 1338 = 0x53a
  ASSERT_TRUE(s.Set("tokens.platform.0x412", "07").ok());  // 0x412 = 1042, the factory key

  EXPECT_EQ(s.Uint("ec.regs.30"), 6u);
  auto regs = s.ExplicitUnder("ec.regs");
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].key, "ec.regs.30");
  EXPECT_EQ(regs[0].indices, std::vector<uint64_t>{30});

  auto ports = s.ExplicitUnder("ports");
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].key, "ports.0x53a");
  EXPECT_EQ(ports[0].indices, std::vector<uint64_t>{0x53a});
  EXPECT_EQ(s.Uint(ports[0].key), 0x22u);

  EXPECT_EQ(s.Bytes("tokens.platform.1042"), std::vector<uint8_t>{0x07});
  EXPECT_TRUE(s.IsExplicit("tokens.platform.1042"));
}

TEST(SettingsKeys, EnumerationIsNumericAndKeepsDefaultsApart) {
  Settings s;
  ASSERT_TRUE(s.Set("lan.phy.800.17", "0x10").ok());
  ASSERT_TRUE(s.Set("lan.phy.2.3", "1").ok());
  ASSERT_TRUE(s.Set("lan.phy.800.2", "2").ok());
  ASSERT_TRUE(s.Set("tokens.platform.5", "aa").ok());
  ASSERT_TRUE(s.Set("tokens.platform.1113", "01").ok());

  auto phy = s.ExplicitUnder("lan.phy");
  ASSERT_EQ(phy.size(), 3u);
  EXPECT_EQ(phy[0].indices, (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(phy[1].indices, (std::vector<uint64_t>{800, 2}));
  EXPECT_EQ(phy[2].indices, (std::vector<uint64_t>{800, 17}));
  EXPECT_EQ(phy[2].value, "0x0010");

  auto explicitTokens = s.ExplicitUnder("tokens.platform.");  // a trailing dot is accepted
  ASSERT_EQ(explicitTokens.size(), 2u);
  EXPECT_EQ(explicitTokens[0].key, "tokens.platform.5");
  EXPECT_EQ(explicitTokens[1].key, "tokens.platform.1113");

  struct Row {
    std::string key, value;
    bool isExplicit;
  };
  std::vector<Row> rows;
  for (const auto& v : s.ValuesUnder("tokens.platform")) rows.push_back({v.key, v.value, v.isExplicit});
  ASSERT_EQ(rows.size(), 5u);
  const Row expected[] = {{"tokens.platform.5", "aa", true},
                          {"tokens.platform.1042", "02", false},
                          {"tokens.platform.1113", "01", true},
                          {"tokens.platform.1144", "00", false},
                          {"tokens.platform.1631", "00", false}};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].key, expected[i].key);
    EXPECT_EQ(rows[i].value, expected[i].value) << rows[i].key;
    EXPECT_EQ(rows[i].isExplicit, expected[i].isExplicit) << rows[i].key;
  }
  // A prefix is a whole number of words: "tokens.plat" matches nothing.
  EXPECT_TRUE(s.ValuesUnder("tokens.plat").empty());
}

TEST(SettingsLayers, FileThenAssignments) {
  BoardFile file(R"({
    "ec": {"regs": {"3": "0x1E", "10": 7}},
    "lan.wuc": 0,
    "tokens": {"platform": {"1113": "01"}},
    "outside": {"token_store": "fail:0x80000003"}
  })");
  auto s = Settings::Layered(file.path(), {"ec.regs.3=0x20", "lan.mdic=after:3"});
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->Uint("ec.regs.3"), 0x20u);  // --set wins over the file
  EXPECT_EQ(s->Uint("ec.regs.10"), 7u);
  EXPECT_EQ(s->Uint("lan.wuc"), 0u);
  EXPECT_EQ(s->Bytes("tokens.platform.1113"), std::vector<uint8_t>{0x01});
  TaggedValue outside = s->Tagged("outside.token_store");
  EXPECT_EQ(outside.word, "fail");
  EXPECT_EQ(outside.arg, std::optional<uint64_t>(0x80000003u));
  TaggedValue mdic = s->Tagged("lan.mdic");
  EXPECT_EQ(mdic.word, "after");
  EXPECT_EQ(mdic.arg, std::optional<uint64_t>(3));
  EXPECT_EQ(s->Tagged("ec.status").arg, std::nullopt);
  // Untouched keys keep their defaults.
  EXPECT_EQ(s->Uint("platform.pm_base"), 0x400u);
  EXPECT_FALSE(s->IsExplicit("platform.pm_base"));
}

TEST(SettingsLayers, BadBoardFilesAreRefusedWhole) {
  struct Case {
    const char* text;
    const char* error;  // after "board file 'PATH': "
  };
  const Case cases[] = {
      {R"({"ec": })",
       "parse error at byte 8: syntax error while parsing value - unexpected '}'; "
       "expected '[', '{', or a literal"},
      {"",
       "parse error at byte 1: syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal"},
      {"[1, 2]", "expected a JSON object of settings, got array"},
      {R"({"lan.wuc": 1, "ec": {"regz": {"3": 1}}})",
       "unknown setting 'ec.regz.3': nothing on this board reads it"},
      {R"({"lan.wuc": 1, "rtc": {"reg_b": "0x100"}})",
       "setting 'rtc.reg_b': value '0x100' does not fit in 8 bits"},
      {R"({"lan.wuc": 1, "rtc.reg_b": -3})",
       "setting 'rtc.reg_b': value '-3' is not a number (expected decimal or 0x hex)"},
      {R"({"lan.wuc": 1, "rtc.reg_b": 1.5})",
       "setting 'rtc.reg_b': value '1.5' is not a number (expected decimal or 0x hex)"},
      {R"({"lan.wuc": 1, "straps": true})", "setting 'straps': value true is not a string or number"},
      {R"({"lan.wuc": 1, "ports": {"0x80": [1]}})",
       "setting 'ports.0x80': value an array is not a string or number"},
  };
  for (const Case& c : cases) {
    BoardFile file(c.text);
    Settings s;
    auto r = s.LoadBoardFile(file.path());
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), "board file '" + file.path() + "': " + c.error);
    // The good key before the bad one was not applied either.
    EXPECT_EQ(s.Uint("lan.wuc"), 1u) << c.text;
    EXPECT_FALSE(s.IsExplicit("lan.wuc")) << c.text;
  }
}

TEST(SettingsLayers, UnreadableFileAndBadAssignment) {
  auto missing = Settings::Layered(std::string("/nonexistent/board.json"), {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "board file '/nonexistent/board.json': cannot be read: No such file or directory");

  auto noEquals = Settings::Layered(std::nullopt, {"lan.wuc"});
  ASSERT_FALSE(noEquals.ok());
  EXPECT_EQ(noEquals.error(), "--set 'lan.wuc': expected KEY=VALUE");

  auto emptyKey = Settings::Layered(std::nullopt, {"=1"});
  ASSERT_FALSE(emptyKey.ok());
  EXPECT_EQ(emptyKey.error(), "--set '=1': expected KEY=VALUE");

  auto badValue = Settings::Layered(std::nullopt, {"chipset.pm1_cnt=0x1FFFFFFFF"});
  ASSERT_FALSE(badValue.ok());
  EXPECT_EQ(badValue.error(), "setting 'chipset.pm1_cnt': value '0x1FFFFFFFF' does not fit in 32 bits");
}

TEST(SettingsJson, RoundTripsExplicitValues) {
  Settings s;
  for (const char* a : {"ec.regs.0x10=0x1E", "ports.0xC18=3", "tokens.mfg.1280=00112233445566",
                        "lan.mdic=never", "cost.io_ns=250", "tokens.platform.1042=absent"})
    ASSERT_TRUE(s.ApplyAssignment(a).ok()) << a;

  nlohmann::json flat = s.ToJson();
  EXPECT_EQ(flat, (nlohmann::json{{"ec.regs.16", "0x1E"},
                                  {"ports.0xc18", "0x03"},
                                  {"tokens.mfg.1280", "00112233445566"},
                                  {"lan.mdic", "never"},
                                  {"cost.io_ns", "250"},
                                  {"tokens.platform.1042", "absent"}}));

  auto back = Settings::FromJson(flat);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->ToJson(), flat);
  EXPECT_EQ(back->Uint("ec.regs.16"), 0x1Eu);
  EXPECT_EQ(back->Bytes("tokens.platform.1042"), std::nullopt);

  // The same object is a board file.
  BoardFile file(flat.dump());
  Settings fromFile;
  ASSERT_TRUE(fromFile.LoadBoardFile(file.path()).ok());
  EXPECT_EQ(fromFile.ToJson(), flat);

  auto bad = Settings::FromJson(nlohmann::json{{"lan.wuc", "zz"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(),
            "settings JSON: setting 'lan.wuc': value 'zz' is not a number (expected decimal or 0x hex)");
}

TEST(SettingsSchemaTest, ListShowsEveryKeyAndPattern) {
  Settings s;
  std::map<std::string, SettingInfo> byKey;
  for (const SettingInfo& info : s.List()) {
    EXPECT_FALSE(info.help.empty()) << info.key;
    EXPECT_FALSE(info.readers.empty()) << info.key << " is listed but nothing reads it";
    byKey[info.key] = info;
  }
  for (const char* key : {"ec.regs.N",
                          "tokens.platform.N",
                          "tokens.mfg.N",
                          "platform.pm_base",
                          "platform.gpio_base",
                          "platform.rcba_base",
                          "chipset.pm1_sts",
                          "chipset.pm1_en",
                          "chipset.pm1_cnt",
                          "chipset.gpe0_sts",
                          "chipset.gpe0_en",
                          "chipset.gpio_lvl1",
                          "chipset.gpio_lvl3",
                          "chipset.rcba_3414",
                          "chipset.lpc_4c",
                          "chipset.lpc_a4",
                          "lan.pmcs",
                          "lan.wuc",
                          "lan.fwsm",
                          "lan.ral0",
                          "lan.rah0",
                          "lan.phy_ctrl",
                          "lan.semaphore",
                          "lan.mdic",
                          "lan.window",
                          "lan.phy.PAGE.REG",
                          "rtc.reg_b",
                          "rtc.reg_d",
                          "ports.0xNNN",
                          "straps",
                          "outside.token_store",
                          "outside.ichn_dispatch",
                          "ec.status",
                          "cost.io_ns",
                          "watchdog.accesses",
                          "watchdog.time_us"})
    EXPECT_TRUE(byKey.count(key)) << key << " is not listed";

  EXPECT_TRUE(byKey["ec.regs.N"].isPattern);
  EXPECT_EQ(byKey["ec.regs.N"].defaultValue, "0x00");
  EXPECT_EQ(byKey["ec.regs.N"].kind, "byte");
  EXPECT_FALSE(byKey["platform.rcba_base"].isPattern);
  EXPECT_EQ(byKey["platform.rcba_base"].defaultValue, "0xFED1C000");
  EXPECT_EQ(byKey["lan.mdic"].kind, "ready|never|after:K|never_after:N");
  EXPECT_EQ(byKey["outside.smm_base"].kind, "present|absent|late|late:N|fail:0xSTATUS");
  EXPECT_EQ(byKey["dispatch.order"].kind, "volume|reverse|shuffle:SEED");
  EXPECT_EQ(byKey["dispatch.order"].defaultValue, "volume");
  EXPECT_EQ(byKey["ec.status"].kind, "model|stuck:0xNN");
  EXPECT_EQ(byKey["straps"].kind, "0..7");
  EXPECT_EQ(byKey["tokens.mfg.1281"].kind, "hex bytes or absent");
  EXPECT_EQ(byKey["tokens.mfg.1281"].defaultValue, "absent");
  EXPECT_FALSE(byKey.count("boot.mode"));
  EXPECT_EQ(byKey["lan.mdic"].readers, std::vector<std::string>{"LanController"});
  // Every setting a board device's registers name is live, read by that device.
  for (const DeviceType* type : Corvanix4500Devices()) {
    for (const BlockDecl& block : type->blocks) {
      for (const RegisterDecl& reg : block.registers) {
        if (reg.key == nullptr) continue;
        const std::vector<std::string>& readers = byKey[reg.key].readers;
        EXPECT_NE(std::find(readers.begin(), readers.end(), type->name), readers.end())
            << reg.key << " is not read by " << type->name;
      }
    }
  }
  EXPECT_EQ(byKey["platform.pm_base"].readers,
            (std::vector<std::string>{"outside component platform_info", "Chipset"}));
}

TEST(SettingsSchemaTest, DeviceCodeCanAddKeys) {
  SettingsSchema schema;
  ASSERT_TRUE(schema.AddKey("dev.mode", SettingType::Enum({"on", "off"}, "off", "a mode"), "Dev").ok());
  ASSERT_TRUE(schema
                  .AddPattern("dev.bank.B.reg.R", {{"B", 3}, {"R", 0xFF, true}},
                              SettingType::U32(0x10, "a banked register"), "Dev")
                  .ok());

  // A second reader of the same key and kind is added to its readers; another kind is refused.
  ASSERT_TRUE(schema.AddKey("dev.mode", SettingType::Enum({"on", "off"}, "off", "the mode"), "Other").ok());
  ASSERT_TRUE(schema
                  .AddPattern("dev.bank.B.reg.R", {{"B", 3}, {"R", 0xFF, true}},
                              SettingType::U32(0x10, "a banked register"), "Other")
                  .ok());
  auto twice = schema.AddKey("dev.mode", SettingType::Byte(0, "again"), "Third");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), "setting 'dev.mode' is registered twice, by Dev and Third, with different values");
  auto otherDefault = schema.AddKey("dev.mode", SettingType::Enum({"on", "off"}, "on", "a mode"), "Third");
  EXPECT_FALSE(otherDefault.ok());
  auto otherRange = schema.AddPattern("dev.bank.B.reg.R", {{"B", 4}, {"R", 0xFF, true}},
                                      SettingType::U32(0x10, "a banked register"), "Third");
  EXPECT_FALSE(otherRange.ok());
  EXPECT_FALSE(schema.AddKey("dev.nobody", SettingType::Byte(0, "read by no one"), "").ok());
  for (const SettingInfo& info : schema.List())
    EXPECT_EQ(info.readers, (std::vector<std::string>{"Dev", "Other"})) << info.key;

  auto badDefault = schema.AddKey("dev.small", SettingType::Byte(0x100, "too big"), "Dev");
  ASSERT_FALSE(badDefault.ok());
  EXPECT_EQ(badDefault.error(), "setting 'dev.small': default '256' does not fit in 8 bits");
  auto unusedPlaceholder =
      schema.AddPattern("dev.x.N", {{"N", 9}, {"M", 9}}, SettingType::Byte(0, "x"), "Dev");
  ASSERT_FALSE(unusedPlaceholder.ok());

  Settings s(schema);
  ASSERT_TRUE(s.Set("dev.bank.2.reg.16", "0xABC").ok());
  EXPECT_EQ(s.Uint("dev.bank.2.reg.0x10"), 0xABCu);
  EXPECT_EQ(s.Uint("dev.bank.3.reg.0xff"), 0x10u);  // the pattern's default
  auto regs = s.ExplicitUnder("dev.bank");
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].key, "dev.bank.2.reg.0x10");
  EXPECT_FALSE(s.Set("dev.bank.4.reg.0", "1").ok());
  EXPECT_FALSE(s.Set("lan.wuc", "1").ok());  // the board's keys are not in this schema

  // The process-wide schema takes additions too.
  ASSERT_TRUE(Settings::Schema()
                  .AddKey("settingstest.extra", SettingType::Count(42, "added by a test"), "SettingsTest")
                  .ok());
  Settings board;
  EXPECT_EQ(board.Uint("settingstest.extra"), 42u);
  EXPECT_EQ(board.Uint("lan.wuc"), 1u);
}

TEST(SettingsDeathTest, MisuseByCallingCodeAborts) {
  Settings s;
  EXPECT_DEATH((void)s.Uint("lan.wux"), "unknown setting 'lan.wux'");
  EXPECT_DEATH((void)s.Uint("lan.semaphore"), "not an integer");
  EXPECT_DEATH((void)s.Bytes("lan.wuc"), "not hex bytes");
  EXPECT_DEATH((void)s.Tagged("lan.wuc"), "not a choice");
}

}  // namespace
}  // namespace corvanix
