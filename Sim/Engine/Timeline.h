// A boot as a Chrome trace-event timeline (chrome://tracing, Perfetto): one row per phase, a span
// per module run, stalls as spans of their own, EC and token writes and power events as marks.
// Written to its file as the boot runs; only the spans still open are kept.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/Result.h"
#include "Trace/Trace.h"

namespace corvanix {

class TimelineWriter : public TraceSink {
 public:
  TimelineWriter() = default;
  ~TimelineWriter() override;
  TimelineWriter(const TimelineWriter&) = delete;
  TimelineWriter& operator=(const TimelineWriter&) = delete;

  // Starts the file: the rows and the process name.
  Result<void> Open(const std::string& path);
  bool Wants(std::string_view kind) const override;
  void OnEvent(const Trace& trace, const TraceEvent& event) override;
  // Closes the spans of a run that ended inside a module (power off, hang, fault) at the time of
  // the trace's last event, ends the file and reports the first write error.
  Result<void> Finish(const Trace& trace);

 private:
  void Put(const nlohmann::ordered_json& entry);

  std::FILE* file_ = nullptr;
  // The new file, put in place when the timeline is finished; read after the run, so not synced.
  PendingOutput pending_{false};
  std::string path_;
  std::string error_;
  bool first_ = true;
  std::map<int, std::vector<std::string>> open_;  // module spans not yet ended, per row
};

}  // namespace corvanix
