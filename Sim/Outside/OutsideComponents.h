// The outside components: what the package uses but does not provide. One row each, read by the
// settings schema (the `outside.NAME` key and its help), by PeiOutside, DxeOutside and SmmOutside
// (which rows they install, in this order), by `corvanix settings` and by the fault matrix (a row
// added here gets its fault rows for every module that consumes what it installs).
#pragma once

#include <span>
#include <vector>

#include "Core/Machine.h"

namespace corvanix {

struct OutsideComponentInfo {
  const char* name;                // `outside.NAME`
  Phase phase;                     // Smm: installed in DXE by the SMM components
  const char* installs;            // GUID name of the interface it installs
  std::vector<const char*> reads;  // the settings it reads besides `outside.NAME`
};

std::span<const OutsideComponentInfo> OutsideComponents();

}  // namespace corvanix
