#include "Engine/BootLog.h"

#include <cctype>
#include <cstdio>
#include <map>

#include "Core/Depex.h"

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
}  // namespace

void BootLog::Activity::Stall(uint64_t us) {
  for (auto& s : stalls) {
    if (s.first == us) {
      ++s.second;
      return;
    }
  }
  stalls.push_back({us, 1});
}

void BootLog::Print(std::string& out, const Activity& a, const char* indent) {
  Wrap(out, "installs ", a.installed, indent);
  if (!a.ecReads.empty()) Wrap(out, "EC reads ", a.ecReads, indent);
  if (!a.ecWrites.empty()) {
    Wrap(out, "EC writes (" + std::to_string(a.ecWrites.size()) + ") ", a.ecWrites, indent);
  }
  Wrap(out, "tokens ", a.tokens, indent);
  if (!a.stalls.empty()) {
    std::vector<std::string> items;
    uint64_t total = 0;
    for (const auto& [us, count] : a.stalls) {
      items.push_back(std::to_string(count) + " x " + std::to_string(us) + " us");
      total += us * count;
    }
    Wrap(out, "stalls (" + Duration(total * 1000) + " in all) ", items, indent);
    if (a.timed) out += std::string(indent) + "simulated time " + Duration(a.lastNs - a.firstNs) + "\n";
  }
}

BootLog::BootLog(const std::string& engine, uint32_t bootMode)
    : out_("Corvanix 4500: engine " + engine + ", boot mode " + BootModeName(bootMode) + "\n") {}

bool BootLog::Wants(std::string_view kind) const {
  return kind == "module" || kind == "ppi" || kind == "protocol" || kind == "ec" || kind == "token" ||
         kind == "stall" || kind == "power";
}

void BootLog::FlushOutside() {
  if (!outside_.empty()) {
    out_ += "  later, in notifications:\n";
    Print(out_, outside_, "    ");
    outside_ = Activity{};
  }
}

void BootLog::OnPhase(const Trace&, TracePhase phase) {
  FlushOutside();
  out_ += phase == TracePhase::Pei ? "PEI\n" : phase == TracePhase::Dxe ? "DXE\n" : "SMM\n";
}

void BootLog::OnEvent(const Trace& trace, const TraceEvent& event) {
  TraceEventView e(trace, event);
  const std::string_view kind = e.Kind();
  if (kind == "module") {
    const std::string_view op = e.Str("op");
    if (op == "dispatch") {
      FlushOutside();
      current_ = std::string(e.Str("name"));
      during_ = Activity{};
      during_.firstNs = during_.lastNs = e.TimeNs();
      during_.timed = true;
    } else if (op == "return") {
      char line[160];
      std::snprintf(line, sizeof line, "  %-22s %s\n", std::string(e.Str("name")).c_str(),
                    StatusName(e.Uint("status")).c_str());
      out_ += line;
      during_.lastNs = e.TimeNs();
      Print(out_, during_, "      ");
      current_.clear();
    }
    return;
  }
  // While a module is dispatched, everything that happens is its doing, also when the code
  // running is another module's PPI that it called.
  Activity& a = !current_.empty() ? during_ : outside_;
  const std::string who = (&a == &outside_) ? std::string(e.Module()) + ": " : "";
  if (&a == &during_) during_.lastNs = e.TimeNs();
  if (kind == "stall") a.Stall(e.Uint("us"));
  if ((kind == "ppi" || kind == "protocol") && e.Str("op") == "install" && e.Module() != "core") {
    std::string item = who + InterfaceName(std::string(e.Str("guid")));
    // A refused installation installed nothing: say so, with the status the module got.
    const uint64_t st = e.Uint("status");
    if (st != 0) item += " (failed: " + StatusName(st) + ")";
    a.installed.push_back(item);
  } else if (kind == "ec") {
    std::string item = who + Hex(e.Uint("reg"), 3) + "=" + Hex(e.Uint("value"), 2);
    (e.Str("dir") == "write" ? a.ecWrites : a.ecReads).push_back(item);
  } else if (kind == "token" && e.Str("op") == "set") {
    a.tokens.push_back(who + std::string(e.Str("space")) + " " + std::to_string(e.Uint("token")) +
                       " := " + std::string(e.Str("bytes")) + " (" + StatusName(e.Uint("status")) + ")");
  }
}

void BootLog::Note(const std::string& line) {
  FlushOutside();
  out_ += "  " + line + "\n";
}

std::string PolicyRecordNote(const std::string& recordHex) {
  std::string line = "PLATFORM_POLICY_PPI record:";
  // Offsets 5, 6 and 7, two hex digits each.
  for (size_t offset = 5; offset <= 7; ++offset) {
    if (recordHex.size() < 2 * offset + 2) break;
    line += (offset == 5 ? " " : ", ") + std::string("[") + std::to_string(offset) + "] = 0x" +
            recordHex.substr(2 * offset, 2);
  }
  return line;
}

std::string BootLog::Finish(const std::vector<std::string>& blocked, const std::string& outcome) {
  std::string out = out_;
  if (!current_.empty()) {
    out += "  " + current_ + " did not return\n";
    Print(out, during_, "      ");
  }
  if (!outside_.empty()) {
    out += "  later, in notifications:\n";
    Print(out, outside_, "    ");
  }
  for (const std::string& b : blocked) out += "  not dispatched: " + b + "\n";
  for (const std::string& n : end_notes_) out += "  " + n + "\n";
  out += "Result: " + outcome + "\n";
  return out;
}

}  // namespace corvanix
