// corvanix boot [--repeat N]: one boot, or the same boot N times in one process, as a warm start.
#pragma once

#include "Engine/Boot.h"
#include "LogStyle.h"

namespace corvanix {

// Runs `request` `times` times, one boot after the other, each from a new board, as a warm start:
// the image engine keeps its emulators (with the code they translated) and the files it read and
// checked from one boot to the next.
// One boot prints its log, and its reason on standard error when it did not end as the firmware
// meant. Several print the first boot's log, and a later boot's log only where it differs from the
// boot before it (an NV store shared by the boots can make them differ); a trace or timeline file
// holds the last boot's; then one line on standard error: how many boots ran and their times.
// Returns 0 when every boot ended as the firmware meant, else the exit code of the first that did
// not; a setup error ends the run at once (exit 2). The process is to exit after it: the emulators
// are left to the system. With style.json one boot prints one JSON object instead of its log
// (result, reason, exit, then what the boot did: Engine/BootSummary.h, and "blocked"). With
// `progress` (and not quiet) a terminal shows how a long run goes (ProgressLine).
int RunBootCommand(const BootRequest& request, unsigned times, const LogStyle& style, bool progress = true);

}  // namespace corvanix
