// The access trace: every access and service call of a run, as compact fixed-size records.
//
// An event is its sequence number, simulated time, phase, module, caller, kind and up to
// kMaxFields fields of the kind. The module is whose code runs; the caller, written only where it
// differs, is the module whose run (dispatch, notification, handler, or a call from outside) led
// to the event. Strings (module names, kinds, field names, GUIDs, token bytes) are interned
// once per trace, so an event costs one record and no allocation. JSON is made only where a file
// is written (or a caller asks for an event as JSON): one object per line, the common fields seq,
// t_ns, phase, module and kind in that order, then the fields of the kind in the order the emitter
// gives them (`caller` after `module` where there is one). Numbers (statuses included) are JSON numbers,
// GUIDs upper-case registry strings, raw bytes a lower-case hex string.
//
// Who keeps what: a trace file receives every event as it happens; the in-memory copy is kept only
// when asked (KeepEvents); other consumers (the boot log, the timeline, the hand-over of the PEI
// helper) attach as sinks and say which kinds they want. An event nobody takes costs its number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "Core/Result.h"

#include "Core/Files.h"
#include "Core/Text.h"

namespace corvanix {

enum class TracePhase : uint8_t { Pei, Dxe, Smm };

// "pei", "dxe" or "smm".
const char* TracePhaseName(TracePhase phase);

// What a field value is. Strings and JSON text are kept as interned string ids.
// Rest: the fields past the record's last slot, as JSON text `"k":v,...` (key "").
enum class TraceType : uint8_t { Null, Uint, Int, Bool, String, Json, Rest };

// One field value as an emitter gives it; a string is only borrowed until the emit returns.
class TraceValue {
 public:
  TraceValue(std::nullptr_t) : type_(TraceType::Null) {}
  TraceValue(bool b) : type_(TraceType::Bool), number_(b ? 1 : 0) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  TraceValue(T v) {
    if constexpr (std::is_signed_v<T>) {
      type_ = v < 0 ? TraceType::Int : TraceType::Uint;
      number_ = static_cast<uint64_t>(static_cast<int64_t>(v));
    } else {
      type_ = TraceType::Uint;
      number_ = static_cast<uint64_t>(v);
    }
  }
  TraceValue(const char* s) : type_(TraceType::String), text_(s) {}
  TraceValue(std::string_view s) : type_(TraceType::String), text_(s) {}
  TraceValue(const std::string& s) : type_(TraceType::String), text_(s) {}
  // A value that is already JSON text (an object or an array), written as it is.
  static TraceValue JsonText(std::string_view text) {
    TraceValue v(text);
    v.type_ = TraceType::Json;
    return v;
  }

  TraceType type() const { return type_; }
  uint64_t number() const { return number_; }
  std::string_view text() const { return text_; }

 private:
  TraceType type_ = TraceType::Null;
  uint64_t number_ = 0;
  std::string_view text_;
};

struct TraceField {
  std::string_view key;
  TraceValue value;
};

// Fields as a JSON object, in order (for tests and callers that keep JSON).
nlohmann::ordered_json TraceFieldsJson(std::initializer_list<TraceField> fields);

// One event as it is kept: fixed size, ids instead of strings.
struct alignas(8) TraceEvent {
  static constexpr unsigned kMaxFields = 8;
  uint64_t seq = 0;
  uint64_t tNs = 0;
  uint32_t module = 0;  // string id
  uint16_t shape = 0;   // kind and field names (Trace::Shape)
  TracePhase phase = TracePhase::Pei;
  uint8_t count = 0;    // fields used
  uint32_t types = 0;   // TraceType of field i in bits 4i..4i+3
  uint32_t caller = 0;  // string id; 0 (the empty string) when it is the module itself
  uint64_t values[kMaxFields] = {};

