// Line coverage of the images from the blocks the emulator ran, over one or several boots: each
// block is placed in the image that holds it, and a line of source counts as run when the first
// instruction of one of its statements lies in a block that ran (the line table of the image's
// side file). Written as an lcov tracefile, and each boot as a drcov log of its blocks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Debug/Execution.h"

namespace corvanix {

// An image of the build, whose lines are counted whether or not a boot ran it.
struct CoveredImage {
  std::string name;
  std::string imagePath, debugPath;
};

struct ModuleCoverage {
  std::string name;
  bool symbols = false;  // its side file was read; without one nothing is counted
  size_t lines = 0, linesHit = 0;
  size_t functions = 0, functionsHit = 0;
  // The lines never run, by file: "LanWakePei.cpp: 40-44, 57".
  std::vector<std::string> missed;
};

class Coverage {
 public:
  explicit Coverage(std::vector<CoveredImage> images) : images_(std::move(images)) {}

  // Adds the blocks of one boot. Blocks outside the images (none, as the machine maps them) and
  // in images that are not in the list are left out.
  void AddBoot(const std::vector<PhaseRecord>& phases);

  // Per image, in the order given.
  std::vector<ModuleCoverage> Summary() const;

  // The lcov tracefile (geninfo's format: SF, FN, FNDA, FNF, FNH, DA, LF, LH per source file),
  // the counts of every image summed by file and line.
  std::string Lcov(const std::string& testName) const;

  // One boot as a drcov log (version 2): its loaded images as the module table, every block that
  // ran once in the binary block table (offset from the image's base, size, module id).
  static std::string Drcov(const std::vector<PhaseRecord>& phases);

 private:
  struct FileCounts {
    std::map<uint32_t, uint64_t> lines;                              // line -> times run
    std::map<std::pair<std::string, uint32_t>, uint64_t> functions;  // (name, line) -> times entered
  };
  // The counts of one image by source file.
  std::map<std::string, FileCounts> Counts(const CoveredImage& image, bool* symbols) const;

  std::vector<CoveredImage> images_;
  std::map<std::string, std::map<std::pair<uint32_t, uint32_t>, uint64_t>>
      blocks_;  // image -> (rva, size) -> runs
};

}  // namespace corvanix
