// What each boot path costs on the board, module by module: port, MMIO and PCI accesses, EC
// requests, stalls and simulated time. Counted from the boot's events, so the figures are exact
// and the same on every run and on both engines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/Result.h"
#include "Engine/Boot.h"

namespace corvanix {

struct ModuleCost {
  // The module whose run the accesses belong to: the one being dispatched, or outside dispatch
  // (notifications, ready-to-boot) the one whose code runs; "core" for the cores' own.
  std::string module;
  // The module whose code made them, when another one's: EcInitPei's requests run in SioEcPei's
  // EC_REGISTER_PPI functions.
  std::string via;
  uint64_t io = 0;  // port accesses
  uint64_t mmio = 0;
  uint64_t pci = 0;
  uint64_t ec = 0;  // completed EC requests (mailbox requests and writes of the DXE EC route)
  uint64_t stalls = 0;
  uint64_t stallUs = 0;
  uint64_t simNs = 0;  // simulated time its accesses and stalls took

  void Add(const ModuleCost& other);
};

struct PathCost {
  std::string path;                 // "full", "s3", ...
  std::string what;                 // one line: which boot, which settings
  std::string outcome;              // how the boot ended
  std::vector<ModuleCost> modules;  // one row per module and `via`, in order of first access
  ModuleCost total;
};

// Adds up the costs of `events` (JSON trace events) from the one whose seq is `fromSeq` on.
// Simulated time is the time that passed at each access (the clock moves before an access is
// recorded) plus each stall's length (recorded before the clock moves).
std::vector<ModuleCost> CostOfEvents(const std::vector<nlohmann::ordered_json>& events, uint64_t fromSeq = 1);

// Boots each path on `engine` (default settings, default cost model) and counts its costs:
// full (power-on to the end of DXE dispatch), ready-to-boot (one signal after a full boot), S3
// resume, recovery, and the power event with LAN wake allowed and not. A boot that does not end
// as that path should is an error naming the path and the outcome.
Result<std::vector<PathCost>> MeasureBootPaths(EngineKind engine);

nlohmann::ordered_json PathCostJson(const PathCost& path);
// A readable table: one row per module and a total row.
std::string PathCostTable(const PathCost& path);

}  // namespace corvanix
