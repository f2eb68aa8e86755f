// `corvanix fv`: packs the built images into the firmware volume, lists a volume, reports sizes.
#pragma once

#include <string>
#include <vector>

namespace corvanix {

struct FvCommand {
  std::string out;     // where to write the volume (default: the build's)
  std::string list;    // a volume to list instead of building one
  std::string report;  // "json": print the sizes
  // Board settings: `fv.top` says where the volume ends, and so where its PEI images are rebased to.
  std::string board;
  std::vector<std::string> sets;
};

// Returns the exit status: 0 done, 1 a malformed volume or a failed write, 2 a missing build or
// bad settings.
int RunFvCommand(const FvCommand& command);

}  // namespace corvanix
