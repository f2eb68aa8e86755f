/*
 * Turns recorded blocks into coverage by line and by function. AddBoot sums the runs of each block
 * under its image's name and its offset in that image; Counts joins those sums with the image's
 * line table and function list, and both Summary and Lcov are built on what it returns. Boots must
 * be added before either is called, since they read the sums as they stand. Drcov takes no part in
 * this: it is static and writes the phases handed to it straight into a log.
 */
#include "Debug/Coverage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace corvanix {

void Coverage::AddBoot(const std::vector<PhaseRecord>& phases) {
  for (const PhaseRecord& phase : phases) {
    for (const ExecutedBlock& b : phase.blocks) {
      const LoadedModule* m = ModuleHolding(phase.modules, b.address);
      if (m == nullptr) continue;
      // The key is the offset from the load address, so an image loaded at 0x20000000 in one boot
      // and at 0x40000000 in the next adds to the same entry. Blocks of an image that is not in
      // images_ are stored too, but Summary and Lcov never look them up.
      blocks_[m->name][{static_cast<uint32_t>(b.address - m->base), b.size}] += b.count;
    }
  }
}

namespace {

// Times the instruction at each of `points` (sorted) ran: the runs of every block that holds it.
std::vector<uint64_t> RunsAt(const std::map<std::pair<uint32_t, uint32_t>, uint64_t>& blocks,
                             const std::vector<uint32_t>& points) {
  // A block adds its runs from its first byte to its end: a sweep over the starts and the ends.
  std::vector<std::pair<uint64_t, int64_t>> edges;
  edges.reserve(blocks.size() * 2);
  for (const auto& [block, runs] : blocks) {
    edges.push_back({block.first, static_cast<int64_t>(runs)});
    // The end is exclusive, and is summed in 64 bits so that a block at the top of the 32-bit
    // range cannot wrap. Blocks {0x10, 0x20} with 2 runs and {0x20, 0x10} with 3 give 2 at 0x10, 5
    // at 0x20 and 0 at 0x30.
    edges.push_back({static_cast<uint64_t>(block.first) + block.second, -static_cast<int64_t>(runs)});
  }
  std::sort(edges.begin(), edges.end());
  std::vector<uint64_t> out(points.size());
  int64_t running = 0;
  size_t e = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    while (e < edges.size() && edges[e].first <= points[i]) running += edges[e++].second;
    out[i] = static_cast<uint64_t>(std::max<int64_t>(running, 0));
  }
  return out;
}

std::string BaseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

}  // namespace

std::map<std::string, Coverage::FileCounts> Coverage::Counts(const CoveredImage& image, bool* symbols) const {
  std::map<std::string, FileCounts> out;
  auto info = DebugInfoFor(image.imagePath, image.debugPath);
  *symbols = info != nullptr;
  if (!info) return out;
  static const std::map<std::pair<uint32_t, uint32_t>, uint64_t> kNone;
  auto it = blocks_.find(image.name);
  // An image that no boot ran gets the empty map, so its lines are still listed, with zero runs.
  const auto& blocks = it == blocks_.end() ? kNone : it->second;

  // The first instruction of every statement, then every function's entry.
  std::vector<uint32_t> points;
  for (const DebugInfo::Statement& row : info->Statements())
    if (row.stmt && row.at.line != 0) points.push_back(row.rva);
  std::vector<const FunctionRange*> functions;
  for (const FunctionRange& f : info->Functions())
    if (f.depth == 0 && f.first < f.end) functions.push_back(&f);
  // The statements come first in points and the functions after them, so function f is at index
  // statements + f.
  const size_t statements = points.size();
  for (const FunctionRange* f : functions) points.push_back(f->first);
  std::vector<uint32_t> sorted = points;
  std::sort(sorted.begin(), sorted.end());
  const std::vector<uint64_t> sortedRuns = RunsAt(blocks, sorted);
  // Each rva asked for was put in points, so lower_bound lands on an equal value.
  auto runs = [&](uint32_t rva) {
    return sortedRuns[static_cast<size_t>(std::lower_bound(sorted.begin(), sorted.end(), rva) -
                                          sorted.begin())];
  };

  size_t i = 0;
  for (const DebugInfo::Statement& row : info->Statements()) {
    // This test must stay the same as the one that filled points, or i falls out of step with the
    // rows.
    if (!row.stmt || row.at.line == 0) continue;
    // A line of several statements ran as often as the one that ran most.
    uint64_t& line = out[row.at.file].lines[row.at.line];
    line = std::max(line, runs(points[i++]));
  }
  for (size_t f = 0; f < functions.size(); ++f) {
    auto at = info->LineAt(functions[f]->first);
    if (!at || at->line == 0) continue;
    out[at->file].functions[{functions[f]->name, at->line}] += runs(points[statements + f]);
  }
  return out;
}

