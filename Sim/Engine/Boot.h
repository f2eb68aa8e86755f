// A whole simulated boot: power on, PEI, DXE unless the board powered off, ready-to-boot; or a
// boot that stops at the end of one phase so an outside caller can read or call what it published.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Dxe/DxeCore.h"
#include "Engine/DxePhase.h"
#include "Engine/PeiRun.h"

namespace corvanix {

class Platform;

enum class EngineKind { Native, Image };
const char* EngineName(EngineKind kind);

// "full", "s3", "recovery" or a boot mode number (decimal or 0x hex, 32 bits).
Result<uint32_t> ParseBootMode(const std::string& text);

struct BootRequest {
  EngineKind engine = EngineKind::Image;
  uint32_t bootMode = 0;
  std::optional<std::string> boardFile;
  std::vector<std::string> sets;
  std::optional<std::string> nvram;
  bool resetNvram = false;  // start the NV file over from the factory values
  std::optional<std::string> tracePath;
  std::optional<std::string> timelinePath;  // a Chrome trace-event timeline, written as the boot runs
  // With a CPU profile: the instructions module code has run so far in the boot. The timeline then
  // gives each module run the instructions it took, and a counter track of them.
  std::function<uint64_t()> instructions;
  // Keep every event in memory for BootResult::events (tests). A boot without it holds no
  // events: its memory does not grow with its length.
  bool keepEvents = false;
  bool verboseLog = false;            // the boot log lists every event, as the trace has it
  bool keepSummary = false;           // fill BootResult::summary (Engine/BootSummary.h)
  // A whole boot reads back what it published (Engine/Published.h): BootResult::published.
  bool keepPublished = false;
  bool keepBoardAtStart = false;  // fill BootResult::boardAtStart
  std::optional<std::string> fvPath;  // boot the modules of this firmware volume (image engine)
  unsigned readyToBoot = 1;
  unsigned smiY2k = 0;  // Y2K-rollover SMIs raised once DXE dispatch is over
  enum class Until { Full, PeiEnd, DxeDispatchEnd } until = Until::Full;
  // What to do with the booted PEI phase (see PeiRun.h), when `until` is PeiEnd.
  nlohmann::ordered_json peiOps = nlohmann::ordered_json::array();
  // What to do with the booted DXE phase, when `until` is DxeDispatchEnd. Returns an answer (or
  // an error message).
  std::function<Result<nlohmann::ordered_json>(Platform&, DxeCore&, Machine&)> dxeOp;
};

// The exit status of a run of firmware that the machine stopped: 0 when the board powered off
// (the firmware meant it), 1 when it hung or faulted. The one place a stop becomes a status.
int ExitStatus(const MachineStop& stop);

struct BootResult {
  int exitCode = 0;     // 0: ended as the firmware meant (ready-to-boot, or S5)
  std::string outcome;  // one line: how the run ended, or why it could not run
  // How the run ended, as the trace's end record names it: ready_to_boot, powered_off, hang,
  // fault, refused (bad settings or files: nothing ran), or stopped (after the phase a dump or a
  // call asked for).
  std::string result;
  bool setupFailed = false;                    // bad settings, unreadable files, missing build: nothing ran
  std::optional<MachineStop> stop;             // the machine stopped the boot (powered off, hung, faulted)
  std::vector<nlohmann::ordered_json> events;  // only with BootRequest::keepEvents
  uint64_t eventCount = 0;                     // events in the whole boot
  nlohmann::ordered_json peiOps = nlohmann::ordered_json::array();
  std::optional<nlohmann::ordered_json> dxeAnswer;
  nlohmann::json board;              // the board's state when the run ended
  nlohmann::json boardAtStart;       // at power-on, before any module ran (BootRequest::keepBoardAtStart)
  std::vector<std::string> blocked;  // modules that never ran, with why
  std::string log;                   // the readable boot log
  std::string policyRecord;          // PLATFORM_POLICY_PPI's record after PEI (hex), or ""
  nlohmann::ordered_json summary;    // only with BootRequest::keepSummary: what the boot did, as data
  // Only with BootRequest::keepPublished: {"pei": {INTERFACE: text or null}, "dxe": {...}}, each
  // phase read when it ended without a stop (PEI after its dispatch, DXE after ready-to-boot).
  nlohmann::ordered_json published = nlohmann::ordered_json::object();
};

// Engines register their factories here (the image engine lives in its own library).
void RegisterImageEngine(PeiEngineFactory pei, DxeEngineFactory dxe);

BootResult RunBoot(const BootRequest& request);

}  // namespace corvanix
