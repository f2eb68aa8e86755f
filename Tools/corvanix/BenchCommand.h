// `corvanix bench`: what a boot costs on the board, how fast the simulator runs it (side by side
// in one run, quoted as ratios), and how far each image is above the bytes it needs.
#pragma once

#include <string>

namespace corvanix {

struct BenchCommand {
  bool json = false;
  std::string runs = "15";  // timed runs per row; the median is quoted
};

// Returns the exit status: 0 the tables were printed, 1 a benchmark boot failed, 2 bad options
// or a missing build.
int RunBenchCommand(const BenchCommand& command);

}  // namespace corvanix
