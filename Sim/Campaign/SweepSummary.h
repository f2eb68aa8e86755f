// What a campaign found: its boots grouped by behaviour (how each ended and whether that is a
// finding as the fuzzer judges it, the EC registers and tokens it wrote, the interfaces installed,
// the modules that failed or never ran), which axes decide the outcome, and for every outcome the
// smallest settings that still reproduce it, as a --board file.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Campaign/Sweep.h"
#include "Core/Result.h"
#include "Engine/Boot.h"

namespace corvanix {

// Boots settings (mode, ready-to-boot count, KEY=VALUE) and gives the boot's behaviour, as
// Behaviour (Campaign/SweepRun.h) gives it for a result line. The summary's reproducers are made
// with it.
using SweepReboot = std::function<nlohmann::ordered_json(const SweepBoot& boot)>;

// The summary as data:
//   {"campaign", "boots", "points", "outcomes": [{"outcome" (from 1), "boots", "first_point",
//     "behaviour", "axes": {AXIS: "any" | [values...]}, "reproducer"}...],
//    "deciding_axes": [{"axis", "groups", "split"}...]}
// Outcomes are ordered by how many boots had them, then by their first point. An axis "splits" a
// group of boots that agree on every other axis when they do not all behave the same; an axis
// that splits none does not decide anything in this campaign. Every outcome has a reproducer:
// {"board": {KEY: VALUE...}, "mode", "ready_to_boot", "reason", "point", "replays"}: the settings
// of the outcome's boot with the fewest, then reduced one by one: a setting goes when the boot
// without it still ends as the outcome does. A hang or a fault ends the same way when it has the
// same result and reason; any other outcome when it behaves the same in everything the result
// line records (EC writes, tokens, interfaces, failed and blocked modules). "replays" says whether
// the reproducer was booted again and ended so (false: the boot differed when booted alone, and
// the board is the point's settings as they were). `reboot` empty: the boot's settings as they
// are, not booted again, and no "replays".
Result<nlohmann::ordered_json> SummarizeSweep(const SweepFile& file, const SweepReboot& reboot);

// The summary for reading; `reproducerPaths` names the board file written for each outcome that
// has a reproducer (empty: the board is printed inline).
std::string FormatSweepSummary(const nlohmann::ordered_json& summary,
                               const std::vector<std::pair<int, std::string>>& reproducerPaths);

}  // namespace corvanix
