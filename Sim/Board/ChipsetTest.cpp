// The chipset blocks (and the GPIO port block beside them), driven through the board's buses as
// firmware drives them.
#include "Board/Chipset.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Board/GpioPortBlock.h"
#include "Board/Settings.h"
#include "Core/Machine.h"
#include "Trace/Trace.h"

namespace corvanix {
namespace {

Settings MakeSettings(const std::vector<std::string>& assignments) {
  auto s = Settings::Layered(std::nullopt, assignments);
  if (!s.ok()) ADD_FAILURE() << s.error();
  return s.ok() ? std::move(*s) : Settings();
}

class Bench {
 public:
  explicit Bench(const std::vector<std::string>& assignments = {})
      : settings_(MakeSettings(assignments)), board_(settings_, trace_), chipset_(AttachChipset(board_)) {
    AttachGpioPortBlock(board_);
  }
  uint32_t In(uint16_t port, unsigned width) { return board_.Io(false, port, width, 0, "Tester"); }
  void Out(uint16_t port, unsigned width, uint32_t v) { board_.Io(true, port, width, v, "Tester"); }
  Board& board() { return board_; }
  Chipset& chipset() { return *chipset_; }
  Trace& trace() { return trace_; }

 private:
  Settings settings_;
  Trace trace_;
  Board board_;
  Chipset* chipset_;
};

constexpr uint16_t kPm = 0x400;
constexpr uint16_t kGpio = 0x500;

TEST(ChipsetPm, StatusRegistersClearOnlyTheBitsWrittenAsOne) {
  Bench b({"chipset.pm1_sts=0x8401", "chipset.pm1_en=0x0120", "chipset.gpe0_sts=0x00402001"});
  EXPECT_EQ(b.In(kPm, 4), 0x01208401u) << "PM1_STS with PM1_EN above it";
  b.Out(kPm, 2, 0x8000);
  EXPECT_EQ(b.In(kPm, 2), 0x0401u) << "PM1_STS after clearing WAK_STS";
  b.Out(kPm, 4, b.In(kPm, 4));  // written back as read: status cleared, enables kept
  EXPECT_EQ(b.In(kPm, 4), 0x01200000u);
  b.Out(kPm + 0x20, 4, 0x00002000);
  EXPECT_EQ(b.In(kPm + 0x20, 4), 0x00400001u) << "GPE0_STS";
  b.Out(kPm + 0x28, 4, 0x12345678);
  EXPECT_EQ(b.In(kPm + 0x28, 4), 0x12345678u) << "GPE0_EN keeps what is written";
}

TEST(ChipsetPm, SleepEnableWithS5PowersOffAndOtherTypesDoNot) {
  Bench b;
  b.Out(kPm + 4, 4, 0x00001400);  // SLP_TYP 5 (S3) with SLP_EN clear
  EXPECT_EQ(b.In(kPm + 4, 4), 0x1400u);
  b.Out(kPm + 4, 4, 0x00003400);  // SLP_EN with S3: latched, SLP_EN reads 0, nothing else
  EXPECT_EQ(b.In(kPm + 4, 4), 0x1400u) << "SLP_EN reads 0";
  EXPECT_FALSE(b.board().poweredOff());
  b.Out(kPm + 4, 4, 0x00001C00);  // SLP_TYP 7 without SLP_EN: no power-off yet
  EXPECT_FALSE(b.board().poweredOff());
  try {
    b.Out(kPm + 4, 4, 0x00003C00);
    ADD_FAILURE() << "SLP_EN with SLP_TYP 7 did not power off";
  } catch (const MachineStop& stop) {
    EXPECT_EQ(stop.kind, MachineStop::Kind::PoweredOff);
    EXPECT_EQ(stop.reason, "powered off (S5) in Tester");
  }
  EXPECT_TRUE(b.board().poweredOff());
  EXPECT_EQ(b.chipset().lastPm1CntWrite(), 0x3C00u);
  ASSERT_FALSE(b.trace().Events().empty());
  EXPECT_EQ(b.trace().Events().back()["kind"], "power");
  EXPECT_EQ(b.trace().Events().back()["state"], "S5");
}

TEST(ChipsetGpio, LevelsReadTheLatchOfOutputsAndThePinOfInputs) {
  Bench b({"chipset.gpio_lvl1=0x00100000", "chipset.gpio_lvl3=0x00000008"});
  // GPIO 20 and 67 are inputs and read high; writing their level bits changes nothing.
  EXPECT_EQ(b.In(kGpio + 0x0C, 4), 0x00100000u);
  b.Out(kGpio + 0x0C, 4, 0x20000000);  // GPIO 29 (output) high, GPIO 20 written low
  EXPECT_EQ(b.In(kGpio + 0x0C, 4), 0x20100000u);
  EXPECT_TRUE(b.chipset().GpioLevel(29));
  b.chipset().SetGpioInput(67, false);
  EXPECT_EQ(b.In(kGpio + 0x48, 4), 0u) << "GPIO 67 input now low";
}

// GPIO 44 and 45 keep their native function and are inputs at power-on: the level latch drives
// neither until the pin is both selected as GPIO and made an output, in either order.
TEST(ChipsetGpio, ALatchDrivesAPinOnlyWhenItIsASelectedOutput) {
  Bench b;
  EXPECT_EQ(b.In(kGpio + 0x30, 4) & 0x3000u, 0u) << "GPIO 44/45 not selected at power-on";
  EXPECT_EQ(b.In(kGpio + 0x34, 4) & 0x3000u, 0x3000u) << "GPIO 44/45 inputs at power-on";
  b.Out(kGpio + 0x38, 4, 0x3000);
  EXPECT_FALSE(b.chipset().GpioLevel(44)) << "native input";
  b.Out(kGpio + 0x34, 4, b.In(kGpio + 0x34, 4) & ~0x1000u);  // GPIO 44 an output, not selected
  EXPECT_FALSE(b.chipset().GpioLevel(44)) << "an output left to its native function";
  b.Out(kGpio + 0x30, 4, b.In(kGpio + 0x30, 4) | 0x3000u);  // both selected; 45 still an input
  EXPECT_TRUE(b.chipset().GpioLevel(44));
  EXPECT_FALSE(b.chipset().GpioLevel(45)) << "a selected input";
  EXPECT_EQ(b.In(kGpio + 0x38, 4) & 0x3000u, 0x1000u) << "the level read shows the pins";
  b.Out(kGpio + 0x34, 4, b.In(kGpio + 0x34, 4) & ~0x2000u);
  EXPECT_TRUE(b.chipset().GpioLevel(45));
}

TEST(ChipsetGpio, APortByteSetInsideTheBlockIsTheLevelThere) {
  Bench b({"ports.0x50c=0x02", "ports.0x53a=0xFF"});
  EXPECT_EQ(b.In(0x50C, 1), 0x02u);
  EXPECT_EQ(b.In(0x53A, 1), 0xFFu);
}

TEST(ChipsetOthers, RcbaLpcAndRtcStartFromTheSettings) {
  Bench b({"chipset.rcba_3414=0x0020", "chipset.lpc_4c=0x05", "chipset.lpc_a4=0x0100", "rtc.reg_b=0x22",
           "rtc.reg_d=0x15", "platform.rcba_base=0xFED10000"});
  EXPECT_EQ(b.board().Mmio(false, 0xFED13414, 2, 0, "Tester"), 0x0020u);
  EXPECT_EQ(b.board().Pci(false, 0, 31, 0, 0x4C, 1, 0, "Tester"), 0x05u);
  EXPECT_EQ(b.board().Pci(false, 0, 31, 0, 0xA4, 2, 0, "Tester"), 0x0100u);
  b.board().Pci(true, 0, 31, 0, 0x4C, 1, 0x04, "Tester");
  EXPECT_EQ(b.chipset().Lpc(0x4C), 0x04);
  b.Out(0x70, 1, 0x0B);
  EXPECT_EQ(b.In(0x71, 1), 0x22u);
}

// The index is seven bits; bit 7 masks NMI and stays as written until the next index write.
TEST(ChipsetRtc, IndexBitSevenIsTheNmiMaskNotPartOfTheIndex) {
  Bench b({"rtc.reg_d=0x15"});
  EXPECT_FALSE(b.chipset().nmiMasked());
  b.Out(0x70, 1, 0x8D);
  EXPECT_TRUE(b.chipset().nmiMasked());
  EXPECT_EQ(b.In(0x71, 1), 0x15u) << "0x8D selects register D";
  b.Out(0x71, 1, 0x07);
  EXPECT_EQ(b.chipset().Rtc(0x0D), 0x07);
  EXPECT_TRUE(b.chipset().nmiMasked()) << "a data access keeps the mask";
  b.Out(0x70, 1, 0x0D);
  EXPECT_FALSE(b.chipset().nmiMasked());
}

std::vector<nlohmann::ordered_json> GuestErrors(Trace& trace) {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& e : trace.Events())
    if (e["kind"] == "guest_error") out.push_back(e);
  return out;
}

// What firmware touches and the chipset model does not implement is reported, once per access,
// with the place, width and value; what it implements is not.
TEST(ChipsetGuestErrors, UnimplementedRegistersAndReservedBitsAreReported) {
  struct Case {
    const char* what;
    std::function<void(Bench&)> access;
    std::string reported;  // `what` of the one guest error, empty: none
    const char* place;     // "port" or "addr"
    uint64_t where;
    unsigned width;
    uint64_t value;
  };
  const Case cases[] = {
      {"PM1 timer read", [](Bench& b) { b.In(kPm + 0x08, 4); }, "unimplemented register read (Chipset pm)",
       "port", kPm + 0x08, 4, 0},
      {"PM block write past GPE0_EN", [](Bench& b) { b.Out(kPm + 0x2C, 2, 0x1234); },
       "unimplemented register written (Chipset pm)", "port", kPm + 0x2C, 2, 0x1234},
      {"word spanning GPE0_EN and the next register", [](Bench& b) { b.Out(kPm + 0x2B, 2, 0xFF00); },
       "unimplemented register written (Chipset pm)", "port", kPm + 0x2B, 2, 0xFF00},
      {"GPIO block hole", [](Bench& b) { b.In(kGpio + 0x08, 4); },
       "unimplemented register read (Chipset gpio)", "port", kGpio + 0x08, 4, 0},
      {"SLP_TYP with a reserved PM1_CNT bit", [](Bench& b) { b.Out(kPm + 4, 4, 0x1D00); },
       "reserved bit written in PM1_CNT (Chipset pm)", "port", kPm + 4, 4, 0x1D00},
      {"reserved PM1_EN bit", [](Bench& b) { b.Out(kPm + 2, 2, 0x0800); },
       "reserved bit written in PM1_EN (Chipset pm)", "port", kPm + 2, 2, 0x0800},
      {"RCBA register other than 0x3414", [](Bench& b) { b.board().Mmio(false, 0xFED1F418, 4, 0, "Tester"); },
       "unimplemented register read (Chipset rcba)", "addr", 0xFED1F418, 4, 0},
      {"LPC register other than 0x4C/0xA4",
       [](Bench& b) { b.board().Pci(true, 0, 31, 0, 0x40, 4, 0x501, "Tester"); },
       "unimplemented register written (Chipset lpc)", "addr", 0x001F0040, 4, 0x501},
      {"port nothing decodes", [](Bench& b) { b.Out(0x0999, 1, 0x5A); }, "write of a port no device decodes",
       "port", 0x0999, 1, 0x5A},
      {"memory nothing maps", [](Bench& b) { b.board().Mmio(false, 0xF0000000, 4, 0, "Tester"); },
       "read of memory no device decodes", "addr", 0xF0000000, 4, 0xFFFFFFFF},
      {"GPIO port block register no pin group uses", [](Bench& b) { b.Out(0x0C64, 1, 0x01); },
       "unimplemented register written (GpioPortBlock ports)", "port", 0x0C64, 1, 0x01},
      {"GPIO port block register read", [](Bench& b) { b.In(0x0C1B, 1); },
       "unimplemented register read (GpioPortBlock ports)", "port", 0x0C1B, 1, 0x00},
      {"write to an absent PCI function",
       [](Bench& b) { b.board().Pci(true, 0, 30, 0, 0x04, 2, 6, "Tester"); },
       "write to an absent PCI function", "addr", 0x001E0004, 2, 6},
      // Implemented: whole registers, the status clear, SLP_TYP, RTC_EN, PCIEXP_WAKE_DIS, the
      // POST-code port, a read of an absent PCI function (a probe).
      {"PM1 written back", [](Bench& b) { b.Out(kPm, 4, b.In(kPm, 4)); }, "", "", 0, 0, 0},
      {"SLP_TYP S5 without SLP_EN", [](Bench& b) { b.Out(kPm + 4, 4, 0x1C00); }, "", "", 0, 0, 0},
      {"RTC_EN and PCIEXP_WAKE_DIS", [](Bench& b) { b.Out(kPm + 2, 2, 0x4400); }, "", "", 0, 0, 0},
      {"GPIO select/direction/level",
       [](Bench& b) { b.Out(kGpio + 0x30, 4, b.In(kGpio + 0x30, 4) | 0x1000); }, "", "", 0, 0, 0},
      {"POST code", [](Bench& b) { b.Out(0x80, 1, 0x12); }, "", "", 0, 0, 0},
      {"probe of an absent PCI function", [](Bench& b) { b.board().Pci(false, 0, 30, 0, 0, 4, 0, "Tester"); },
       "", "", 0, 0, 0},
      {"RTC index with the NMI mask", [](Bench& b) { b.Out(0x70, 1, 0x8B); }, "", "", 0, 0, 0},
      {"GPIO port data and held registers",
       [](Bench& b) {
         b.Out(0x0C4E, 1, b.In(0x0C4E, 1) | 0x80);
         b.Out(0x0C1A, 1, 0);
       },
       "", "", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    c.access(b);
    std::vector<nlohmann::ordered_json> errors = GuestErrors(b.trace());
    if (c.reported.empty()) {
      EXPECT_TRUE(errors.empty()) << errors.front().dump();
      continue;
    }
    ASSERT_EQ(errors.size(), 1u);
    const auto& e = errors.front();
    EXPECT_EQ(e["what"], c.reported);
    EXPECT_EQ(e["module"], "Tester");
    EXPECT_EQ(e[c.place], c.where);
    EXPECT_EQ(e["width"], c.width);
    EXPECT_EQ(e["value"], c.value);
  }
}

// A reserved bit reads 0 whatever the setting or a write gave it.
TEST(ChipsetPm, ReservedBitsReadZero) {
  Bench b({"chipset.pm1_cnt=0xFFFFFFFF", "chipset.pm1_en=0xFFFF"});
  EXPECT_EQ(b.In(kPm + 4, 4), 0x1C07u) << "SCI_EN, BM_RLD, GBL_RLS, SLP_TYP; SLP_EN reads 0";
  EXPECT_EQ(b.In(kPm + 2, 2), 0x4521u);
  b.Out(kPm + 2, 2, 0xFFFF);
  EXPECT_EQ(b.In(kPm + 2, 2), 0x4521u);
}

}  // namespace
}  // namespace corvanix
