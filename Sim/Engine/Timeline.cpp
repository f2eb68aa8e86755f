#include "Engine/Timeline.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Core/Machine.h"
#include "Engine/BootLog.h"

namespace corvanix {

namespace {
using Json = nlohmann::ordered_json;

int Row(TracePhase phase) { return phase == TracePhase::Pei ? 1 : phase == TracePhase::Dxe ? 2 : 3; }
}  // namespace

TimelineWriter::~TimelineWriter() = default;

uint64_t TimelineWriter::Counter(int row, double ts) {
  const uint64_t now = instructions_();
  static const char* kNames[] = {"", "PEI instructions", "DXE instructions", "SMM instructions"};
  Put(Json{{"name", kNames[row]}, {"ph", "C"}, {"ts", ts}, {"pid", 1}, {"args", {{"instructions", now}}}});
  return now;
}  // an unfinished timeline never replaces the old file

Result<void> TimelineWriter::Open(const std::string& path) {
  auto opened = pending_.Open(path, "timeline '" + path + "'");
  if (!opened.ok()) return Fail(opened.error());
  file_ = *opened;
  path_ = path;
  std::fputs("{\"traceEvents\":[", file_);
  for (const auto& [row, name] : std::map<int, const char*>{{1, "PEI"}, {2, "DXE"}, {3, "SMM"}}) {
    Put(Json{{"ph", "M"}, {"name", "thread_name"}, {"pid", 1}, {"tid", row}, {"args", {{"name", name}}}});
  }
  Put(Json{{"ph", "M"}, {"name", "process_name"}, {"pid", 1}, {"args", {{"name", "Corvanix 4500"}}}});
  return Ok{};
}

void TimelineWriter::Put(const Json& entry) {
  if (!file_) return;
  std::string text = first_ ? "" : ",";
  first_ = false;
  text += entry.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (std::fwrite(text.data(), 1, text.size(), file_) != text.size() && error_.empty())
    error_ = "timeline '" + path_ + "': write failed: " + std::strerror(errno);
}

bool TimelineWriter::Wants(std::string_view kind) const {
  return kind == "module" || kind == "stall" || kind == "ec" || kind == "token" || kind == "power" ||
         kind == "event" || kind == "ppi" || kind == "smi" || kind == "end";
}

void TimelineWriter::OpenSlice(int row, const std::string& name, const std::string& category, double ts,
                               Json args) {
  CloseSlice();
  Put(Json{{"name", name},
           {"cat", category},
           {"ph", "B"},
           {"ts", ts},
           {"pid", 1},
           {"tid", row},
           {"args", std::move(args)}});
  slice_ = Slice{row, name, category, ts, ""};
}

void TimelineWriter::CloseSlice() {
  if (!slice_) return;
  Put(Json{{"name", slice_->name},
           {"cat", slice_->category},
           {"ph", "E"},
           {"ts", slice_->lastTs},
           {"pid", 1},
           {"tid", slice_->row}});
  slice_.reset();
}

void TimelineWriter::OnEvent(const Trace& trace, const TraceEvent& event) {
  TraceEventView e(trace, event);
  const double ts = static_cast<double>(e.TimeNs()) / 1000.0;  // microseconds
  const int row = Row(e.Phase());
  const std::string kind(e.Kind());
  const std::string module(e.Module());
  auto mark = [&](const std::string& name, Json args) {
    Put(Json{{"name", name},
             {"cat", kind},
             {"ph", "i"},
             {"s", "t"},
             {"ts", ts},
             {"pid", 1},
             {"tid", row},
             {"args", std::move(args)}});
  };
  const std::string op(e.Str("op"));
  // A notification or an SMI handler runs until the next module, notification, SMI or phase; a
  // span of a module run never holds half of one.
  const bool boundary =
      kind == "module" || (kind == "event" && (op == "notify" || op == "signal")) ||
      (kind == "smi" && op != "register") ||
      (kind == "ppi" && op == "install" && callbacks_.count(std::string(e.Str("guid")))) ||
      (slice_ && (slice_->row != row || (!slice_->resumer.empty() && module == slice_->resumer)));
  if (boundary) CloseSlice();
  if (slice_) slice_->lastTs = ts;
  if (kind == "event" && op == "notify") {
    const std::string group(e.Str("group"));
    // An event of no group is one a driver asked for with RegisterProtocolNotify.
    const std::string what = group.empty() ? "none" : InterfaceName(group);
    OpenSlice(row,
              what == "EFI_EVENT_READY_TO_BOOT" ? "ready-to-boot notification"
              : group.empty()                   ? "protocol notification"
                                                : "notification of " + what,
              "notification", ts, Json{{"group", what}});
    return;
  }
  if (kind == "ppi") {
    const std::string guid(e.Str("guid"));
    // A callback runs when its PPI is installed, or at once when the PPI was there already.
    if (op == "notify") {
      callbacks_[guid].push_back(module);
      if (std::find(installed_.begin(), installed_.end(), guid) != installed_.end()) {
        OpenSlice(row, "callback of " + module + " (" + InterfaceName(guid) + ")", "notification", ts,
                  Json{{"module", module}, {"ppi", InterfaceName(guid)}});
      }
    } else if (op == "install") {
      installed_.push_back(guid);
      auto it = callbacks_.find(guid);
      if (it != callbacks_.end()) {
        std::string who;
        for (const std::string& m : it->second) who += (who.empty() ? "" : ", ") + m;
        OpenSlice(row, "callback of " + who + " (" + InterfaceName(guid) + ")", "notification", ts,
                  Json{{"module", who}, {"ppi", InterfaceName(guid)}});
        if (std::find(it->second.begin(), it->second.end(), module) == it->second.end())
          slice_->resumer = module;
      }
    }
    return;
  }
  if (kind == "smi") {
    const std::string source = "ICHn source " + std::to_string(e.Uint("type"));
    if (op == "dispatch") {
      OpenSlice(row, "SMI " + source + " -> " + module, "smi", ts, Json{{"module", module}});
    } else {
      mark("SMI " + op + " " + source, Json{{"module", module}});
    }
    return;
  }
  if (kind == "event") return;
  if (kind == "module") {
    const std::string name(e.Str("name"));
    if (e.Str("op") == "dispatch") {
      Put(Json{{"name", name}, {"cat", "module"}, {"ph", "B"}, {"ts", ts}, {"pid", 1}, {"tid", row}});
      open_[row].push_back(name);
      if (instructions_) openInstructions_[row].push_back(Counter(row, ts));
    } else if (e.Str("op") == "return" && !open_[row].empty()) {
      Json args = {{"status", StatusName(e.Uint("status"))}};
      if (instructions_ && !openInstructions_[row].empty()) {
        args["instructions"] = Counter(row, ts) - openInstructions_[row].back();
        openInstructions_[row].pop_back();
      }
      Put(Json{{"name", name},
               {"cat", "module"},
               {"ph", "E"},
               {"ts", ts},
               {"pid", 1},
               {"tid", row},
               {"args", args}});
      open_[row].pop_back();
    }
  } else if (kind == "stall") {
    const double us = static_cast<double>(e.Uint("us"));
    Put(Json{{"name", "Stall " + std::to_string(e.Uint("us")) + " us"},
             {"cat", "stall"},
             {"ph", "X"},
             {"ts", ts},
             {"dur", us},
             {"pid", 1},
             {"tid", row},
             {"args", {{"module", module}}}});
  } else if (kind == "ec") {
    mark("EC " + std::string(e.Str("dir")) + " " + Hex(e.Uint("reg"), 3) + "=" + Hex(e.Uint("value"), 2),
         Json{{"module", module}});
  } else if (kind == "token" && e.Str("op") == "set") {
    mark("token " + std::string(e.Str("space")) + " " + std::to_string(e.Uint("token")) +
             " := " + std::string(e.Str("bytes")),
         Json{{"module", module}, {"status", e.Uint("status")}});
  } else if (kind == "end") {
    endReason_ = e.Str("reason");
  } else if (kind == "power") {
    mark("power " + std::string(e.Str("state")), Json{{"module", module}});
  }
}

Result<void> TimelineWriter::Finish(const Trace& trace) {
  if (!file_) return Ok{};
  const double last = static_cast<double>(trace.LastTimeNs()) / 1000.0;
  if (slice_) slice_->lastTs = std::max(slice_->lastTs, last);
  CloseSlice();
  for (auto& [row, names] : open_) {
    while (!names.empty()) {
      Json args = {{"status", "did not return"}, {"reason", endReason_}};
      auto& began = openInstructions_[row];
      if (instructions_ && !began.empty()) {
        args["instructions"] = Counter(row, last) - began.back();
        began.pop_back();
      }
      Put(Json{{"name", names.back()},
               {"cat", "module"},
               {"ph", "E"},
               {"ts", last},
               {"pid", 1},
               {"tid", row},
               {"args", args}});
      names.pop_back();
    }
  }
  std::fputs("],\"displayTimeUnit\":\"ns\"}\n", file_);
  file_ = nullptr;
  if (error_.empty()) {
    auto committed = pending_.Commit();
    if (!committed.ok()) error_ = committed.error();
  } else {
    pending_.Abandon();
  }
  if (!error_.empty()) return Fail(error_);
  return Ok{};
}

}  // namespace corvanix
