// The boot log shows a guest error under the module that made the access, and counts them again
// before the result, so firmware that touches what the board does not implement is seen.
#include "Engine/BootLog.h"

#include <gtest/gtest.h>

#include <string>

#include "Trace/Trace.h"

namespace corvanix {
namespace {

TEST(BootLogGuestErrors, ShownUnderTheModuleAndCountedBeforeTheResult) {
  Trace trace;
  BootLog log("native", 0);
  trace.AddSink(&log);
  trace.Record(TracePhase::Pei, "core", 0, "module",
               {{"op", "dispatch"}, {"name", "LanWakePei"}, {"status", 0}});
  trace.Record(
      TracePhase::Pei, "LanWakePei", 1000, "guest_error",
      {{"what", "unimplemented register read (Chipset pm)"}, {"port", 0x408}, {"width", 4}, {"value", 0}});
  trace.Record(
      TracePhase::Pei, "LanWakePei", 2000, "guest_error",
      {{"what", "read of memory no device decodes"}, {"addr", 0xF0000000u}, {"width", 2}, {"value", 0xFFFF}});
  trace.Record(TracePhase::Pei, "core", 3000, "module",
               {{"op", "return"}, {"name", "LanWakePei"}, {"status", 0}});
  const std::string out = log.Finish({}, "ready to boot");
  trace.RemoveSink(&log);
  const size_t module = out.find("LanWakePei");
  const size_t first = out.find(
      "guest error: unimplemented register read (Chipset pm) at port 0x0408, width 4, value 0x00000000");
  const size_t second =
      out.find("guest error: read of memory no device decodes at 0xF0000000, width 2, value 0xFFFF");
  const size_t count =
      out.find("2 guest errors: firmware touched what the board does not implement (shown under the module)");
  const size_t result = out.find("Result: ready to boot");
  ASSERT_NE(module, std::string::npos) << out;
  ASSERT_NE(first, std::string::npos) << out;
  ASSERT_NE(second, std::string::npos) << out;
  ASSERT_NE(count, std::string::npos) << out;
  EXPECT_LT(module, first) << out;
  EXPECT_LT(first, second) << out;
  EXPECT_LT(second, count) << out;
  EXPECT_LT(count, result) << out;
}

}  // namespace
}  // namespace corvanix
