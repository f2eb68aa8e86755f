// The LAN-wake and power-off paths as the ordered list of hardware accesses a firmware engineer
// reviews against the board's description: every port, memory and PCI configuration access with
// its width and value, every stall, every token read and interface lookup, compared as a whole.
// Each expected list is written out step by step from the sequence the board requires, with the
// values the board inputs of the case give; nothing is taken from the module's own constants.
#include <Ppi/LanWake.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Engine/EcMailboxTestSupport.h"

namespace corvanix {
namespace {

using ectest::SameSequence;
using ectest::ToGuid;
using Sets = std::vector<std::string>;

// One access or service call, as a reviewer reads it: "io out 0x0400 w4 0x40004000".
struct Tx {
  std::string text;
  bool operator==(const Tx&) const = default;
};
std::string Describe(const Tx& t) { return t.text; }

std::string HexW(uint64_t v, unsigned digits) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%0*llX", static_cast<int>(digits), static_cast<unsigned long long>(v));
  return buf;
}

// GUIDs of the interfaces looked up on these paths.
constexpr const char* kPlatformInfo = "22074E71-BCCC-4517-8757-7995EDFD8032";
constexpr const char* kTokenStore = "24C4C504-FD7E-4918-817F-33929762E543";
constexpr const char* kStall = "1F4C6F90-B06B-48D8-A201-BAE5F1CD7D56";
constexpr const char* kLanWake = "ED883366-CC95-4AE7-AB0D-7AFBCC289856";

std::string InterfaceName(const std::string& guid) {
  if (guid == kPlatformInfo) return "PLATFORM_INFO_PPI";
  if (guid == kTokenStore) return "TOKEN_STORE_PPI";
  if (guid == kStall) return "EFI_PEI_STALL_PPI";
  if (guid == kLanWake) return "LAN_WAKE_PPI";
  return guid;
}

// The expected list, built in the order of the steps.
class Expect {
 public:
  Expect& Locate(const char* name) { return Add(std::string("locate ") + name); }
  Expect& Install(const char* name) { return Add(std::string("install ") + name); }
  Expect& GetToken(unsigned token) { return Add("token get " + std::to_string(token)); }
  Expect& SetToken(unsigned token, const std::string& bytes) {
    return Add("token set " + std::to_string(token) + " " + bytes);
  }
  Expect& In(uint16_t port, unsigned width, uint32_t v) { return Io("in", port, width, v); }
  Expect& Out(uint16_t port, unsigned width, uint32_t v) { return Io("out", port, width, v); }
  Expect& MemRead(uint64_t addr, unsigned width, uint32_t v) { return Mem("read", addr, width, v); }
  Expect& MemWrite(uint64_t addr, unsigned width, uint32_t v) { return Mem("write", addr, width, v); }
  Expect& PciRead(unsigned dev, unsigned reg, unsigned width, uint32_t v) {
    return Pci("read", dev, reg, width, v);
  }
  Expect& PciWrite(unsigned dev, unsigned reg, unsigned width, uint32_t v) {
    return Pci("write", dev, reg, width, v);
  }
  Expect& Stall(uint64_t us) { return Add("stall " + std::to_string(us)); }
  Expect& PowerOff() { return Add("power S5"); }
  const std::vector<Tx>& list() const { return list_; }

