/*
 * Collects the code blocks a boot runs, phase by phase, and reports where each phase loaded its
 * images. A phase opened by BeginPhase gathers blocks until EndPhase turns them into a sorted
 * PhaseRecord; TakePhases then hands the records over and empties the recorder. order_ links each
 * begun phase to its record, since phases may end in another order. The image load functions work
 * from those records alone.
 */
#include "Debug/Execution.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <map>

#include "Core/Text.h"

namespace corvanix {

namespace {
// Not owned: only the pointer is stored, so it must be reset before the recorder is destroyed.
ExecutionRecorder* gRecorder = nullptr;
}  // namespace

void SetBootRecorder(ExecutionRecorder* recorder) { gRecorder = recorder; }
ExecutionRecorder* BootRecorder() { return gRecorder; }

ExecutionRecorder::Phase* ExecutionRecorder::BeginPhase(std::string name, Counter counter) {
  // A deque keeps references valid when it grows at the end, so the returned pointer holds until
  // TakePhases clears phases_.
  Phase& p = phases_.emplace_back();
  p.name_ = std::move(name);
  p.counter_ = std::move(counter);
  order_.push_back(SIZE_MAX);
  return &p;
}

void ExecutionRecorder::EndPhase(Phase* phase, std::vector<LoadedModule> modules) {
  // A second call for the same phase adds no second record.
  if (phase == nullptr || phase->ended_) return;
  PhaseRecord record{phase->name_, std::move(modules), {}};
  record.blocks.reserve(phase->blocks_.size());
  for (auto& [key, e] : phase->blocks_) {
    // The counter is asked once per distinct block; a block of 5 instructions run 3 times adds 15
    // to the total.
    if (!e.asked && phase->counter_) e.instructions = phase->counter_(key.address, key.size);
    e.asked = true;
    record.blocks.push_back({key.address, key.size, e.instructions, e.count});
    phase->endedInstructions_ += e.count * e.instructions;
  }
  std::sort(record.blocks.begin(), record.blocks.end(), [](const ExecutedBlock& a, const ExecutedBlock& b) {
    return a.address != b.address ? a.address < b.address : a.size < b.size;
  });
  phase->blocks_.clear();
  phase->counter_ = nullptr;
  phase->ended_ = true;
  // If A and B begin in that order but B ends first, order_ becomes {1, 0}, and TakePhases still
  // gives A before B.
  for (size_t i = 0; i < phases_.size(); ++i)
    if (&phases_[i] == phase) order_[i] = records_.size();
  records_.push_back(std::move(record));
}

uint64_t ExecutionRecorder::Instructions() {
  uint64_t total = 0;
  for (Phase& p : phases_) {
    if (p.ended_) {
      total += p.endedInstructions_;
      continue;
    }
    for (auto& [key, e] : p.blocks_) {
      if (!e.asked && p.counter_) e.instructions = p.counter_(key.address, key.size);
      e.asked = true;
      total += e.count * e.instructions;
    }
  }
  return total;
}

std::vector<PhaseRecord> ExecutionRecorder::TakePhases() {
  std::vector<PhaseRecord> out;
  // A phase that has not ended has no record and is left out.
  for (size_t i = 0; i < phases_.size(); ++i)
    if (order_[i] != SIZE_MAX) out.push_back(std::move(records_[order_[i]]));
  phases_.clear();
  records_.clear();
  order_.clear();
  return out;
}

nlohmann::ordered_json ImageLoadJson(const LoadedModule& m) {
  nlohmann::ordered_json out = {{"base", Hex(m.base)}, {"size", m.size}};
  if (m.first != 0 && m.first != m.base) out["first"] = Hex(m.first);
  return out;
}

void AddImageLoads(nlohmann::ordered_json& modules, const std::vector<PhaseRecord>& phases) {
  // The summary names phases as the trace does ("pei"), the recorder as the engine does ("PEI").
  const auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
  };
  std::map<std::pair<std::string, std::string>, size_t> taken;  // loads given, by phase and name
  for (auto& row : modules) {
    if (!row.is_object() || !row["phase"].is_string() || !row["name"].is_string()) continue;
    // The SMM instance of a driver is a second load of its image by the DXE phase.
    const std::string name = row["name"], phase = row["phase"] == "smm" ? "dxe" : row["phase"];
    size_t& n = taken[{phase, name}];
    size_t seen = 0;
    for (const PhaseRecord& p : phases) {
      if (lower(p.phase) != phase) continue;
      for (const LoadedModule& m : p.modules) {
        if (m.name != name) continue;
        // With n at 1, the first matching load is passed over (seen 0) and the second is taken
        // (seen 1).
        if (seen++ == n) {
          row["image"] = ImageLoadJson(m);
          break;
        }
      }
      // The break above leaves only the module loop; this one ends the search through the phases.
      if (row.contains("image")) break;
    }
    // Counted even when no load was found, so each row keeps its own place in the sequence.
    ++n;
  }
}

std::string ImageLoadsTable(const std::vector<PhaseRecord>& phases) {
  std::string out = "phase  module                 base        first       end         size    side file\n";
  for (const PhaseRecord& p : phases) {
    for (const LoadedModule& m : p.modules) {
      const Addr first = m.first != 0 ? m.first : m.base;
      char line[512];
      std::snprintf(line, sizeof line, "%-5s  %-22s %-11s %-11s %-11s %-7llu %s\n", p.phase.c_str(),
                    m.name.c_str(), Hex(m.base, 8).c_str(), Hex(first, 8).c_str(), Hex(m.base + m.size, 8).c_str(),
                    static_cast<unsigned long long>(m.size), m.debugPath.c_str());
      out += line;
    }
  }
  return out;
}

}  // namespace corvanix