  TraceType TypeOf(unsigned i) const { return static_cast<TraceType>((types >> (4 * i)) & 0xF); }
};
static_assert(sizeof(TraceEvent) == 96, "a trace event stays one small record");

// The kind and the field names of an event, in output order.
struct TraceShape {
  uint32_t kind = 0;           // index into the trace's kinds
  std::vector<uint32_t> keys;  // string ids
};

class Trace;

// A consumer of events as they happen.
class TraceSink {
 public:
  virtual ~TraceSink() = default;
  // Asked once per kind: whether OnEvent wants events of it.
  virtual bool Wants(std::string_view kind) const = 0;
  virtual void OnEvent(const Trace& trace, const TraceEvent& event) = 0;
  // Before the first event of a phase, whoever takes that event.
  virtual void OnPhase(const Trace& trace, TracePhase phase) {
    (void)trace;
    (void)phase;
  }
};

// Reading an event's fields by name, for consumers.
class TraceEventView {
 public:
  TraceEventView(const Trace& trace, const TraceEvent& event) : trace_(trace), event_(event) {}
  std::string_view Kind() const;
  std::string_view Module() const;
  // The module whose run led here when another module's code ran, else empty.
  std::string_view Caller() const;
  // Whose doing the event is: the caller, or else the module.
  std::string_view Owner() const { return event_.caller != 0 ? Caller() : Module(); }
  TracePhase Phase() const { return event_.phase; }
  uint64_t TimeNs() const { return event_.tNs; }
  uint64_t Seq() const { return event_.seq; }
  // The field's number (a Bool's 0/1), or `otherwise` when it is absent or not a number.
  uint64_t Uint(std::string_view key, uint64_t otherwise = 0) const;
  // The field's string, or empty when it is absent or not a string.
  std::string_view Str(std::string_view key) const;

 private:
  int Index(std::string_view key) const;
  const Trace& trace_;
  const TraceEvent& event_;
};

class Trace {
 public:
  using Fields = nlohmann::ordered_json;

  // Kinds every trace knows, with fixed ids: a hot path asks Wants(id) before it builds an event.
  enum KnownKind : uint32_t {
    kIo,
    kMmio,
    kPci,
    kEc,
    kToken,
    kPpi,
    kProtocol,
    kEvent,
    kStall,
    kModule,
    kPower,
    kSmi
  };

  Trace();
  ~Trace();
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // Starts writing events to `path`; `append` continues an existing trace (with SetStartSeq).
  Result<void> Open(const std::string& path, bool append = false);
  // Writes out what is buffered; reports the first write error since Open.
  Result<void> Flush();
  // Flushes and closes the file. Kept events stay in memory.
  Result<void> Close();
  // Closes a trace written to a new file without putting it in place: the old file stays as it
  // was (a run that was refused). An appended trace is closed as it is.
  void Abandon();
  bool IsOpen() const { return file_ != nullptr; }

  // A bound on the file (0: none, the default). Once the next event would leave less than
  // kEndRoom bytes below it, the file gets one record saying so and where instead, {"seq": S,
  // "t_ns": ..., "phase": ..., "module": ..., "kind": "trace_cut", "max_bytes": N} (S, the time,
  // phase and module those of the first event left out), and no event after it but the end record.
  // The kept copy and the sinks still take every event.
  static constexpr uint64_t kEndRoom = 4096;
  void SetMaxFileBytes(uint64_t max) { maxFileBytes_ = max; }
  uint64_t FileBytes() const { return fileBytes_; }
  // The seq of the first event the bound left out of the file, once it did.
  std::optional<uint64_t> CutAtSeq() const { return cutAtSeq_; }
  // How many more bytes of events the file takes before it is cut, when it is bounded and nothing
  // else takes every event (so an engine in another process may stop handing over the others).
  std::optional<uint64_t> FileRoom() const;
  // The kinds the sinks take (what is wanted once the file is cut).
  std::vector<std::string> SinkKinds() const;

  void SetPhase(TracePhase phase) { phase_ = phase; }
  TracePhase Phase() const { return phase_; }
  // The module whose code runs; empty means the core.
  void SetModule(std::string name) { module_ = std::move(name); }
  // When set, asked at each event instead of the name given to SetModule.
  void SetModuleProvider(std::function<std::string()> provider) { moduleProvider_ = std::move(provider); }
  // When set, asked at each event recorded for the module of the current run (empty: none); an
  // event whose module differs from it carries it as `caller`.
  // Returns the source it replaces.
  std::function<const std::string&()> SetCallerSource(std::function<const std::string&()> source) {
    std::swap(callerSource_, source);
    return source;
  }
  // The simulated clock in ns; without one every event is at t_ns 0.
  void SetClock(std::function<uint64_t()> clock) { clock_ = std::move(clock); }
  // The seq of the next event (1 at the start), for a process that continues another's trace.
  void SetStartSeq(uint64_t seq) { nextSeq_ = seq; }
  uint64_t NextSeq() const { return nextSeq_; }
  // Whether every event is also kept in memory (on by default, for tests; a boot turns it off
  // unless its caller asks for the events).
  void KeepEvents(bool keep);