 private:
  Expect& Add(std::string text) {
    list_.push_back({std::move(text)});
    return *this;
  }
  Expect& Io(const char* dir, uint16_t port, unsigned width, uint32_t v) {
    return Add(std::string("io ") + dir + " " + HexW(port, 4) + " w" + std::to_string(width) + " " +
               HexW(v, 2 * width));
  }
  Expect& Mem(const char* dir, uint64_t addr, unsigned width, uint32_t v) {
    return Add(std::string("mem ") + dir + " " + HexW(addr, 8) + " w" + std::to_string(width) + " " +
               HexW(v, 2 * width));
  }
  Expect& Pci(const char* dir, unsigned dev, unsigned reg, unsigned width, uint32_t v) {
    return Add(std::string("pci ") + dir + " 0:" + std::to_string(dev) + ".0 " + HexW(reg, 2) + " w" +
               std::to_string(width) + " " + HexW(v, 2 * width));
  }
  std::vector<Tx> list_;
};

// What the run did from event `from` on, in the same words.
std::vector<Tx> Actual(const PeiFixture& f, size_t from) {
  std::vector<nlohmann::ordered_json> events = f.Events();
  std::vector<Tx> out;
  for (size_t i = from; i < events.size(); ++i) {
    const auto& e = events[i];
    const std::string kind = e["kind"];
    auto hex = [&](const char* field, unsigned digits) { return HexW(e[field].get<uint64_t>(), digits); };
    const unsigned w = e.contains("width") ? e["width"].get<unsigned>() : 0;
    std::string text;
    if (kind == "io") {
      text = "io " + e["dir"].get<std::string>() + " " + hex("port", 4) + " w" + std::to_string(w) + " " +
             hex("value", 2 * w);
    } else if (kind == "mmio") {
      text = "mem " + e["dir"].get<std::string>() + " " + hex("addr", 8) + " w" + std::to_string(w) + " " +
             hex("value", 2 * w);
    } else if (kind == "pci") {
      text = "pci " + e["dir"].get<std::string>() + " " + std::to_string(e["bus"].get<unsigned>()) + ":" +
             std::to_string(e["dev"].get<unsigned>()) + "." + std::to_string(e["fn"].get<unsigned>()) + " " +
             hex("reg", 2) + " w" + std::to_string(w) + " " + hex("value", 2 * w);
    } else if (kind == "stall") {
      text = "stall " + std::to_string(e["us"].get<uint64_t>());
    } else if (kind == "token") {
      text = "token " + e["op"].get<std::string>() + " " + std::to_string(e["token"].get<unsigned>());
      if (e["op"] == "set") text += " " + e["bytes"].get<std::string>();
    } else if (kind == "ppi") {
      text = e["op"].get<std::string>() + " " + InterfaceName(e["guid"]);
    } else if (kind == "power") {
      text = "power " + e["state"].get<std::string>();
    } else if (kind == "guest_error") {
      text = "guest error: " + e["what"].get<std::string>();
    } else {
      continue;  // dispatch records and the like
    }
    out.push_back({text});
  }
  return out;
}

constexpr uint16_t kPm = 0x400;         // platform.pm_base default
constexpr uint16_t kGpio = 0x500;       // platform.gpio_base default
constexpr uint64_t kRcba = 0xFED1C000;  // platform.rcba_base default
constexpr uint64_t kMac = 0xF7FE0000;
constexpr unsigned kLpc = 31, kLan = 25;
constexpr uint32_t kReady = 0x10000000;  // MDIC ready, as the controller shows it

// Runs ArmWakeAndPowerOff as PowerEventPei does and returns what it did; it must power off.
std::vector<Tx> ArmWake(const Sets& sets) {
  PeiFixture f(sets);
  f.Boot({"LanWakePei"});
  Addr ppi = f.Ppi(ToGuid(gLanWakePpiGuid));
  if (ppi == 0) {
    ADD_FAILURE() << "LAN_WAKE_PPI not installed";
    return {};
  }
  const size_t from = f.Events().size();
  try {
    f.Call("PowerEventPei", f.machine().ReadNative(ppi), {f.core().PeiServices()});
    ADD_FAILURE() << "ArmWakeAndPowerOff returned";
  } catch (const MachineStop& stop) {
    EXPECT_EQ(stop.reason, "powered off (S5) in PowerEventPei");
  }
  return Actual(f, from);
}

// The board inputs every case starts from; each case changes what it is about.
Sets Inputs(Sets extra) {
  Sets s = {"tokens.platform.1144=01",
            "tokens.platform.1042=01",
            "chipset.pm1_sts=0x4000",
            "chipset.pm1_en=0x4000",
            "chipset.pm1_cnt=0x00000001",
            "chipset.gpe0_sts=0x00002000",
            "chipset.gpe0_en=0x00000100",
            "chipset.rcba_3414=0x0000",
            "chipset.lpc_4c=0x03",
            "chipset.lpc_a4=0x0100",
            "chipset.gpio_lvl1=0x00000000",
            "chipset.gpio_lvl3=0x00000100",
            "rtc.reg_b=0x02",
            "rtc.reg_d=0x00",
            "lan.pmcs=0x0100",
            "lan.wuc=0x00000001",
            "lan.fwsm=0x00000000",
            "lan.phy_ctrl=0x00000000",
            "lan.ral0=0x56341200",
            "lan.rah0=0x8000BC9A",
            "lan.phy.800.1=0x0100",
            "lan.phy.769.17=0x0013"};
  s.insert(s.end(), extra.begin(), extra.end());
  return s;
}

// ---- the pieces of the sequence, each with the values its case reads ----

// Steps 1 to 3: the three lookups, setting 1144 then 1042, and the PM1 and GPE0 status written
// back as read (32 bits each).
void Start(Expect& x, uint32_t pm1, uint32_t gpe0) {
  x.Locate("PLATFORM_INFO_PPI").Locate("TOKEN_STORE_PPI").Locate("EFI_PEI_STALL_PPI");
  x.GetToken(1144).GetToken(1042);
  x.In(kPm + 0x00, 4, pm1).Out(kPm + 0x00, 4, pm1);
  x.In(kPm + 0x20, 4, gpe0).Out(kPm + 0x20, 4, gpe0);
}

// Steps 4.1 and 4.2: GPE0_EN written back unchanged, then the chipset's LAN-disable bit.
void LanChecks(Expect& x, uint32_t gpe0En, uint16_t rcba3414) {
  x.In(kPm + 0x28, 4, gpe0En).Out(kPm + 0x28, 4, gpe0En);
  x.MemRead(kRcba + 0x3414, 2, rcba3414);
}

// The LAN controller's window, memory decoding and register 0x2C, then its power state.
void LanWindow(Expect& x, uint16_t pmcs) {
  x.PciWrite(kLan, 0x10, 4, 0xF7FE0000).PciWrite(kLan, 0x04, 2, 0x0002);
  x.MemRead(kMac + 0x2C, 4, 0x00000000).MemWrite(kMac + 0x2C, 4, 0x80000000);
  x.MemRead(kMac + 0x2C, 4, 0x80000000).MemWrite(kMac + 0x2C, 4, 0xC0000000);
  x.PciRead(kLan, 0xCC, 2, pmcs);
}

// An MDIC command that completes on the first poll.
void Mdic(Expect& x, uint32_t word) {
  x.MemWrite(kMac + 0x20, 4, word).MemRead(kMac + 0x20, 4, word | kReady);
}

// The wake-up page with RAL0 0x56341200, RAH0 0x8000BC9A, wake-up control 0x0100 and page 769
// register 17 reading `portCtrl`; every access completes at once.
void WakeUpPage(Expect& x, uint32_t phyCtrl, uint16_t portCtrl) {
  x.MemWrite(kMac + 0x20, 4, 0x043F6400).Stall(4000);
  x.MemRead(kMac + 0xF10, 4, phyCtrl).MemWrite(kMac + 0xF10, 4, phyCtrl | 0x40);
  x.MemRead(kMac + 0x20, 4, 0x043F6400 | kReady);
  Mdic(x, 0x04310010);
  Mdic(x, 0x04321200);  // RAL0 bits 15:0
  Mdic(x, 0x04310011);
  Mdic(x, 0x04325634);  // RAL0 bits 31:16
  Mdic(x, 0x04310012);
  Mdic(x, 0x0432BC9A);  // RAH0 bits 15:0
  Mdic(x, 0x04310013);
  Mdic(x, 0x04328000);  // address valid
  Mdic(x, 0x04310001);
  x.MemWrite(kMac + 0x20, 4, 0x08320000).MemRead(kMac + 0x20, 4, 0x08320100 | kReady);
  x.MemRead(kMac + 0x20, 4, 0x08320100 | kReady);
  Mdic(x, 0x04320101);  // wake-up control with APM wake
  x.MemWrite(kMac + 0x20, 4, 0x043F6020).Stall(4000).MemRead(kMac + 0x20, 4, 0x043F6020 | kReady);
  x.MemWrite(kMac + 0x20, 4, 0x08310000).MemRead(kMac + 0x20, 4, 0x08310000 | portCtrl | kReady);
  x.MemRead(kMac + 0x20, 4, 0x08310000 | portCtrl | kReady);
  const uint16_t cleared = portCtrl & 0xFFEF;
  if (portCtrl & 0x10) {
    Mdic(x, 0x04310000 | cleared);
  } else {
    x.MemRead(kMac + 0x20, 4, 0x08310000 | portCtrl | kReady);  // the wait follows in both cases
  }
  Mdic(x, 0x04310010 | cleared);
}

// Step 12: the semaphore given back with the last polled value, WUC rewritten, 1000 us.
void Release(Expect& x, uint32_t lastPoll) {
  x.MemWrite(kMac + 0xF00, 4, lastPoll & ~0x20u);
  x.MemRead(kMac + 0x5800, 4, 0x00000001).MemWrite(kMac + 0x5800, 4, 0x00000001);
  x.Stall(1000);
}

// Steps 4.4 to 4.6 with GPE0_STS already clear, LPC 0x4C 0x03, LPC 0xA4 0x0100 and GPIO level 1
// reading 0.
void FinishLanWake(Expect& x) {
  x.In(kPm + 0x20, 4, 0x00000000).Out(kPm + 0x20, 4, 0x00002000);
  x.PciRead(kLpc, 0x4C, 1, 0x03).PciWrite(kLpc, 0x4C, 1, 0x02);
  x.PciRead(kLpc, 0xA4, 2, 0x0100);
  x.In(kGpio + 0x0C, 4, 0x00000000).Out(kGpio + 0x0C, 4, 0x20000000);
}

// Step 6 from the power-on GPIO state: GPIO 44 and 45 selected as GPIO and made outputs.
void Gpio44And45Outputs(Expect& x) {
  x.In(kGpio + 0x30, 4, 0xFFFFCFFF).Out(kGpio + 0x30, 4, 0xFFFFDFFF);
  x.In(kGpio + 0x34, 4, 0x00003000).Out(kGpio + 0x34, 4, 0x00002000);
  x.In(kGpio + 0x30, 4, 0xFFFFDFFF).Out(kGpio + 0x30, 4, 0xFFFFFFFF);
  x.In(kGpio + 0x34, 4, 0x00002000).Out(kGpio + 0x34, 4, 0x00000000);
}

// Step 7 with LAN wake allowed: GPIO 44 high, 45 low, PCIEXP_WAKE_STS cleared (PM1_STS already
// clear), PCI Express wake enabled (PM1_EN 0x4000 from the start).
void AllowedGpiosAndPciExpressWake(Expect& x) {
  x.In(kGpio + 0x38, 4, 0x00000000).Out(kGpio + 0x38, 4, 0x00001000);
  x.In(kGpio + 0x38, 4, 0x00001000).Out(kGpio + 0x38, 4, 0x00001000);
  x.In(kPm + 0x00, 2, 0x0000).Out(kPm + 0x00, 2, 0x4000);
  x.In(kPm + 0x02, 2, 0x4000).Out(kPm + 0x02, 2, 0x0000);
}

// Steps 8 to 11 with GPIO 72 latched high, GPIO 20 and 67 low, GPIO level 1 reading `lvl1`,
// the RTC registers as given, PM1_EN reading `pm1En` and PM1_CNT 0x00000001.
void PowerOff(Expect& x, uint32_t lvl1, uint8_t regD, uint8_t regB, uint16_t pm1En) {
  x.In(kGpio + 0x48, 4, 0x00000100).Out(kGpio + 0x48, 4, 0x00000000);
  x.In(kGpio + 0x0C, 4, lvl1).In(kGpio + 0x48, 4, 0x00000000);
  x.In(kGpio + 0x48, 4, 0x00000000).Out(kGpio + 0x48, 4, 0x00000100);
  x.Out(0x70, 1, 0x0D).In(0x71, 1, regD).Out(0x70, 1, 0x0B).In(0x71, 1, regB);
  if ((regB & 0x20) != 0 || (regD & 0x3F) != 0) x.In(kPm + 0x02, 2, pm1En).Out(kPm + 0x02, 2, pm1En | 0x0400);
  x.In(kPm + 0x04, 4, 0x00000001).Out(kPm + 0x04, 4, 0x00001C01).Out(kPm + 0x04, 4, 0x00003C01);
  x.PowerOff();
}

TEST(ArmWakeAndPowerOffAccesses, LanWakeAllowedProgramsThePhyThenPowersOff) {
  Expect x;
  Start(x, 0x40004000, 0x00002000);
  LanChecks(x, 0x00000100, 0x0000);
  LanWindow(x, 0x0100);
  x.MemRead(kMac + 0x5800, 4, 0x00000001);
  x.MemRead(kMac + 0x5400, 4, 0x56341200).MemRead(kMac + 0x5404, 4, 0x8000BC9A);
  x.MemRead(kMac + 0xF00, 4, 0x00000000).MemWrite(kMac + 0xF00, 4, 0x00000020);
  x.MemRead(kMac + 0xF00, 4, 0x00000020);   // granted on the first poll
  x.MemRead(kMac + 0x5B54, 4, 0x00000000);  // no controller firmware: no page-0 words
  WakeUpPage(x, 0x00000000, 0x0013);
  Release(x, 0x00000020);
  FinishLanWake(x);
  x.Stall(1000000);
  Gpio44And45Outputs(x);
  AllowedGpiosAndPciExpressWake(x);
  PowerOff(x, 0x20000000, 0x00, 0x02, 0x0000);
  EXPECT_TRUE(SameSequence("access", x.list(), ArmWake(Inputs({}))));
}

TEST(ArmWakeAndPowerOffAccesses, ControllerFirmwareAddsTheLinkPowerWordsOnPageZero) {
  // PHY_CTRL bits 2 and 3 set: bit 1 follows bit 2, register 25 gets 0x0444.
  Expect x;
  Start(x, 0x40004000, 0x00002000);
  LanChecks(x, 0x00000100, 0x0000);
  LanWindow(x, 0x0100);
  x.MemRead(kMac + 0x5800, 4, 0x00000001);
  x.MemRead(kMac + 0x5400, 4, 0x56341200).MemRead(kMac + 0x5404, 4, 0x8000BC9A);
  x.MemRead(kMac + 0xF00, 4, 0x00000000).MemWrite(kMac + 0xF00, 4, 0x00000020);
  x.MemRead(kMac + 0xF00, 4, 0x00000020);
  x.MemRead(kMac + 0x5B54, 4, 0x00000040);
  x.MemRead(kMac + 0xF10, 4, 0x0000000C).MemWrite(kMac + 0xF10, 4, 0x0000000E);
  Mdic(x, 0x043F0000);
  x.Stall(4000);
  x.MemRead(kMac + 0xF10, 4, 0x0000000E).MemRead(kMac + 0xF10, 4, 0x0000000E);
  Mdic(x, 0x04390444);
  WakeUpPage(x, 0x0000000E, 0x0003);  // host wake-up bit clear: only the write that sets it
  Release(x, 0x00000020);
  FinishLanWake(x);
  x.Stall(1000000);
  Gpio44And45Outputs(x);
  AllowedGpiosAndPciExpressWake(x);
  PowerOff(x, 0x20000000, 0x00, 0x02, 0x0000);
  EXPECT_TRUE(SameSequence(
      "access", x.list(),
      ArmWake(Inputs({"lan.fwsm=0x00000040", "lan.phy_ctrl=0x0000000C", "lan.phy.769.17=0x0003"}))));
}

TEST(ArmWakeAndPowerOffAccesses, WithoutLanWakeOnlyStatusGpiosRtcAndSleepAreTouched) {
  // An RTC date alarm on the 30th makes the RTC a wake source.
  Expect x;
  Start(x, 0x40004000, 0x00002000);
  x.Stall(1000000);
  Gpio44And45Outputs(x);
  x.In(kGpio + 0x38, 4, 0x00000000).Out(kGpio + 0x38, 4, 0x00000000);  // GPIO 44 low
  x.In(kGpio + 0x38, 4, 0x00000000).Out(kGpio + 0x38, 4, 0x00002000);  // GPIO 45 high
  PowerOff(x, 0x00000000, 0x30, 0x02, 0x4000);
  const struct {
    const char* why;
    const char* setting;
  } cases[] = {
      {"setting 1042 off", "tokens.platform.1042=00"},
      // Both read as 01, but with an error: a failed read is a setting that is off.
      {"both settings read with an error", "tokens.answer_status=0x80000007"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_TRUE(SameSequence("access", x.list(), ArmWake(Inputs({c.setting, "rtc.reg_d=0x30"}))));
  }
}

TEST(ArmWakeAndPowerOffAccesses, EarlyLanChecksEndTheLanStepsButNotTheWakeArming) {
  struct Case {
    const char* name;
    Sets sets;
    uint16_t rcba3414, pmcs;
    bool wucRead;
  } cases[] = {
      {"LAN disabled by the chipset", {"chipset.rcba_3414=0x0020"}, 0x0020, 0, false},
      {"controller in D3", {"lan.pmcs=0x0103"}, 0x0000, 0x0103, false},
      {"APM wake off", {"lan.wuc=0x00000000"}, 0x0000, 0x0100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Expect x;
    Start(x, 0x40004000, 0x00002000);
    LanChecks(x, 0x00000100, c.rcba3414);
    if (c.rcba3414 == 0) LanWindow(x, c.pmcs);
    if (c.wucRead) x.MemRead(kMac + 0x5800, 4, 0x00000000);
    x.Stall(1000000);
    Gpio44And45Outputs(x);
    AllowedGpiosAndPciExpressWake(x);
    PowerOff(x, 0x00000000, 0x00, 0x02, 0x0000);
    EXPECT_TRUE(SameSequence("access", x.list(), ArmWake(Inputs(c.sets))));
  }
}

TEST(ArmWakeAndPowerOffAccesses, TimeoutsEndInTheReleaseAndTheChipsetFinishingSteps) {
  // The semaphore never granted: 4000 polls 50 us apart, no PHY access, the last poll written back.
  {
    Expect x;
    Start(x, 0x40004000, 0x00002000);
    LanChecks(x, 0x00000100, 0x0000);
    LanWindow(x, 0x0100);
    x.MemRead(kMac + 0x5800, 4, 0x00000001);
    x.MemRead(kMac + 0x5400, 4, 0x56341200).MemRead(kMac + 0x5404, 4, 0x8000BC9A);
    x.MemRead(kMac + 0xF00, 4, 0x00000000).MemWrite(kMac + 0xF00, 4, 0x00000020);
    for (int poll = 0; poll < 4000; ++poll) x.MemRead(kMac + 0xF00, 4, 0x00000000).Stall(50);
    Release(x, 0x00000000);
    FinishLanWake(x);
    x.Stall(1000000);
    Gpio44And45Outputs(x);
    AllowedGpiosAndPciExpressWake(x);
    PowerOff(x, 0x20000000, 0x00, 0x02, 0x0000);
    EXPECT_TRUE(
        SameSequence("semaphore never granted: access", x.list(), ArmWake(Inputs({"lan.semaphore=never"}))));
  }
  // The first MDIC access never ready: 4000 polls 10 us apart, then the release.
  {
    Expect x;
    Start(x, 0x40004000, 0x00002000);
    LanChecks(x, 0x00000100, 0x0000);
    LanWindow(x, 0x0100);
    x.MemRead(kMac + 0x5800, 4, 0x00000001);
    x.MemRead(kMac + 0x5400, 4, 0x56341200).MemRead(kMac + 0x5404, 4, 0x8000BC9A);
    x.MemRead(kMac + 0xF00, 4, 0x00000000).MemWrite(kMac + 0xF00, 4, 0x00000020);
    x.MemRead(kMac + 0xF00, 4, 0x00000020);
    x.MemRead(kMac + 0x5B54, 4, 0x00000000);
    x.MemWrite(kMac + 0x20, 4, 0x043F6400).Stall(4000);
    x.MemRead(kMac + 0xF10, 4, 0x00000000).MemWrite(kMac + 0xF10, 4, 0x00000040);
    for (int poll = 0; poll < 4000; ++poll) x.MemRead(kMac + 0x20, 4, 0x043F6400).Stall(10);
    Release(x, 0x00000020);
    FinishLanWake(x);
    x.Stall(1000000);
    Gpio44And45Outputs(x);
    AllowedGpiosAndPciExpressWake(x);
    PowerOff(x, 0x20000000, 0x00, 0x02, 0x0000);
    EXPECT_TRUE(SameSequence("MDIC never ready: access", x.list(), ArmWake(Inputs({"lan.mdic=never"}))));
  }
}

// GPIO 20 reading high keeps GPIO 72 low; the alarm interrupt enable alone arms the RTC.
TEST(ArmWakeAndPowerOffAccesses, Gpio20HighKeepsGpio72LowAndTheAlarmInterruptArmsTheRtc) {
  Expect x;
  Start(x, 0x40004000, 0x00002000);
  x.Stall(1000000);
  Gpio44And45Outputs(x);
  x.In(kGpio + 0x38, 4, 0x00000000).Out(kGpio + 0x38, 4, 0x00000000);
  x.In(kGpio + 0x38, 4, 0x00000000).Out(kGpio + 0x38, 4, 0x00002000);
  x.In(kGpio + 0x48, 4, 0x00000100).Out(kGpio + 0x48, 4, 0x00000000);
  x.In(kGpio + 0x0C, 4, 0x00100000);
  x.Out(0x70, 1, 0x0D).In(0x71, 1, 0x00).Out(0x70, 1, 0x0B).In(0x71, 1, 0x22);
  x.In(kPm + 0x02, 2, 0x4000).Out(kPm + 0x02, 2, 0x4400);
  x.In(kPm + 0x04, 4, 0x00000001).Out(kPm + 0x04, 4, 0x00001C01).Out(kPm + 0x04, 4, 0x00003C01);
  x.PowerOff();
  EXPECT_TRUE(SameSequence(
      "access", x.list(),
      ArmWake(Inputs({"tokens.platform.1144=00", "chipset.gpio_lvl1=0x00100000", "rtc.reg_b=0x22"}))));
}

// ---- the LanWakePei entry ----

std::vector<Tx> Entry(const Sets& sets) {
  PeiFixture f(sets);
  DispatchResult r = f.Boot({"LanWakePei"});
  EXPECT_EQ(r.modules.at(0).status, 0u) << "entry status";
  // From the module's dispatch on: the outside PPIs were installed before it.
  std::vector<nlohmann::ordered_json> events = f.Events();
  size_t from = 0;
  for (size_t i = 0; i < events.size(); ++i)
    if (events[i]["kind"] == "module" && events[i]["op"] == "dispatch") from = i;
  return Actual(f, from);
}

TEST(LanWakePeiEntryAccesses, EachCheckReadsOnlyWhatItNeedsAndThePpiIsInstalledLast) {
  const Sets wake = {"tokens.platform.1144=07", "chipset.pm1_sts=0x8000", "chipset.pm1_cnt=0x00001C00",
                     "lan.pmcs=0x8100"};
  auto with = [&](Sets extra) {
    Sets s = wake;
    s.insert(s.end(), extra.begin(), extra.end());
    return s;
  };
  struct Case {
    const char* name;
    Sets sets;
    Expect expect;
  };
  Expect lanWake, s3, noWake, other, noPme;
  lanWake.Locate("PLATFORM_INFO_PPI").Locate("TOKEN_STORE_PPI").GetToken(1144);
  lanWake.In(kPm + 0x00, 2, 0x8000).In(kPm + 0x04, 2, 0x1C00).PciRead(kLan, 0xCC, 2, 0x8100);
  lanWake.SetToken(1113, "01").Install("LAN_WAKE_PPI");
  s3.Locate("PLATFORM_INFO_PPI").Locate("TOKEN_STORE_PPI").GetToken(1144);
  s3.In(kPm + 0x00, 2, 0x8000).In(kPm + 0x04, 2, 0x1401).Install("LAN_WAKE_PPI");
  noWake.Locate("PLATFORM_INFO_PPI").Locate("TOKEN_STORE_PPI").GetToken(1144);
  noWake.In(kPm + 0x00, 2, 0x4000).Install("LAN_WAKE_PPI");
  other.Locate("PLATFORM_INFO_PPI").Locate("TOKEN_STORE_PPI").GetToken(1144).Install("LAN_WAKE_PPI");
  noPme.Locate("PLATFORM_INFO_PPI").Locate("TOKEN_STORE_PPI").GetToken(1144);
  noPme.In(kPm + 0x00, 2, 0x8000)
      .In(kPm + 0x04, 2, 0x1800)
      .PciRead(kLan, 0xCC, 2, 0x0100)
      .Install("LAN_WAKE_PPI");
  const Case cases[] = {
      {"woken from S5 by the LAN", wake, lanWake},
      {"woken from S3", with({"chipset.pm1_cnt=0x00001401"}), s3},
      {"no wake status", with({"chipset.pm1_sts=0x4000"}), noWake},
      {"setting 6", with({"tokens.platform.1144=06"}), other},
      {"woken from S4 without a LAN PME", with({"chipset.pm1_cnt=0x00001800", "lan.pmcs=0x0100"}), noPme},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(SameSequence("access", c.expect.list(), Entry(c.sets)));
  }
}

}  // namespace
}  // namespace corvanix