std::vector<ModuleCoverage> Coverage::Summary() const {
  std::vector<ModuleCoverage> out;
  for (const CoveredImage& image : images_) {
    ModuleCoverage m;
    m.name = image.name;
    for (const auto& [file, counts] : Counts(image, &m.symbols)) {
      std::string missed;
      uint32_t from = 0, to = 0;
      auto flush = [&] {
        if (from == 0) return;
        missed += (missed.empty() ? "" : ", ") + std::to_string(from);
        if (to != from) missed += "-" + std::to_string(to);
        from = 0;
      };
      // The map yields lines in rising order. With 40, 41, 42 and 44 missed and 43 without code,
      // 44 is not to + 1, so the text becomes "40-42, 44".
      for (const auto& [line, runs] : counts.lines) {
        ++m.lines;
        if (runs != 0) {
          ++m.linesHit;
          flush();
        } else if (from != 0 && line == to + 1) {
          to = line;
        } else {
          flush();
          from = to = line;
        }
      }
      // A run that reaches the file's last listed line is still open here.
      flush();
      if (!missed.empty()) m.missed.push_back(BaseName(file) + ": " + missed);
      for (const auto& [function, runs] : counts.functions) {
        ++m.functions;
        if (runs != 0) ++m.functionsHit;
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::string Coverage::Lcov(const std::string& testName) const {
  std::map<std::string, FileCounts> all;
  for (const CoveredImage& image : images_) {
    bool symbols = false;
    for (auto& [file, counts] : Counts(image, &symbols)) {
      FileCounts& into = all[file];
      for (const auto& [line, runs] : counts.lines) into.lines[line] += runs;
      for (const auto& [function, runs] : counts.functions) into.functions[function] += runs;
    }
  }
  std::string out = "TN:" + testName + "\n";
  for (const auto& [file, counts] : all) {
    out += "SF:" + file + "\n";
    size_t hit = 0;
    for (const auto& [function, runs] : counts.functions)
      out += "FN:" + std::to_string(function.second) + "," + function.first + "\n";
    for (const auto& [function, runs] : counts.functions) {
      out += "FNDA:" + std::to_string(runs) + "," + function.first + "\n";
      if (runs != 0) ++hit;
    }
    out += "FNF:" + std::to_string(counts.functions.size()) + "\nFNH:" + std::to_string(hit) + "\n";
    hit = 0;
    for (const auto& [line, runs] : counts.lines) {
      out += "DA:" + std::to_string(line) + "," + std::to_string(runs) + "\n";
      if (runs != 0) ++hit;
    }
    out += "LF:" + std::to_string(counts.lines.size()) + "\nLH:" + std::to_string(hit) + "\nend_of_record\n";
  }
  return out;
}

std::string Coverage::Drcov(const std::vector<PhaseRecord>& phases) {
  std::vector<const LoadedModule*> modules;
  for (const PhaseRecord& phase : phases)
    for (const LoadedModule& m : phase.modules) modules.push_back(&m);
  std::string out = "DRCOV VERSION: 2\nDRCOV FLAVOR: corvanix\n";
  out += "Module Table: version 2, count " + std::to_string(modules.size()) + "\n";
  out += "Columns: id, base, end, entry, checksum, timestamp, path\n";
  char row[160];
  for (size_t i = 0; i < modules.size(); ++i) {
    std::snprintf(row, sizeof row, "%3zu, 0x%016llx, 0x%016llx, 0x%016llx, 0x%08x, 0x%08x, ", i,
                  static_cast<unsigned long long>(modules[i]->base),
                  static_cast<unsigned long long>(modules[i]->base + modules[i]->size), 0ull, 0u, 0u);
    out += row + modules[i]->imagePath + "\n";
  }
  std::string table;
  size_t count = 0;
  size_t first = 0;  // the module id of the phase's first load
  for (const PhaseRecord& phase : phases) {
    for (const ExecutedBlock& b : phase.blocks) {
      const LoadedModule* m = ModuleHolding(phase.modules, b.address);
      // The size field of an entry has 16 bits, so a longer block is dropped rather than cut
      // short.
      if (m == nullptr || b.size > 0xFFFF) continue;
      const uint32_t start = static_cast<uint32_t>(b.address - m->base);
      const uint16_t size = static_cast<uint16_t>(b.size);
      // The pointer lies in phase.modules, so the difference is the index in this phase, and first
      // shifts it to the index in the whole table. With one module in the first phase, the second
      // module of the next has id 1 + 1 = 2.
      const uint16_t id = static_cast<uint16_t>(first + static_cast<size_t>(m - phase.modules.data()));
      // Laid out low byte first by hand, so the log does not depend on the host's byte order.
      uint8_t entry[8] = {static_cast<uint8_t>(start),       static_cast<uint8_t>(start >> 8),
                          static_cast<uint8_t>(start >> 16), static_cast<uint8_t>(start >> 24),
                          static_cast<uint8_t>(size),        static_cast<uint8_t>(size >> 8),
                          static_cast<uint8_t>(id),          static_cast<uint8_t>(id >> 8)};
      table.append(reinterpret_cast<const char*>(entry), sizeof entry);
      ++count;
    }
    // Phases without blocks count too, because their modules are in the table.
    first += phase.modules.size();
  }
  return out + "BB Table: " + std::to_string(count) + " bbs\n" + table;
}

}  // namespace corvanix
