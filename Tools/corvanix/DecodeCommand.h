// `corvanix dump NAME --decode`: boots, then prints a published structure as named fields and rows.
#pragma once

#include <string>

#include "Engine/Boot.h"

namespace corvanix {

// Boots as `request` says (up to the end of the phase the structure lives in, or `phase` when
// given) and prints the decoded structure. Returns the exit status: 0 printed, 1 the boot or the
// read failed, 2 an unknown name.
int RunDecodedDump(const std::string& target, const std::string& phase, BootRequest request);

}  // namespace corvanix
