// The CPU profile of a boot on the image engine: instructions and blocks run, by the image whose
// code ran them and by function within it (the innermost function, an inlined one included, from
// the image's side file).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Debug/Execution.h"

namespace corvanix {

struct ProfileEntry {
  std::string phase;     // "PEI", "DXE"
  std::string module;    // the image
  std::string function;  // "" for a module's total; "(no symbols)" where no side file names it
  std::string file;      // the function's source file, without its folder
  uint64_t instructions = 0;
  uint64_t blocks = 0;  // blocks entered
};

struct CpuProfile {
  uint64_t instructions = 0, blocks = 0;
  uint64_t unknownBlocks = 0;           // blocks whose instructions the emulator could not count
  std::vector<ProfileEntry> modules;    // most instructions first
  std::vector<ProfileEntry> functions;  // most instructions first
};

CpuProfile MakeProfile(const std::vector<PhaseRecord>& phases);

// A table: each module with its share, under it its `perModule` busiest functions.
std::string ProfileTable(const CpuProfile& profile, size_t perModule);

}  // namespace corvanix
