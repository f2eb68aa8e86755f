// What a campaign found: its boots grouped by behaviour (how each ended, the EC registers and
// tokens it wrote, the modules that failed or never ran), which axes decide the outcome, and for
// every hang and fault the smallest settings that still reproduce it, as a --board file.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Campaign/Sweep.h"
#include "Core/Result.h"
#include "Engine/Boot.h"

namespace corvanix {

// Boots settings (mode, ready-to-boot count, KEY=VALUE) and says how the boot ended: the result
// and reason of a result line. The summary's reproducers are made with it.
using SweepReboot = std::function<nlohmann::ordered_json(const SweepBoot& boot)>;

// The summary as data:
//   {"campaign", "boots", "points", "outcomes": [{"outcome" (from 1), "boots", "first_point",
//     "behaviour", "axes": {AXIS: "any" | [values...]}, "reproducer" (hangs and faults)}...],
//    "deciding_axes": [{"axis", "groups", "split"}...]}
// Outcomes are ordered by how many boots had them, then by their first point. An axis "splits" a
// group of boots that agree on every other axis when they do not all behave the same; an axis
// that splits none does not decide anything in this campaign. A reproducer is
// {"board": {KEY: VALUE...}, "mode", "ready_to_boot", "reason"}: the settings of the outcome's
// boot with the fewest, then reduced one by one (a setting goes when the boot without it ends
// with the same result and reason). `reboot` empty: the boot's settings as they are.
Result<nlohmann::ordered_json> SummarizeSweep(const SweepFile& file, const SweepReboot& reboot);

// The summary for reading; `reproducerPaths` names the board file written for each outcome that
// has a reproducer (empty: the board is printed inline).
std::string FormatSweepSummary(const nlohmann::ordered_json& summary,
                               const std::vector<std::pair<int, std::string>>& reproducerPaths);

}  // namespace corvanix
