// The image engine: the real PE32/PE32+ images from build/fw, run under CPU emulation on the same
// cores and board as the native engine.
#pragma once

#include "Engine/DxePhase.h"
#include "Engine/PeiRun.h"

namespace corvanix {

PeiEngineFactory ImagePeiEngine();
DxeEngineFactory ImageDxeEngine();
// Makes `--engine image` available to RunBoot.
void RegisterImageEngineFactories();

// A warm start: while one lives, the image engine keeps between boots what a boot does not change.
// One CPU emulator per phase is reset for each boot instead of made anew, keeping the code it
// translated; the volume and image files, and the checks made on them, are kept until a file
// changes on disk. Every boot still starts from a new board and gives the trace and log a boot in
// a new process gives. Boots that run at once (threads) take emulators of their own.
struct WarmState;
class ImageWarmStart {
 public:
  ImageWarmStart();
  ~ImageWarmStart();
  ImageWarmStart(const ImageWarmStart&) = delete;
  ImageWarmStart& operator=(const ImageWarmStart&) = delete;
  // For a process about to exit: the emulators are left for the system to free with the process.
  void LeaveEmulatorsToProcessExit();
  // Puts what the warm start keeps aside, and back: in between, boots run as with no warm start
  // (a benchmark times warm and cold boots in one process, turn about). No boot may run across
  // either call.
  void Pause();
  void Resume();

 private:
  bool leaveEmulators_ = false;
  WarmState* paused_ = nullptr;  // what Pause put aside
};

}  // namespace corvanix
