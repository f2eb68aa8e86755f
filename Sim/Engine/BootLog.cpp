#include "Engine/BootLog.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>

#include "Core/Depex.h"
#include "Outside/TokenNames.h"

#include <Protocol/SmmIchnDispatch.h>

namespace corvanix {

namespace {

void Wrap(std::string& out, const std::string& label, const std::vector<std::string>& items,
          const char* indent) {
  if (items.empty()) return;
  std::string line = std::string(indent) + label;
  for (size_t i = 0; i < items.size(); ++i) {
    std::string piece = (i == 0 ? "" : ", ") + items[i];
    if (line.size() + piece.size() > 100) {
      out += line + ",\n";
      line = std::string(indent) + std::string(label.size(), ' ') + items[i];
    } else {
      line += piece;
    }
  }
  out += line + "\n";
}

}  // namespace

std::string StatusName(uint64_t status) {
  static const std::map<uint64_t, const char*> kNames = {
      {0, "EFI_SUCCESS"},          {1, "EFI_LOAD_ERROR"},       {2, "EFI_INVALID_PARAMETER"},
      {3, "EFI_UNSUPPORTED"},      {4, "EFI_BAD_BUFFER_SIZE"},  {5, "EFI_BUFFER_TOO_SMALL"},
      {6, "EFI_NOT_READY"},        {7, "EFI_DEVICE_ERROR"},     {8, "EFI_WRITE_PROTECTED"},
      {9, "EFI_OUT_OF_RESOURCES"}, {14, "EFI_NOT_FOUND"},       {15, "EFI_ACCESS_DENIED"},
      {18, "EFI_TIMEOUT"},         {20, "EFI_ALREADY_STARTED"}, {21, "EFI_ABORTED"}};
  if (status == 0) return "EFI_SUCCESS";
  bool error = (status & 0x8000000000000000ull) != 0 || (status >> 32 == 0 && (status & 0x80000000u) != 0);
  uint64_t code = status & 0x7FFFFFFFu;
  if (error) {
    auto it = kNames.find(code);
    if (it != kNames.end() && code != 0) return it->second;
  }
  return (error ? "error " : "warning ") + Hex(status, 0);
}

std::string InterfaceName(const std::string& guidText) {
  Guid g;
  if (!Guid::Parse(guidText, &g)) return guidText;
  std::string name = GuidName(g);
  if (name.size() < 6 || name[0] != 'g' || name.compare(name.size() - 4, 4, "Guid") != 0) return name;
  std::string body = name.substr(1, name.size() - 5), out;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (i != 0 && std::isupper(static_cast<unsigned char>(c)) &&
        (std::islower(static_cast<unsigned char>(body[i - 1])) ||
         (i + 1 < body.size() && std::islower(static_cast<unsigned char>(body[i + 1]))))) {
      out += '_';
    }
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string BootModeName(uint32_t mode) {
  switch (mode) {
    case 0x00:
      return "0x00 (full configuration)";
    case 0x11:
      return "0x11 (S3 resume)";
    case 0x20:
      return "0x20 (recovery)";
    default:
      return Hex(mode, 2);
  }
}

namespace {
// "1.013284 s" / "250 us": simulated time, readable at both ends of the scale.
std::string Duration(uint64_t ns) {
  char buf[48];
  if (ns >= 1000000) {
    std::snprintf(buf, sizeof buf, "%.6f s", static_cast<double>(ns) / 1e9);
  } else {
    std::snprintf(buf, sizeof buf, "%llu us", static_cast<unsigned long long>(ns / 1000));
  }
  return buf;
}

// A --verbose block keeps the trace lines of at most this many events, the last ones: a hang of
// millions of accesses shows how it ended and says how many came before.
constexpr size_t kMaxRawLines = 100000;

std::string SmiSource(uint64_t type) {
  return "ICHn source " + std::to_string(type) + (type == IchnY2KRollover ? " (Y2K rollover)" : "");
}

const char* PhaseLabel(TracePhase phase) {
  return phase == TracePhase::Pei ? "PEI" : phase == TracePhase::Dxe ? "DXE" : "SMM";
}
}  // namespace

std::string StatusText(uint64_t status) { return StatusName(status) + " (" + Hex(status, 0) + ")"; }

std::string TimeStamp(uint64_t ns) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "[%12.6f]", static_cast<double>(ns) / 1e9);
  return buf;
}

