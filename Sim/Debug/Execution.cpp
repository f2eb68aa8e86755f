#include "Debug/Execution.h"

#include <algorithm>
#include <cstddef>

namespace corvanix {

namespace {
ExecutionRecorder* gRecorder = nullptr;
}  // namespace

void SetBootRecorder(ExecutionRecorder* recorder) { gRecorder = recorder; }
ExecutionRecorder* BootRecorder() { return gRecorder; }

ExecutionRecorder::Phase* ExecutionRecorder::BeginPhase(std::string name, Counter counter) {
  Phase& p = phases_.emplace_back();
  p.name_ = std::move(name);
  p.counter_ = std::move(counter);
  order_.push_back(SIZE_MAX);
  return &p;
}

void ExecutionRecorder::EndPhase(Phase* phase, std::vector<LoadedModule> modules) {
  if (phase == nullptr || phase->ended_) return;
  PhaseRecord record{phase->name_, std::move(modules), {}};
  record.blocks.reserve(phase->blocks_.size());
  for (auto& [key, e] : phase->blocks_) {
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
  for (size_t i = 0; i < phases_.size(); ++i)
    if (order_[i] != SIZE_MAX) out.push_back(std::move(records_[order_[i]]));
  phases_.clear();
  records_.clear();
  order_.clear();
  return out;
}

}  // namespace corvanix
