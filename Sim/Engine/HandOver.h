// How the 32-bit PEI helper answers the native engine: the trace events of the PEI phase, written
// as they happen, then the rest of the answer, in one compact binary file. Integers are
// little-endian (both processes run on the same host).
//
//   header  "CVXPEI\r\n", version u32, 0 u32
//   records tag u8, payload length u32, payload:
//     1 string  id u32, the bytes                      ids from 0, each once, in order
//     2 shape   id u16, kind string id u32, key string ids u32...   ids from 0, in order
//     3 event   seq u64, t_ns u64, module u32, caller u32, shape u16, phase u8, count u8, types u32,
//               count values u64 (ids of the helper's strings where the type is a string)
//     4 phase   phase u8: a phase begins
//     5 answer  CBOR of the answer object (board, tokens, modules, stop, ops, next_seq, last_t_ns)
//     6 end     empty; nothing follows
// Only the kinds the reader asked for are written; the others still take their seq.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/Result.h"
#include "Trace/Trace.h"

namespace corvanix {

constexpr uint32_t kHandOverVersion = 2;

class HandOverWriter : public TraceSink {
 public:
  // `kinds`: the kinds the reader takes; none means every kind. Kinds the trace format does not
  // name are always written (the reader cannot have named them).
  HandOverWriter(std::FILE* out, std::optional<std::vector<std::string>> kinds);

  // The reader's trace file has room for `bytes` of events (their JSON lines, as it writes them)
  // and is cut at the first that does not fit: that one is still written, and after it only the
  // `kinds` the reader's other consumers take.
  void LimitTo(uint64_t bytes, std::vector<std::string> kinds);

  bool Wants(std::string_view kind) const override;
  void OnEvent(const Trace& trace, const TraceEvent& event) override;
  void OnPhase(const Trace& trace, TracePhase phase) override;
  // Writes the answer and the end; reports the first write error.
  Result<void> Finish(const Trace& trace, const nlohmann::ordered_json& answer);

 private:
  void Catch(const Trace& trace);  // strings and shapes the reader has not seen yet
  void Put(uint8_t tag, const std::string& payload);

  std::FILE* out_;
  std::optional<std::vector<std::string>> kinds_;
  std::optional<uint64_t> room_;  // bytes left in the reader's file, when bounded
  bool cut_ = false;              // the reader's file is cut: only afterKinds_ from here on
  std::vector<std::string> afterKinds_;
  size_t sentStrings_ = 0;
  size_t sentShapes_ = 0;
  bool failed_ = false;
  std::string payload_;
};

// Reads an answer from `path`: its events go to `trace` as they are read; returns the answer
// object. A damaged or truncated file is refused with a message saying where.
Result<nlohmann::ordered_json> ReadHandOver(const std::string& path, Trace& trace);
// The same from an open file (one without a name the helper wrote), read from its start; `fd`
// stays open.
Result<nlohmann::ordered_json> ReadHandOver(int fd, Trace& trace);

}  // namespace corvanix