void BootLog::Activity::Stall(uint64_t us) {
  for (auto& s : stalls) {
    if (s.first == us) {
      ++s.second;
      return;
    }
  }
  stalls.push_back({us, 1});
}

void BootLog::Print(std::string& out, const Activity& a, const char* indent) const {
  Wrap(out, "installs ", a.installed, indent);
  Wrap(out, "waits for ", a.waits, indent);
  if (!a.ecReads.empty()) {
    Wrap(out, "EC reads (" + std::to_string(a.ecReads.size()) + ") ", a.ecReads, indent);
  }
  if (!a.ecWrites.empty()) {
    Wrap(out, "EC writes (" + std::to_string(a.ecWrites.size()) + ") ", a.ecWrites, indent);
  }
  Wrap(out, "tokens read ", a.tokensRead, indent);
  Wrap(out, "tokens written ", a.tokensWritten, indent);
  if (!a.stalls.empty()) {
    std::vector<std::string> items;
    uint64_t total = 0;
    for (const auto& [us, count] : a.stalls) {
      items.push_back(std::to_string(count) + " x " + std::to_string(us) + " us");
      total += us * count;
    }
    Wrap(out, "stalls (" + Duration(total * 1000) + " in all) ", items, indent);
  }
  for (const std::string& line : a.other) out += std::string(indent) + line + "\n";
  if (a.rawDropped != 0) {
    out += std::string(indent) + "  ... " + std::to_string(a.rawDropped) +
           " earlier events left out, the last " + std::to_string(a.raw.size()) +
           " follow (see --trace for every one)\n";
  }
  for (const std::string& line : a.raw) out += std::string(indent) + "  " + line + "\n";
}

BootLog::BootLog(const std::string& engine, uint32_t bootMode, bool verbose)
    : verbose_(verbose),
      out_("Corvanix 4500: engine " + engine + ", boot mode " + BootModeName(bootMode) + "\n") {}

namespace {
// The kinds the log summarizes; --verbose takes every kind as well.
bool Summarized(std::string_view kind) {
  return kind == "module" || kind == "ppi" || kind == "protocol" || kind == "ec" || kind == "token" ||
         kind == "stall" || kind == "power" || kind == "event" || kind == "smi" || kind == "guest_error";
}
}  // namespace

bool BootLog::Wants(std::string_view kind) const { return verbose_ || Summarized(kind); }

void BootLog::FlushOutside() {
  if (!outsideModule_.empty() && (!outside_.empty() || outsideWhy_.rfind("in its SMI handler", 0) == 0)) {
    char line[200];
    std::snprintf(line, sizeof line, "%s %s  %-22s %s\n", TimeStamp(outside_.firstNs).c_str(), phase_.c_str(),
                  outsideModule_.c_str(), outsideWhy_.c_str());
    std::string text = line;
    Print(text, outside_, "                      ");
    AppendBlock(outsideModule_, text);
  }
  outsideModule_.clear();
  outside_ = Activity{};
}

void BootLog::AppendBlock(const std::string& module, const std::string& text) {
  out_ += text;
  blockEnds_[module] = out_.size();
}

void BootLog::NoteUnder(const std::string& module, const std::string& line) {
  FlushOutside();
  auto it = blockEnds_.find(module);
  if (it == blockEnds_.end()) return Note(line);
  const size_t at = it->second;
  const std::string text = std::string(22, ' ') + line + "\n";
  out_.insert(at, text);
  // The blocks from there on (the module's own included: a later note goes after this one) moved.
  for (auto& [name, end] : blockEnds_)
    if (end >= at) end += text.size();
}

void BootLog::OnPhase(const Trace& trace, TracePhase phase) {
  FlushOutside();
  phase_ = PhaseLabel(phase);
  out_ += TimeStamp(trace.LastTimeNs()) + " " + phase_ + " phase\n";
}

