// Everything one simulated boot runs on, apart from the machine that executes module code: the
// settings, the trace, the board with its devices, the token store and the module stack.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Board/Board.h"
#include "Board/Settings.h"
#include "Core/DispatchOrder.h"
#include "Core/ServiceFailures.h"
#include "Core/ModuleStack.h"
#include "Outside/OutsideContext.h"
#include "Outside/TokenStore.h"
#include "Trace/Trace.h"

namespace corvanix {

// Boot modes the CLI and the scenarios use.
namespace bootmode {
constexpr uint32_t kFullConfiguration = 0x00;
constexpr uint32_t kS3Resume = 0x11;
constexpr uint32_t kRecovery = 0x20;
}  // namespace bootmode

class Platform {
 public:
  Platform(Settings settings, uint32_t bootMode);
  // A platform whose events go to `trace`, one that outlives it (the PEI half of a boot that
  // runs in the same process as the DXE half).
  Platform(Settings settings, uint32_t bootMode, Trace& trace);
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

 private:
  std::unique_ptr<Trace> ownTrace_;
  std::function<const std::string&()> outerCallers_;  // the shared trace's, given back at the end

 public:
  Settings settings;
  Trace& trace;
  Board board;
  TokenStore tokens;
  ModuleStack stack;
  uint32_t bootMode;

  // What the outside components may reach of this platform.
  OutsideContext Outside() { return {settings, board, tokens, stack, bootMode}; }
};

// Hands a core the service failures the settings ask for: `pei.fail.SERVICE` (phase Pei) or
// `dxe.fail.SERVICE` (phase Dxe). Calls are counted from here, so it runs once, before dispatch.
void ApplyServiceFailures(const Settings& settings, Phase phase, ServiceFailures& failures);

// The dispatch order the settings ask for (`dispatch.order`), with no hooks yet.
DispatchHooks PhaseHooks(const Platform& platform);

}  // namespace corvanix
