// The readable boot log: modules dispatched with their status, interfaces installed, EC registers
// and tokens written, and how the run ended, all taken from the trace as the boot runs. It keeps
// only those lines, never the events.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Trace/Trace.h"

namespace corvanix {

class BootLog : public TraceSink {
 public:
  BootLog(const std::string& engine, uint32_t bootMode);

  bool Wants(std::string_view kind) const override;
  void OnEvent(const Trace& trace, const TraceEvent& event) override;
  void OnPhase(const Trace& trace, TracePhase phase) override;

  // A line about what an outside component holds once a phase is over, printed where the log
  // has got to (after what modules did in notifications).
  void Note(const std::string& line);

  // A line about the board once the run is over, printed just before how the run ended.
  void NoteAtEnd(const std::string& line) { end_notes_.push_back(line); }

  // The whole log, ending with the modules that never ran and how the run ended.
  std::string Finish(const std::vector<std::string>& blocked, const std::string& outcome);

 private:
  // What one module did while it was dispatched (or during notifications).
  struct Activity {
    std::vector<std::string> installed;
    std::vector<std::string> ecWrites;
    std::vector<std::string> ecReads;
    std::vector<std::string> tokens;
    // Stalls by length, in the order each length first came; and for a dispatch, the simulated
    // time from its start to its last event.
    std::vector<std::pair<uint64_t, uint64_t>> stalls;  // (us, count)
    uint64_t firstNs = 0, lastNs = 0;
    bool timed = false;
    bool empty() const {
      return installed.empty() && ecWrites.empty() && ecReads.empty() && tokens.empty() && stalls.empty();
    }
    void Stall(uint64_t us);
  };
  void FlushOutside();
  static void Print(std::string& out, const Activity& a, const char* indent);

  std::string out_;
  std::string current_;  // the module being dispatched
  Activity during_;      // what it did
  Activity outside_;     // what modules did outside a dispatch (notifications, calls)
  std::vector<std::string> end_notes_;
};

// The boot-log line for the policy record (hex bytes): the three bytes PolicyUpdatePei fills.
std::string PolicyRecordNote(const std::string& recordHex);

// "EFI_SUCCESS", "EFI_NOT_FOUND", ... for a PEI (32-bit) or DXE (64-bit) status; hex otherwise.
std::string StatusName(uint64_t status);
// gEcRegisterPpiGuid -> EC_REGISTER_PPI, or the GUID text when it is not known.
std::string InterfaceName(const std::string& guidText);
std::string BootModeName(uint32_t mode);

}  // namespace corvanix