void BootLog::Record(Activity& a, const Trace& trace, const TraceEvent& event) {
  TraceEventView e(trace, event);
  const std::string_view kind = e.Kind();
  a.lastNs = e.TimeNs();
  if (!a.timed && Summarized(kind)) {
    a.firstNs = e.TimeNs();
    a.timed = true;
  }
  if (verbose_) {
    if (a.raw.size() == kMaxRawLines) {
      a.raw.pop_front();
      ++a.rawDropped;
    }
    a.raw.push_back(trace.Line(event));
  }
  if (kind == "stall") {
    a.Stall(e.Uint("us"));
  } else if ((kind == "ppi" || kind == "protocol") && e.Str("op") == "install" && e.Module() != "core") {
    std::string item = InterfaceName(std::string(e.Str("guid")));
    // A refused installation installed nothing: say so, with the status the module got.
    const uint64_t st = e.Uint("status");
    if (st != 0) item += " (failed: " + StatusName(st) + ")";
    a.installed.push_back(item);
  } else if (kind == "ppi" && e.Str("op") == "notify") {
    a.waits.push_back(InterfaceName(std::string(e.Str("guid"))));
  } else if (kind == "event" && e.Str("op") == "create" && !e.Str("group").empty()) {
    a.waits.push_back(InterfaceName(std::string(e.Str("group"))));
  } else if (kind == "ec") {
    std::string item = Hex(e.Uint("reg"), 3) + "=" + Hex(e.Uint("value"), 2);
    (e.Str("dir") == "write" ? a.ecWrites : a.ecReads).push_back(item);
  } else if (kind == "token") {
    const std::string space(e.Str("space"));
    std::string item = (space == "platform" ? "" : space + " ") +
                       DescribeToken(space, static_cast<uint32_t>(e.Uint("token")));
    const uint64_t st = e.Uint("status");
    if (e.Str("op") == "set") {
      a.tokensWritten.push_back(item + " := " + std::string(e.Str("bytes")) + " (" + StatusName(st) + ")");
    } else {
      a.tokensRead.push_back(item +
                             (st == 0 ? " = " + std::string(e.Str("bytes")) : " (" + StatusName(st) + ")"));
    }
  } else if (kind == "power") {
    a.other.push_back(TimeStamp(e.TimeNs()) + " power: " + std::string(e.Str("state")) + " entered");
  } else if (kind == "guest_error") {
    ++guest_errors_;
    const uint64_t port = e.Uint("port", ~0ull);  // else the event names an address
    const unsigned width = static_cast<unsigned>(e.Uint("width"));
    a.other.push_back("guest error: " + std::string(e.Str("what")) + " at " +
                      (port != ~0ull ? "port " + Hex(port, 4) : Hex(e.Uint("addr"), 8)) + ", width " +
                      std::to_string(width) + ", value " + Hex(e.Uint("value"), 2 * width));
  } else if (kind == "smi" && e.Str("op") == "register") {
    a.other.push_back("registers an SMI handler for " + SmiSource(e.Uint("type")));
  } else if (kind == "smi") {
    a.other.push_back("SMI " + std::string(e.Str("op")) + " " + SmiSource(e.Uint("type")));
  }
}