  // Consumers. A sink stays attached until it is removed and must outlive that.
  void AddSink(TraceSink* sink);
  void RemoveSink(TraceSink* sink);

  // Whether anything (the file, the kept copy, a sink) takes events of a known kind.
  bool Wants(KnownKind kind) const { return (wanted_ >> kind) & 1; }
  // An event of a known kind no one takes: it keeps its sequence number and moves the clock as
  // Record would, without being built. For the hot paths (every port access).
  void Pass(TracePhase phase, uint64_t tNs) {
    NotePhase(phase);
    ++nextSeq_;
    lastTNs_ = tNs;
  }
  // Whether every event is taken (by the file or the kept copy). An engine in another process
  // hands over every event then, else only those of WantedKinds.
  bool WantsAll() const { return file_ != nullptr || keepEvents_; }
  std::vector<std::string> WantedKinds() const;

  // Records one event at the current phase, module and clock; fields in output order.
  void Emit(std::string_view kind, std::initializer_list<TraceField> fields);
  // Records one event with everything given: the form the board uses.
  void Record(TracePhase phase, std::string_view module, uint64_t tNs, std::string_view kind,
              std::initializer_list<TraceField> fields);
  void Record(TracePhase phase, std::string_view module, uint64_t tNs, KnownKind kind,
              std::initializer_list<TraceField> fields);
  void Record(TracePhase phase, std::string_view module, uint64_t tNs, std::string_view kind,
              const Fields& fields);

  // Records a complete event made elsewhere, as JSON; numbering continues after its seq.
  void Append(const Fields& event);
  // Records a complete event whose ids are this trace's; numbering continues after its seq.
  void Inject(const TraceEvent& event);
  // What another process's part of the run ended with: the next seq and the time of its last
  // event, whether or not that event was handed over.
  void Continue(uint64_t nextSeq, uint64_t lastTNs);
  // How the run ended, the last event of every trace: {"kind": "end", "result": ..., "reason":
  // ..., "exit": N}, the core's, at the time and phase of the last event.
  void End(std::string_view result, std::string_view reason, int exitStatus);
  // A phase begins (sinks hear of it once, before its first event).
  void NotePhase(TracePhase phase);
  // The simulated time of the last event recorded, taken or not.
  uint64_t LastTimeNs() const { return lastTNs_; }

  // Kept events, as JSON objects (made on each call).
  std::vector<Fields> Events() const;
  size_t EventCount() const { return kept_.size(); }
  void ForEachEvent(const std::function<void(const TraceEvent&)>& visit) const;

  // Interned strings, shapes and kinds, for sinks and the hand-over.
  uint32_t Intern(std::string_view text);
  const std::string& String(uint32_t id) const { return strings_[id]; }
  size_t StringCount() const { return strings_.size(); }
  uint16_t ShapeOf(std::string_view kind, const std::string_view* keys, size_t count);
  const TraceShape& Shape(uint16_t id) const { return shapes_[id]; }
  size_t ShapeCount() const { return shapes_.size(); }
  const std::string& KindName(uint32_t kind) const { return kinds_[kind].name; }
  uint32_t KindNameId(uint32_t kind) const { return kinds_[kind].nameId; }
  uint32_t KindOf(std::string_view kind);

  // One event as its JSON line (without the newline), and as a JSON object: the object the line
  // parses to, made without the text for all but events with a member list of JSON text.
  std::string Line(const TraceEvent& event) const;
  Fields ToJson(const TraceEvent& event) const;

 private:
  struct Kind {
    std::string name;
    uint32_t nameId = 0;
    uint32_t sinkMask = 0;  // the sinks (by index) that want it
    bool wanted = false;    // by the file, the kept copy or a sink
  };
  void Record(TracePhase phase, std::string_view module, uint64_t tNs, uint32_t kindId, std::string_view kind,
              const TraceField* fields, size_t n, const std::string* caller = nullptr);
  void Dispatch(const TraceEvent& event);
  void AppendLine(std::string& out, const TraceEvent& event) const;
  // The members every line starts with: seq, t_ns, phase and module.
  void AppendHead(std::string& out, const TraceEvent& event) const;
  static void AppendValue(std::string& out, const TraceValue& value);
  Fields StringJson(uint32_t id) const;
  void UpdateWanted();
  void UpdateWanted(Kind& kind, uint32_t id);
  uint32_t ModuleId(std::string_view module);
  uint32_t CallerId(const std::string& caller, uint32_t module);
  void Fill(TraceEvent& e, std::string_view kind, const TraceField* fields, size_t n);

