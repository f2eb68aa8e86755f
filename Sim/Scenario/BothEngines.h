// The same boot on the native and the image engine, for scenarios that hold the two to one trace.
#pragma once

#include <gtest/gtest.h>

#include <string>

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

// Both boots were set up and their traces are identical; the differing lines are shown when not.
inline void ExpectSetUpWithOneTrace(const Boots& b) {
  EXPECT_FALSE(b.native.setupFailed) << b.native.outcome;
  EXPECT_FALSE(b.image.setupFailed) << b.image.outcome;
  TraceDiff diff = DiffTraces(b.native.events, b.image.events);
  std::string lines;
  for (const auto& l : diff.lines) lines += l + "\n";
  EXPECT_TRUE(diff.identical) << "native and image traces differ:\n" << lines;
}

}  // namespace corvanix
