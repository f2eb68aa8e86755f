// An EC whose status byte stops changing, at each poll loop of the mailbox transport (drain,
// request send, address send, data read), in both copies of the transport (SioEcPei's
// EC_REGISTER_PPI and EcPatternPei's EC_PATTERN_PPI). The transport has no time-out of its own;
// the watchdog ends the call and its diagnosis names the status port, the value it kept reading
// and the module that was called.
#include <Ppi/EcPattern.h>
#include <Ppi/EcRegister.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Board/SuperIoEc.h"
#include "Engine/PeiFixture.h"
#include "Engine/EcMailboxTestSupport.h"

namespace corvanix {
namespace {

using ectest::ToGuid;

struct Loop {
  const char* name;
  std::vector<uint8_t> statusFirst;  // status reads answered before it sticks
  uint8_t stuckAt;
  const char* module;  // whose member is called
  bool write;          // EC_REGISTER_PPI.Write / SetPattern, else EC_REGISTER_PPI.Read
};

TEST(EcTransportFault, EachPollLoopOnAStatusThatNeverChangesEndsInTheWatchdogsDiagnosis) {
  const Loop kLoops[] = {
      {"drain: status stays set", {}, 0x01, "SioEcPei", false},
      {"request send: status stays clear", {}, 0x00, "SioEcPei", true},
      {"address send: status stays clear", {}, 0x00, "SioEcPei", false},
      // Idle for the drain, the address acknowledged, then a data phase that never ends.
      {"data read: status stays set after the address", {0x00, 0x01}, 0x01, "SioEcPei", false},
      {"pattern drain: status stays set", {}, 0x80, "EcPatternPei", true},
      {"pattern request send: status stays clear", {}, 0x00, "EcPatternPei", true},
  };
  for (const Loop& loop : kLoops) {
    SCOPED_TRACE(loop.name);
    PeiFixture f({"watchdog.accesses=3000"});
    DispatchResult booted = f.Boot({"SioEcPei", "EcPatternPei"});
    ASSERT_FALSE(booted.stop.has_value()) << booted.stop->reason;
    SuperIoEc& ec = *SuperIoEc::On(f.board());
    ec.ScriptStatus(loop.statusFirst);
    ec.ScriptStuckStatus(loop.stuckAt);
    Addr value = f.machine().Allocate(4);
    std::optional<MachineStop> stop;
    try {
      if (std::string(loop.module) == "EcPatternPei") {
        Addr ppi = f.Ppi(ToGuid(gEcPatternPpiGuid));
        f.Call("EcPatternPei", f.machine().Read32(ppi), {5});
      } else {
        Addr ppi = f.Ppi(ToGuid(gEcRegisterPpiGuid));
        // EC_REGISTER_PPI: Read (slot 0), Write (slot 1), each after the PEI services pointer.
        if (loop.write)
          f.Call("SioEcPei", f.machine().Read32(ppi + 4), {f.core().PeiServices(), 0x2FC, 0x12});
        else
          f.Call("SioEcPei", f.machine().Read32(ppi), {f.core().PeiServices(), 0x2FC, value});
      }
    } catch (const MachineStop& s) {
      stop = s;
    }
    ASSERT_TRUE(stop.has_value()) << "the call returned";
    EXPECT_EQ(stop->kind, MachineStop::Kind::Hang);
    const std::string want =
        "hang: EC status at 0x096A stayed " + Hex(loop.stuckAt, 2) + " for ";
    EXPECT_EQ(stop->reason.rfind(want, 0), 0u) << stop->reason;
    const std::string tail = std::string(" in ") + loop.module + "; watchdog: 3000 accesses";
    EXPECT_NE(stop->reason.find(" polls"), std::string::npos) << stop->reason;
    EXPECT_TRUE(stop->reason.size() > tail.size() &&
                stop->reason.compare(stop->reason.size() - tail.size(), tail.size(), tail) == 0)
        << stop->reason;
  }
}

}  // namespace
}  // namespace corvanix