  void WriteCut(const TraceEvent& e);

  std::FILE* file_ = nullptr;
  uint64_t maxFileBytes_ = 0;
  uint64_t fileBytes_ = 0;
  std::optional<uint64_t> cutAtSeq_;
  std::unique_ptr<OutputFile> pending_;  // the new file, put in place by Close
  std::string path_;
  std::string writeError_;
  std::string line_;  // reused to render a line
  TracePhase phase_ = TracePhase::Pei;
  std::string module_;
  std::function<std::string()> moduleProvider_;
  std::function<const std::string&()> callerSource_;
  std::string lastCaller_;
  uint32_t lastCallerId_ = 0;
  std::function<uint64_t()> clock_;
  uint64_t nextSeq_ = 1;
  bool keepEvents_ = true;
  std::vector<TraceSink*> sinks_;
  bool hasPhase_ = false;
  TracePhase lastPhase_ = TracePhase::Pei;
  uint64_t lastTNs_ = 0;
  uint64_t wanted_ = 0;  // known kinds anyone takes, one bit each

  // Interned strings: the text and its JSON spelling (quoted, escaped). Deques keep them in place.
  std::deque<std::string> strings_;
  std::deque<std::string> stringJson_;
  std::vector<bool> stringAscii_;  // by id: the text is ASCII, so its JSON string reads back as it is
  std::unordered_map<std::string_view, uint32_t> stringIds_;
  std::vector<Kind> kinds_;
  std::vector<TraceShape> shapes_;
  std::unordered_multimap<uint64_t, uint16_t> shapeIds_;
  std::string lastModule_;
  uint32_t lastModuleId_ = 0;

  // Kept events in fixed chunks, so growing never copies what is kept.
  static constexpr size_t kChunk = 4096;
  class Kept {
   public:
    void push_back(const TraceEvent& e);
    size_t size() const { return size_; }
    const TraceEvent& operator[](size_t i) const { return chunks_[i / kChunk][i % kChunk]; }
    void clear() {
      chunks_.clear();
      size_ = 0;
    }

   private:
    std::vector<std::unique_ptr<TraceEvent[]>> chunks_;
    size_t size_ = 0;
  } kept_;
};

// The outcome of comparing two traces.
struct TraceDiff {
  bool identical = true;
  // Readable lines. DiffTraces: the first differing fields (at most 5), naming the seq, the field
  // and both values; then, when the traces differ in length, where the shorter one ends.
  // DiffTraceFiles: the report of CompareTraceFiles.
  std::vector<std::string> lines;
};

// Compares two traces event by event, every field (seq and t_ns included); field order within an
// event does not matter. For checking that two runs gave the very same trace.
TraceDiff DiffTraces(const std::vector<nlohmann::ordered_json>& a,
                     const std::vector<nlohmann::ordered_json>& b);

struct TraceDiffOptions {
  bool all = false;            // every differing event, not only the first of each module
  size_t shownPerModule = 10;  // events shown per module without `all`
};

// trace diff: compares two trace files (one JSON object per line) by phase and module, the
// events of each module (its caller's where another module's code ran) aligned in order, seq,
// t_ns and field order aside. Writes the report to `out` one line at a time: when the traces
// differ, per module what changed, vanished (only in A) and appeared (only in B) with the events,
// then a table; else one line saying they have the same events. Returns whether they differ.
// The files are read once into compact records (a few dozen bytes an event), not kept as text.
Result<bool> CompareTraceFiles(const std::string& pathA, const std::string& pathB,
                               const TraceDiffOptions& options,
                               const std::function<void(const std::string&)>& out);

// The same, the report's lines collected.
Result<TraceDiff> DiffTraceFiles(const std::string& pathA, const std::string& pathB,
                                 const TraceDiffOptions& options = {});

// Reads a trace file into events; blank lines are skipped.
Result<std::vector<nlohmann::ordered_json>> ReadTraceFile(const std::string& path);

}  // namespace corvanix
