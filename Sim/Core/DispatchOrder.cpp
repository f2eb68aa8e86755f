#include "Core/DispatchOrder.h"

#include <vector>

namespace corvanix {

DispatchPicker::DispatchPicker(DispatchOrder order, size_t count)
    : order_(order), count_(count), state_(order.seed) {}

size_t DispatchPicker::At(size_t position) const {
  return order_.kind == DispatchOrder::Kind::Reverse ? count_ - 1 - position : position;
}

// SplitMix64: small, and the same sequence for a seed on every build and host.
uint64_t DispatchPicker::Random() {
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::optional<size_t> DispatchPicker::Next(const std::function<bool(size_t)>& ready) {
  if (order_.kind == DispatchOrder::Kind::Shuffle) {
    std::vector<size_t> candidates;
    for (size_t i = 0; i < count_; ++i)
      if (ready(i)) candidates.push_back(i);
    if (candidates.empty()) return std::nullopt;
    return candidates[Random() % candidates.size()];
  }
  for (;;) {
    while (cursor_ < count_) {
      const size_t i = At(cursor_++);
      if (ready(i)) {
        progress_ = true;
        return i;
      }
    }
    // A pass that ran nothing ends the dispatch: nothing can have become ready since.
    if (!progress_) {
      // The next call (after something else was installed) starts a new pass.
      cursor_ = 0;
      return std::nullopt;
    }
    progress_ = false;
    cursor_ = 0;
  }
}

}  // namespace corvanix
