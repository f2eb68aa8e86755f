// The boot log shows a guest error under the module that made the access, and counts them again
// before the result, so firmware that touches what the board does not implement is seen. Its time
// stamps are the same with --verbose or without; --verbose keeps the end of a long block; a note
// about what a module left goes under that module.
#include "Engine/BootLog.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "Trace/Trace.h"

namespace corvanix {
namespace {

// Records one dispatch holding two guest errors, then compares where the texts stand in the
// finished log: module line, first error, second error, count, result.
TEST(BootLogGuestErrors, ShownUnderTheModuleAndCountedBeforeTheResult) {
  Trace trace;
  BootLog log("native", 0);
  trace.AddSink(&log);
  trace.Record(TracePhase::Pei, "core", 0, "module",
               {{"op", "dispatch"}, {"name", "LanWakePei"}, {"status", 0}});
  // An access by port: 0x408 is padded to four digits, and width 4 makes the zero value eight
  // digits long.
  trace.Record(
      TracePhase::Pei, "LanWakePei", 1000, "guest_error",
      {{"what", "unimplemented register read (Chipset pm)"}, {"port", 0x408}, {"width", 4}, {"value", 0}});
  // There is no "port" field here, so the log has to fall back on "addr". Width 2 gives a
  // four-digit value.
  trace.Record(
      TracePhase::Pei, "LanWakePei", 2000, "guest_error",
      {{"what", "read of memory no device decodes"}, {"addr", 0xF0000000u}, {"width", 2}, {"value", 0xFFFF}});
  trace.Record(TracePhase::Pei, "core", 3000, "module",
               {{"op", "return"}, {"name", "LanWakePei"}, {"status", 0}});
  const std::string out = log.Finish({}, "ready to boot");
  // The log is declared after the trace and so destroyed before it; taking it off first keeps the
  // trace from holding a pointer to a dead sink.
  trace.RemoveSink(&log);
  const size_t module = out.find("LanWakePei");
  const size_t first = out.find(
      "guest error: unimplemented register read (Chipset pm) at port 0x0408, width 4, value 0x00000000");
  const size_t second =
      out.find("guest error: read of memory no device decodes at 0xF0000000, width 2, value 0xFFFF");
  const size_t count =
      out.find("2 guest errors: firmware touched what the board does not implement (shown under the module)");
  const size_t result = out.find("Result: ready to boot");
  // A text that is not found gives npos, the largest size_t, which would pass as the right side of
  // a less-than check. These assertions stop the test before that.
  ASSERT_NE(module, std::string::npos) << out;
  ASSERT_NE(first, std::string::npos) << out;
  ASSERT_NE(second, std::string::npos) << out;
  ASSERT_NE(count, std::string::npos) << out;
  EXPECT_LT(module, first) << out;
  EXPECT_LT(first, second) << out;
  EXPECT_LT(second, count) << out;
  EXPECT_LT(count, result) << out;
}

// Feeds the same events to a log: a dispatch, then a notification whose first event (an I/O
// access) the summary does not show.
std::string LogOf(bool verbose) {
  Trace trace;
  BootLog log("native", 0, verbose);
  trace.AddSink(&log);
  trace.Record(TracePhase::Dxe, "core", 1000, "module", {{"op", "dispatch"}, {"name", "EcReadyToBootDxe"}});
  trace.Record(TracePhase::Dxe, "core", 2000, "module",
               {{"op", "return"}, {"name", "EcReadyToBootDxe"}, {"status", 0}});
  // The core's notification writes no block of its own; it sets the trigger that the next outside
  // block names.
  trace.Record(TracePhase::Dxe, "core", 5000, "event", {{"op", "notify"}, {"group", "X"}});
  // This opens the outside block at 5200000 ns, but "io" is not a summarized kind, so the start is
  // only provisional.
  trace.Record(TracePhase::Dxe, "EcReadyToBootDxe", 5200000, "io",
               {{"dir", "out"}, {"port", 0x66}, {"width", 1}, {"value", 1}});
  // The first summarized event of the block, 9000 ns later, is the one that must date it in both
  // modes.
  trace.Record(TracePhase::Dxe, "EcReadyToBootDxe", 5209000, "ec",
               {{"dir", "write"}, {"reg", 3}, {"value", 0x1E}});
  std::string out = log.Finish({}, "ready to boot");
  trace.RemoveSink(&log);
  return out;
}

// Keeps the lines that begin with a stamp. The title, the indented details, the raw lines of a
// verbose log and the result fall away, which leaves two logs that can be compared line by line.
std::vector<std::string> StampedLines(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("[", 0) == 0) lines.push_back(line);
  return lines;
}

TEST(BootLogTimes, TheSameWithVerboseOrWithout) {
  const std::vector<std::string> plain = StampedLines(LogOf(false));
  ASSERT_EQ(plain.size(), 3u) << LogOf(false);  // the phase, the dispatch, the notification
  // 5209000 ns is 0.005209 s, the time of the EC write and not of the I/O access before it. The 14
  // characters are the whole stamp, brackets included.
  EXPECT_EQ(plain[2].substr(0, 14), "[    0.005209]") << plain[2];
  EXPECT_EQ(StampedLines(LogOf(true)), plain) << LogOf(true);
}

// The module never returns, so its block is written by Finish, as after a real hang.
TEST(BootLogVerbose, KeepsTheLastEventsOfALongBlockAndSaysHowManyCameBefore) {
  Trace trace;
  BootLog log("native", 0, /*verbose=*/true);
  trace.AddSink(&log);
  trace.Record(TracePhase::Pei, "core", 0, "module", {{"op", "dispatch"}, {"name", "EcInitPei"}});
  // Five more than kMaxRawLines in BootLog.cpp; a change to that limit has to be followed here and
  // in the expected texts.
  constexpr int kEvents = 100005;
  // Each event carries its own number as its value, so a value found in the log tells which event
  // was kept.
  for (int i = 1; i <= kEvents; ++i)
    trace.Record(TracePhase::Pei, "SioEcPei", static_cast<uint64_t>(i), "io",
                 {{"dir", "in"}, {"port", 0x96A}, {"width", 1}, {"value", i}});
  const std::string out = log.Finish({}, "hang");
  trace.RemoveSink(&log);
  EXPECT_NE(out.find("... 5 earlier events left out, the last 100000 follow"), std::string::npos)
      << out.substr(0, 2000);
  // The closing brace is part of the search, so that 5 does not match 50 or 500.
  EXPECT_EQ(out.find("\"value\":5}"), std::string::npos) << "the fifth event is left out";
  EXPECT_NE(out.find("\"value\":6}"), std::string::npos) << "the sixth is the first kept";
  const size_t last = out.find("\"value\":" + std::to_string(kEvents) + "}");
  ASSERT_NE(last, std::string::npos) << "the last event is shown";
  EXPECT_LT(last, out.find("Result: hang"));
}

TEST(BootLogNotes, ANoteAboutAModuleGoesUnderItsLastBlock) {
  Trace trace;
  BootLog log("native", 0);
  trace.AddSink(&log);
  // Both modules return before a note is added, so PolicyUpdatePei's block already has another one
  // after it and its notes must be inserted, not appended.
  for (const char* module : {"PolicyUpdatePei", "SioEcPei"}) {
    trace.Record(TracePhase::Pei, "core", 0, "module", {{"op", "dispatch"}, {"name", module}});
    trace.Record(TracePhase::Pei, "core", 0, "module", {{"op", "return"}, {"name", module}, {"status", 0}});
  }
  log.NoteUnder("PolicyUpdatePei", "first note");
  // Lands after the first note only if that insertion also moved the module's own block end.
  log.NoteUnder("PolicyUpdatePei", "second note");
  // With no block to go under, this one is appended at the end, after SioEcPei's.
  log.NoteUnder("NeverRan", "a note of a module without a block");
  const std::string out = log.Finish({}, "ready to boot");
  trace.RemoveSink(&log);
  const size_t policy = out.find("PolicyUpdatePei"), first = out.find("first note"),
               second = out.find("second note"), sio = out.find("SioEcPei"),
               other = out.find("a note of a module without a block");
  ASSERT_NE(first, std::string::npos) << out;
  ASSERT_NE(second, std::string::npos) << out;
  ASSERT_NE(other, std::string::npos) << out;
  EXPECT_LT(policy, first) << out;
  EXPECT_LT(first, second) << out;
  EXPECT_LT(second, sio) << out;
  EXPECT_LT(sio, other) << out;
}

}  // namespace
}  // namespace corvanix
