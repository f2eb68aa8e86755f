// A boot as a Chrome trace-event timeline (chrome://tracing, Perfetto): one row per phase (PEI,
// DXE, SMM), a span per module run, per notification (a ready-to-boot notify function, a PPI
// callback such as the policy callback or the resume trigger's) and per SMI dispatch, stalls as
// spans of their own, EC accesses, token writes, SMIs raised and power transitions as marks.
// Written to its file as the boot runs; only the spans still open are kept.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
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

  // The instructions module code has run so far (a CPU profile): each module span then carries
  // the instructions of its run, and a counter track per phase shows them. Asked at module
  // dispatches and returns only, from host code.
  void CountInstructions(std::function<uint64_t()> instructions) { instructions_ = std::move(instructions); }
  // Starts the file: the rows and the process name.
  Result<void> Open(const std::string& path);
  bool Wants(std::string_view kind) const override;
  void OnEvent(const Trace& trace, const TraceEvent& event) override;
  // Closes the spans of a run that ended inside a module (power off, hang, fault) at the time of
  // the trace's last event, with the run's reason, ends the file and reports the first write error.
  Result<void> Finish(const Trace& trace);

 private:
  void Put(const nlohmann::ordered_json& entry);
  // Puts the instruction count on the row's counter track at `ts`, and returns it.
  uint64_t Counter(int row, double ts);
  // A notification or SMI span: begun at `ts` on `row`, ended at the last event seen inside it.
  void OpenSlice(int row, const std::string& name, const std::string& category, double ts,
                 nlohmann::ordered_json args);
  void CloseSlice();

  std::FILE* file_ = nullptr;
  // The new file, put in place when the timeline is finished; read after the run, so not synced.
  OutputFile pending_{false};
  std::string path_;
  std::string error_;
  bool first_ = true;
  std::map<int, std::vector<std::string>> open_;  // module spans not yet ended, per row
  std::function<uint64_t()> instructions_;
  std::map<int, std::vector<uint64_t>> openInstructions_;  // the count when each open span began
  std::string endReason_;  // how the run ended (the trace's end record): what a span left open says
  struct Slice {
    int row = 0;
    std::string name;
    std::string category;
    double lastTs = 0;
    // A PPI callback ends when the module that installed the PPI goes on with its own work.
    std::string resumer;
  };
  std::optional<Slice> slice_;  // the notification or SMI dispatch running now
  // PPI callbacks: the modules that asked to be told of each PPI, and the PPIs installed so far.
  std::map<std::string, std::vector<std::string>> callbacks_;
  std::vector<std::string> installed_;
};

}  // namespace corvanix
