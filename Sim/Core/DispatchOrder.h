// The order a dispatcher picks among the modules whose DEPEX holds, as the `dispatch.order`
// board setting says. A PI core may dispatch ready modules in any order; `volume` is the order of
// files in the volume, pass after pass (each pass goes through the list once and runs what can
// run), `reverse` the same passes from the last file to the first, and `shuffle:SEED` picks one
// ready module at random (seeded, so the same seed gives the same order) before each dispatch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace corvanix {

struct DispatchOrder {
  enum class Kind { Volume, Reverse, Shuffle };
  Kind kind = Kind::Volume;
  uint64_t seed = 0;  // Shuffle only
};

// Picks modules 0..count-1 one at a time. The dispatcher says which are ready (DEPEX holds, not
// run yet); Next answers the one to run now, or nothing when none is ready.
class DispatchPicker {
 public:
  DispatchPicker(DispatchOrder order, size_t count);

  std::optional<size_t> Next(const std::function<bool(size_t)>& ready);

 private:
  size_t At(size_t position) const;
  uint64_t Random();

  DispatchOrder order_;
  size_t count_;
  size_t cursor_ = 0;      // volume/reverse: the next position of the current pass
  bool progress_ = false;  // volume/reverse: something ran in the current pass
  uint64_t state_;
};

// What a phase's dispatcher asks of the boot around it. Both hooks may be empty.
struct DispatchHooks {
  DispatchOrder order;
  // The Nth module of the phase (from 1) has returned: what is due after it arrives now.
  std::function<void(size_t dispatched)> afterModule;
  // Nothing more can run: what comes late arrives now. True when anything was installed (the
  // dispatcher then goes on with what became ready).
  std::function<bool()> whenStuck;
};

}  // namespace corvanix