void BootLog::OnEvent(const Trace& trace, const TraceEvent& event) {
  TraceEventView e(trace, event);
  const std::string_view kind = e.Kind();
  if (kind == "module") {
    const std::string_view op = e.Str("op");
    if (op == "dispatch") {
      FlushOutside();
      Run run{std::string(e.Str("name")), PhaseLabel(e.Phase()), Activity{}};
      run.activity.firstNs = run.activity.lastNs = e.TimeNs();
      run.activity.timed = true;
      runs_.push_back(std::move(run));
    } else if (op == "return" && !runs_.empty()) {
      FlushOutside();
      Run run = std::move(runs_.back());
      runs_.pop_back();
      run.activity.lastNs = e.TimeNs();
      char line[240];
      std::snprintf(line, sizeof line, "%s %s  %-22s %-18s %s\n", TimeStamp(run.activity.firstNs).c_str(),
                    PhaseLabel(e.Phase()), std::string(e.Str("name")).c_str(),
                    StatusText(e.Uint("status")).c_str(),
                    Duration(run.activity.lastNs - run.activity.firstNs).c_str());
      std::string text = line;
      Print(text, run.activity, "                      ");
      AppendBlock(run.module, text);
    }
    return;
  }
  // What sets off the next notification: an event group signalled, or a PPI installed.
  if (kind == "event" && e.Str("op") == "notify") {
    trigger_ = e.Str("group").empty() ? "an event" : InterfaceName(std::string(e.Str("group")));
  } else if (kind == "ppi" && e.Str("op") == "install") {
    trigger_ = InterfaceName(std::string(e.Str("guid")));
  }
  if (runs_.empty() && e.Module() == "core") {
    // The core's own steps between dispatches: a ready-to-boot signal, an SMI raised.
    if (kind == "event" && e.Str("op") == "signal" && !e.Str("group").empty()) {
      FlushOutside();
      out_ += TimeStamp(e.TimeNs()) + " " + phase_ + "  signal " +
              InterfaceName(std::string(e.Str("group"))) + "\n";
    } else if (kind == "smi" && e.Str("op") == "raise") {
      FlushOutside();
      out_ += TimeStamp(e.TimeNs()) + " " + phase_ + "  SMI raised: " + SmiSource(e.Uint("type")) + "\n";
    } else if (verbose_) {
      FlushOutside();
      out_ += std::string(24, ' ') + trace.Line(event) + "\n";
    }
    return;
  }
  // While a module is dispatched, everything that happens is its doing, also when the code
  // running is another module's PPI that it called.
  if (!runs_.empty()) {
    Record(runs_.back().activity, trace, event);
    return;
  }
  const std::string module(e.Module());
  const bool handler = kind == "smi" && e.Str("op") == "dispatch";
  const std::string why = handler            ? "in its SMI handler for " + SmiSource(e.Uint("type"))
                          : trigger_.empty() ? "called from outside"
                                             : "in a notification of " + trigger_;
  if (module != outsideModule_ || handler || (why != outsideWhy_ && kind == "event")) {
    FlushOutside();
    outsideModule_ = module;
    outsideWhy_ = why;
    outside_.firstNs = e.TimeNs();
  }
  if (handler) {
    // The line says it; the event itself adds nothing but in --verbose.
    if (verbose_) outside_.raw.push_back(trace.Line(event));
    if (!outside_.timed) outside_.firstNs = e.TimeNs(), outside_.timed = true;
    outside_.lastNs = e.TimeNs();
    return;
  }
  Record(outside_, trace, event);
}

void BootLog::Note(const std::string& line) {
  FlushOutside();
  out_ += std::string(22, ' ') + line + "\n";
}

std::string PolicyRecordNote(const std::string& recordHex) {
  std::string line = "PLATFORM_POLICY_PPI record:";
  // Offsets 5, 6 and 7, two hex digits each.
  for (size_t offset = 5; offset <= 7; ++offset) {
    if (recordHex.size() < 2 * offset + 2) break;
    std::string digits = recordHex.substr(2 * offset, 2);
    for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    line += (offset == 5 ? " " : ", ") + std::string("[") + std::to_string(offset) + "] = 0x" + digits;
  }
  return line;
}

std::string BootLog::Finish(const std::vector<std::string>& blocked, const std::string& outcome,
                            uint64_t endNs) {
  FlushOutside();
  std::string out = out_;
  for (size_t i = runs_.size(); i-- > 0;) {
    Run& run = runs_[i];
    run.activity.lastNs = std::max(run.activity.lastNs, endNs);
    char line[200];
    std::snprintf(line, sizeof line, "%s %s  %-22s did not return (%s in it)\n",
                  TimeStamp(run.activity.firstNs).c_str(), run.phase.c_str(), run.module.c_str(),
                  Duration(run.activity.lastNs - run.activity.firstNs).c_str());
    out += line;
    Print(out, run.activity, "                      ");
  }
  for (const std::string& b : blocked) out += "  not dispatched: " + b + "\n";
  for (const std::string& n : end_notes_) out += "  " + n + "\n";
  if (guest_errors_ != 0) {
    out += "  " + std::to_string(guest_errors_) + (guest_errors_ == 1 ? " guest error" : " guest errors") +
           ": firmware touched what the board does not implement (shown under the module)\n";
  }
  out += "Result: " + outcome + "\n";
  return out;
}

}  // namespace corvanix
