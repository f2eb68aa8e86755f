// The readable boot log, written like a serial console: one line per dispatched module with its
// phase, status (name and value), start time and simulated duration, and under it what the module
// did: interfaces installed, EC registers read and written with their values, tokens read and
// written by name and place in the token map, stalls, SMIs, power transitions and guest errors
// (accesses to what the board does not implement, counted again before the result). Work done in
// notifications (ready-to-boot, PPI callbacks) gets a line of its own per module and trigger. The
// log ends with the modules that never ran and how the run ended. Taken from the trace as the
// boot runs; only those lines are kept, never the events (but for --verbose, which keeps every
// event's trace line).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "Trace/Trace.h"

namespace corvanix {

class BootLog : public TraceSink {
 public:
  // `verbose`: every event, as its trace line, under the module it belongs to.
  BootLog(const std::string& engine, uint32_t bootMode, bool verbose = false);

  bool Wants(std::string_view kind) const override;
  void OnEvent(const Trace& trace, const TraceEvent& event) override;
  void OnPhase(const Trace& trace, TracePhase phase) override;

  // A line about what an outside component holds once a phase is over, printed where the log
  // has got to (after what modules did in notifications).
  void Note(const std::string& line);

  // A line about what `module` left behind, printed at the end of its last block so far (its
  // dispatch or a notification it answered); where the module has no block yet, as Note does.
  void NoteUnder(const std::string& module, const std::string& line);

  // A line about the board once the run is over, printed just before how the run ended.
  void NoteAtEnd(const std::string& line) { end_notes_.push_back(line); }

  // The whole log, ending with the modules that never ran and how the run ended. `endNs` is the
  // simulated time the run ended at (a module that never returned ran until then).
  std::string Finish(const std::vector<std::string>& blocked, const std::string& outcome, uint64_t endNs = 0);

 private:
  // What one module did while it was dispatched, or during one notification.
  struct Activity {
    std::vector<std::string> installed;
    std::vector<std::string> ecWrites;
    std::vector<std::string> ecReads;
    std::vector<std::string> tokensRead;
    std::vector<std::string> tokensWritten;
    std::vector<std::string> waits;  // notifications registered
    std::vector<std::string> other;  // SMI and power lines, in order
    std::deque<std::string> raw;     // --verbose: the trace lines of the last kMaxRawLines events
    uint64_t rawDropped = 0;         // the earlier events left out
    // Stalls by length, in the order each length first came.
    std::vector<std::pair<uint64_t, uint64_t>> stalls;  // (us, count)
    // When the block began: its first event the log summarizes (the same with --verbose or
    // without), else its first event.
    uint64_t firstNs = 0, lastNs = 0;
    bool timed = false;  // firstNs is from an event the log summarizes
    bool empty() const {
      return installed.empty() && ecWrites.empty() && ecReads.empty() && tokensRead.empty() &&
             tokensWritten.empty() && waits.empty() && other.empty() && stalls.empty() && raw.empty();
    }
    void Stall(uint64_t us);
  };
  void Record(Activity& a, const Trace& trace, const TraceEvent& event);
  void FlushOutside();
  // Appends a module's block to the log and remembers where it ends.
  void AppendBlock(const std::string& module, const std::string& text);
  void Print(std::string& out, const Activity& a, const char* indent) const;

  bool verbose_;
  std::string out_;
  std::string phase_ = "PEI";
  // The modules being dispatched, innermost last (the dual-mode driver runs again in SMM while
  // its DXE run is still open), each with what it did.
  struct Run {
    std::string module;
    std::string phase;
    Activity activity;
  };
  std::vector<Run> runs_;
  // Work outside a dispatch (notifications, SMIs, calls): one block per module and trigger.
  std::string outsideModule_;
  std::string outsideWhy_;
  Activity outside_;
  std::string trigger_;  // what the next notification answers: an event group or an installed PPI
  std::vector<std::string> end_notes_;
  std::map<std::string, size_t> blockEnds_;  // module -> where its last block ends in out_
  uint64_t guest_errors_ = 0;
};

// The boot-log line for the policy record (hex bytes): the three bytes PolicyUpdatePei fills.
std::string PolicyRecordNote(const std::string& recordHex);

// "EFI_SUCCESS", "EFI_NOT_FOUND", ... for a PEI (32-bit) or DXE (64-bit) status; hex otherwise.
std::string StatusName(uint64_t status);
// "EFI_NOT_FOUND (0x800000000000000E)": the name and the value.
std::string StatusText(uint64_t status);
// gEcRegisterPpiGuid -> EC_REGISTER_PPI, or the GUID text when it is not known.
std::string InterfaceName(const std::string& guidText);
std::string BootModeName(uint32_t mode);
// "[    0.001234]": simulated time in seconds, as a serial console stamps its lines.
std::string TimeStamp(uint64_t ns);

}  // namespace corvanix
