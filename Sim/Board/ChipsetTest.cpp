// The chipset blocks, driven through the board's buses as firmware drives them.
#include "Board/Chipset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
      : settings_(MakeSettings(assignments)), board_(settings_, trace_), chipset_(AttachChipset(board_)) {}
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
  // GPIO 44/45 are inputs until made outputs; then the level register drives them.
  b.Out(kGpio + 0x38, 4, 0x1000);
  EXPECT_FALSE(b.chipset().GpioLevel(44)) << "an input does not follow the latch";
  b.Out(kGpio + 0x34, 4, b.In(kGpio + 0x34, 4) & ~0x3000u);
  EXPECT_TRUE(b.chipset().GpioLevel(44));
  EXPECT_FALSE(b.chipset().GpioLevel(45));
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
  b.Out(0x70, 1, 0x8D);  // NMI mask bit set: still register D
  EXPECT_EQ(b.In(0x71, 1), 0x15u);
  b.Out(0x70, 1, 0x0B);
  EXPECT_EQ(b.In(0x71, 1), 0x22u);
}

}  // namespace
}  // namespace corvanix
