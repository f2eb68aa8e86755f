// What module code ran in a boot on the image engine, block by block, with the images each phase
// loaded: what coverage and the CPU profile are made from. A command that wants it sets a
// recorder for the process (SetBootRecorder); each phase of the image engine then records into it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/Machine.h"
#include "Debug/CodeMap.h"

namespace corvanix {

struct ExecutedBlock {
  Addr address = 0;
  uint32_t size = 0;          // bytes
  uint32_t instructions = 0;  // in one run of the block; 0 when the emulator could not tell
  uint64_t count = 0;         // times it ran
};

struct PhaseRecord {
  std::string phase;                  // "PEI", "DXE"
  std::vector<LoadedModule> modules;  // every load of the phase, in load order
  std::vector<ExecutedBlock> blocks;  // by address, then size
};

class ExecutionRecorder {
 public:
  // A recorder without `countBlocks` keeps only where each phase loaded its images: the boot
  // runs at full speed, with no hook on its blocks.
  explicit ExecutionRecorder(bool countBlocks = true) : countBlocks_(countBlocks) {}
  bool CountsBlocks() const { return countBlocks_; }

  // The instructions of a block (ImageMachine::InstructionsInBlock), asked outside the emulator.
  using Counter = std::function<uint32_t(Addr address, uint32_t size)>;

  // One phase's record while it runs. Blocks are counted as they run; their instructions are
  // asked for later, from host code.
  class Phase {
   public:
    void OnBlock(Addr address, uint32_t size) {
      Entry& e = blocks_[Key{address, size}];
      ++e.count;
    }

   private:
    friend class ExecutionRecorder;
    struct Key {
      Addr address;
      uint32_t size;
      bool operator==(const Key&) const = default;
    };
    struct Hash {
      size_t operator()(const Key& k) const { return std::hash<uint64_t>()(k.address * 131 + k.size); }
    };
    struct Entry {
      uint64_t count = 0;
      uint32_t instructions = 0;
      bool asked = false;
    };
    std::string name_;
    Counter counter_;
    std::unordered_map<Key, Entry, Hash> blocks_;
    bool ended_ = false;
    uint64_t endedInstructions_ = 0;
  };

  // A phase begins (its machine is made) and ends (its modules are done); the record of an ended
  // phase is kept in the order the phases began.
  Phase* BeginPhase(std::string name, Counter counter);
  void EndPhase(Phase* phase, std::vector<LoadedModule> modules);

  // Instructions run so far in this boot, every phase counted (from host code only).
  uint64_t Instructions();

  // The phases recorded, after the boot (every phase ended), in the order they began. Taking
  // them starts the record of a new boot.
  std::vector<PhaseRecord> TakePhases();

 private:
  bool countBlocks_;
  std::deque<Phase> phases_;
  std::vector<PhaseRecord> records_;  // by phase, for those ended
  std::vector<size_t> order_;         // the record of phases_[i], or SIZE_MAX while it runs
};

// Where each image of a boot was loaded, for a module record: {"base", "size"}, and "first" when
// the image's own bytes begin above its base (a TE image run in place). Addresses are hex text.
nlohmann::ordered_json ImageLoadJson(const LoadedModule& m);
// Adds "image" (ImageLoadJson) to each row of a boot summary's "modules" (Engine/BootSummary.h):
// the Nth dispatch of a module in a phase is given the Nth load of its image in that phase (an SMM
// instance is a load of the DXE phase).
void AddImageLoads(nlohmann::ordered_json& modules, const std::vector<PhaseRecord>& phases);
// The loads as a table, a phase after the other, in load order: module, base, first byte, end,
// size, side file.
std::string ImageLoadsTable(const std::vector<PhaseRecord>& phases);

// The recorder the image engine's phases record into (nullptr: none, the usual case).
void SetBootRecorder(ExecutionRecorder* recorder);
ExecutionRecorder* BootRecorder();

}  // namespace corvanix
