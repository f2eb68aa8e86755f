/*
 * Adds up how often each block of code ran into instruction totals per module and per function,
 * and prints them as a text table. MakeProfile finds the image and function that hold each block's
 * address, sums in maps keyed by phase and names, then sorts both lists busiest first.
 * ProfileTable relies on that order to show the first functions under each module and fold the
 * rest into one line.
 */
#include "Debug/Profile.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <tuple>

namespace corvanix {

CpuProfile MakeProfile(const std::vector<PhaseRecord>& phases) {
  CpuProfile out;
  // The phase is part of both keys, so a module that runs in two phases gets two entries, while
  // images of one name within a phase share one.
  std::map<std::pair<std::string, std::string>, ProfileEntry> modules;
  std::map<std::tuple<std::string, std::string, std::string>, ProfileEntry> functions;
  for (const PhaseRecord& phase : phases) {
    for (const ExecutedBlock& b : phase.blocks) {
      // A block of 5 instructions that ran 3 times adds 15 instructions and 3 blocks.
      const uint64_t instructions = b.count * b.instructions;
      out.instructions += instructions;
      out.blocks += b.count;
      // A zero length means the instructions could not be counted. This counts such records, not
      // their runs: one that ran 1000 times adds 1 here and 1000 to the blocks.
      if (b.instructions == 0) ++out.unknownBlocks;
      const LoadedModule* m = ModuleHolding(phase.modules, b.address);
      // Code outside the images gets an entry of its own, so the module entries still add up to
      // the totals.
      const std::string name = m != nullptr ? m->name : "(outside the images)";
      ProfileEntry& module = modules[{phase.phase, name}];
      module.phase = phase.phase;
      module.module = name;
      module.instructions += instructions;
      module.blocks += b.count;
      std::string function = "(no symbols)", file;
      if (m != nullptr) {
        if (auto info = DebugInfoFor(m->imagePath, m->debugPath)) {
          // Symbols are looked up by offset from the load address: 0x801234 in an image at
          // 0x800000 is 0x1234.
          const uint32_t rva = static_cast<uint32_t>(b.address - m->base);
          const FunctionRange* f = info->FunctionAt(rva);
          function = f != nullptr ? f->name : "(no function)";
          // The line is that of the function's start, not the block's, so code inlined from a
          // header doesn't change the file. Only the last path component stays; with no slash,
          // npos + 1 is 0 and keeps the whole name.
          if (f != nullptr)
            if (auto at = info->LineAt(f->first)) file = at->file.substr(at->file.find_last_of('/') + 1);
        }
      }
      // The file is not in the key: functions of one name in a module share an entry.
      ProfileEntry& entry = functions[{phase.phase, name, function}];
      entry.phase = phase.phase;
      entry.module = name;
      entry.function = function;
      entry.file = file;
      entry.instructions += instructions;
      entry.blocks += b.count;
    }
  }
  // Equal counts fall back to the names, which makes the order the same from run to run.
  auto busiest = [](const ProfileEntry& a, const ProfileEntry& b) {
    return a.instructions != b.instructions
               ? a.instructions > b.instructions
               : std::tie(a.phase, a.module, a.function) < std::tie(b.phase, b.module, b.function);
  };
  for (auto& [key, e] : modules) out.modules.push_back(std::move(e));
  for (auto& [key, e] : functions) out.functions.push_back(std::move(e));
  std::sort(out.modules.begin(), out.modules.end(), busiest);
  std::sort(out.functions.begin(), out.functions.end(), busiest);
  return out;
}

std::string ProfileTable(const CpuProfile& profile, size_t perModule) {
  char line[256];
  std::string out;
  std::snprintf(
      line, sizeof line, "CPU profile: %llu instructions in %llu blocks, by the image whose code ran them\n",
      static_cast<unsigned long long>(profile.instructions), static_cast<unsigned long long>(profile.blocks));
  out += line;
  std::snprintf(line, sizeof line, "%-5s %-50s %14s %7s %12s\n", "PHASE", "MODULE / FUNCTION (FILE)",
                "INSTRUCTIONS", "SHARE", "BLOCKS");
  out += line;
  // Without instructions, dividing by 1 shows shares of 0.00% instead of dividing zero by zero.
  const double total = profile.instructions == 0 ? 1.0 : static_cast<double>(profile.instructions);
  for (const ProfileEntry& m : profile.modules) {
    std::snprintf(line, sizeof line, "%-5s %-50s %14llu %6.2f%% %12llu\n", m.phase.c_str(), m.module.c_str(),
                  static_cast<unsigned long long>(m.instructions),
                  100.0 * static_cast<double>(m.instructions) / total,
                  static_cast<unsigned long long>(m.blocks));
    out += line;
    size_t shown = 0, left = 0;
    uint64_t leftInstructions = 0;
    // The list is sorted across modules, so the matches come busiest first. With perModule 2 and
    // counts 50, 30, 15 and 5, two lines are printed and the last becomes "2 more functions" with
    // 20.
    for (const ProfileEntry& f : profile.functions) {
      if (f.phase != m.phase || f.module != m.module) continue;
      if (shown == perModule) {
        ++left;
        leftInstructions += f.instructions;
        continue;
      }
      ++shown;
      const std::string name = "  " + f.function + (f.file.empty() ? "" : " (" + f.file + ")");
      std::snprintf(line, sizeof line, "%-5s %-50s %14llu %6.2f%% %12llu\n", "", name.c_str(),
                    static_cast<unsigned long long>(f.instructions),
                    100.0 * static_cast<double>(f.instructions) / total,
                    static_cast<unsigned long long>(f.blocks));
      out += line;
    }
    if (left != 0) {
      const std::string name = "  " + std::to_string(left) + " more function" + (left == 1 ? "" : "s");
      std::snprintf(line, sizeof line, "%-5s %-50s %14llu %6.2f%%\n", "", name.c_str(),
                    static_cast<unsigned long long>(leftInstructions),
                    100.0 * static_cast<double>(leftInstructions) / total);
      out += line;
    }
  }
  // The runs of these blocks are still in the BLOCKS column, so a row can show blocks with no
  // instructions.
  if (profile.unknownBlocks != 0)
    out += "(" + std::to_string(profile.unknownBlocks) +
           " blocks whose instructions the emulator could not count are left out of the instructions)\n";
  return out;
}

}  // namespace corvanix
