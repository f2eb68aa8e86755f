// The outside components: what the package uses but does not provide. One row each, read by the
// settings schema (the `outside.NAME` key and its help, and the keys the row registers), by
// PeiOutside, DxeOutside and SmmOutside (which rows they install, in this order), by `corvanix
// settings` and by the fault matrix (a row added here gets its fault rows for every module that
// consumes what it installs).
#pragma once

#include <span>
#include <string>

#include "Core/Machine.h"

namespace corvanix {

class SettingsSchema;

struct OutsideComponentInfo {
  const char* name;      // `outside.NAME`
  Phase phase;           // Smm: installed in DXE by the SMM components
  const char* installs;  // GUID name of the interface it installs
  // Registers the settings it reads besides `outside.NAME`, with `reader` as their reader; none
  // when it reads nothing else.
  void (*registerKeys)(SettingsSchema& schema, const std::string& reader);
};

std::span<const OutsideComponentInfo> OutsideComponents();

// The reader name of a row's settings: "outside component NAME".
std::string OutsideReader(const OutsideComponentInfo& component);

// Each row's `outside.NAME` key, then the keys the row registers.
void RegisterOutsideKeys(SettingsSchema& schema);

}  // namespace corvanix
