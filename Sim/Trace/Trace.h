// The access trace: one JSON object per line, every access and service call of a run.
//
// Each event starts with the common fields seq, t_ns, phase, module and kind, in that order,
// followed by the fields of its kind in the order the caller gives them. Values are written as
// the helpers below format them: numbers (statuses included) as JSON numbers, GUIDs as
// upper-case registry strings, raw bytes as a lower-case hex string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Result.h"

namespace corvanix {

enum class TracePhase { Pei, Dxe, Smm };

// "pei", "dxe" or "smm".
const char* TracePhaseName(TracePhase phase);

// A GUID in registry format without braces, upper case: 31BA576A-040A-44DB-A681-538D6CF75DD6.
// `bytes` is the GUID as it lies in memory: Data1 (4 bytes), Data2 and Data3 (2 bytes each)
// little-endian, then the 8 bytes of Data4 in order.
std::string FormatGuid(const uint8_t bytes[16]);

// Raw bytes in memory order as lower-case hex digits, two per byte, no separators: {0x41, 0x0A}
// -> "410a". The same spelling as token values in the board settings and the NV store.
std::string FormatHexBytes(const uint8_t* data, size_t size);

class Trace {
 public:
  using Fields = nlohmann::ordered_json;

  Trace() = default;
  ~Trace();
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // Starts writing events to `path`; `append` continues an existing trace (with SetStartSeq).
  Result<void> Open(const std::string& path, bool append = false);
  // Writes out what is buffered; reports the first write error since Open.
  Result<void> Flush();
  // Flushes and closes the file. Events stay in memory.
  Result<void> Close();
  bool IsOpen() const { return file_ != nullptr; }

  void SetPhase(TracePhase phase) { phase_ = phase; }
  TracePhase Phase() const { return phase_; }
  // The module whose code runs; empty means the core.
  void SetModule(std::string name) { module_ = std::move(name); }
  // When set, asked at each event instead of the name given to SetModule.
  void SetModuleProvider(std::function<std::string()> provider) { moduleProvider_ = std::move(provider); }
  // The simulated clock in ns; without one every event is at t_ns 0.
  void SetClock(std::function<uint64_t()> clock) { clock_ = std::move(clock); }
  // The seq of the next event (1 at the start), for a process that continues another's trace.
  void SetStartSeq(uint64_t seq) { nextSeq_ = seq; }
  uint64_t NextSeq() const { return nextSeq_; }
  // Whether events are also kept in memory (on by default; a long run may turn it off).
  void KeepEvents(bool keep) { keepEvents_ = keep; }

  // Records one event. `fields` is a JSON object of the kind's fields, in output order.
  void Emit(std::string_view kind, Fields fields);

  // Records a complete event made by another process (the PEI half of the native engine, or an
  // earlier phase); numbering continues after its seq.
  void Append(Fields event);

  const std::vector<Fields>& Events() const { return events_; }
  void ClearEvents() { events_.clear(); }

 private:
  void Record(Fields event);

  std::FILE* file_ = nullptr;
  std::string path_;
  std::string writeError_;
  TracePhase phase_ = TracePhase::Pei;
  std::string module_;
  std::function<std::string()> moduleProvider_;
  std::function<uint64_t()> clock_;
  uint64_t nextSeq_ = 1;
  bool keepEvents_ = true;
  std::vector<Fields> events_;
};

// The outcome of comparing two traces.
struct TraceDiff {
  bool identical = true;
  // Readable lines: the first differing fields (at most 5), naming the seq, the field and both
  // values; then, when the traces differ in length, where the shorter one ends.
  std::vector<std::string> lines;
};

// Compares two traces event by event; field order within an event does not matter.
TraceDiff DiffTraces(const std::vector<nlohmann::ordered_json>& a,
                     const std::vector<nlohmann::ordered_json>& b);

// Reads two trace files (one JSON object per line) and compares them.
Result<TraceDiff> DiffTraceFiles(const std::string& pathA, const std::string& pathB);

// Reads a trace file into events; blank lines are skipped.
Result<std::vector<nlohmann::ordered_json>> ReadTraceFile(const std::string& path);

}  // namespace corvanix
