// The same boot on the native and the image engine, for scenarios that hold the two to one trace.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "Engine/Boot.h"
#include "Engine/ImageEngine.h"
#include "Trace/Trace.h"

namespace corvanix {

struct Boots {
  BootResult native;
  BootResult image;
};

// Runs `request` on the native engine, then on the image engine, keeping the events of both
// (the request's own engine is not used).
inline Boots BootOnBothEngines(BootRequest request) {
  RegisterImageEngineFactories();
  request.keepEvents = true;
  Boots b;
  request.engine = EngineKind::Native;
  b.native = RunBoot(request);
  request.engine = EngineKind::Image;
  b.image = RunBoot(request);
  return b;
}

// A diagnosis without the code the image engine names after the module ("in EcInitPei, IoRead8
// (PortIoLibFw.cpp:3) called from ... in SioEcPei, pc 0xFF805450; ..." -> "in EcInitPei; ..."): the native engine's diagnosis of the same ending.
inline std::string WithoutCodePlace(const std::string& outcome) {
  static const std::regex place(", [^;]*?pc 0x[0-9A-F]+");
  return std::regex_replace(outcome, place, "", std::regex_constants::format_first_only);
}

// Two boots' traces are the same event for event; when not, `what` and the first differing lines
// are shown.
// The end record's reason is compared without the code the image engine names.
inline void ExpectSameTrace(std::vector<nlohmann::ordered_json> a, std::vector<nlohmann::ordered_json> b,
                            const std::string& what = "native and image traces differ") {
  constexpr size_t kShownLines = 20;
  for (auto* events : {&a, &b})
    if (!events->empty() && events->back().value("kind", "") == "end" && events->back()["reason"].is_string())
      events->back()["reason"] = WithoutCodePlace(events->back()["reason"].get<std::string>());
  TraceDiff diff = DiffTraces(a, b);
  std::string lines;
  for (size_t i = 0; i < diff.lines.size() && i < kShownLines; ++i) lines += diff.lines[i] + "\n";
  EXPECT_TRUE(diff.identical) << what << ":\n" << lines;
}

// The firmware touched nothing the board does not implement: no `guest_error` in the trace.
inline void ExpectNoGuestError(const std::vector<nlohmann::ordered_json>& events) {
  for (const auto& e : events)
    if (e["kind"] == "guest_error") ADD_FAILURE() << "guest error: " << e.dump();
}

// Both boots were set up and their traces are identical; the differing lines are shown when not.
// Neither touched what the board does not implement.
inline void ExpectSetUpWithOneTrace(const Boots& b) {
  ExpectNoGuestError(b.native.events);
  EXPECT_FALSE(b.native.setupFailed) << b.native.outcome;
  EXPECT_FALSE(b.image.setupFailed) << b.image.outcome;
  ExpectSameTrace(b.native.events, b.image.events);
}

// Both boots ended the same way, and their traces are identical; neither touched what the board
// does not implement.
inline void ExpectSameEndingAndTrace(const Boots& b) {
  ExpectNoGuestError(b.native.events);
  EXPECT_EQ(b.native.exitCode, b.image.exitCode) << b.native.outcome << " | " << b.image.outcome;
  EXPECT_EQ(b.native.outcome, WithoutCodePlace(b.image.outcome));
  ExpectSameTrace(b.native.events, b.image.events);
}

}  // namespace corvanix
