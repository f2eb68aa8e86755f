// corvanix boot --repeat N: the same boot N times in one process, as a warm start.
#pragma once

#include "Engine/Boot.h"
#include "LogStyle.h"

namespace corvanix {

// Runs `request` `times` times, one boot after the other, each from a new board. The image engine
// keeps its emulators (with the code they translated) and the files it read and checked from one
// boot to the next. Prints the first boot's log, and a later boot's log only where it differs from
// the boot before it (an NV store shared by the boots can make them differ); a trace or timeline
// file holds the last boot's. Then one line on standard error: how many boots ran and their times.
// Returns 0 when every boot ended as the firmware meant, else the exit code of the first that did
// not; a setup error ends the run at once (exit 2).
int RunRepeatedBoots(const BootRequest& request, unsigned times, const LogStyle& style);

}  // namespace corvanix
