#include "Engine/Timeline.h"

#include <cerrno>
#include <cstring>

#include "Core/Machine.h"
#include "Engine/BootLog.h"

namespace corvanix {

namespace {
using Json = nlohmann::ordered_json;

int Row(TracePhase phase) { return phase == TracePhase::Pei ? 1 : phase == TracePhase::Dxe ? 2 : 3; }
}  // namespace

TimelineWriter::~TimelineWriter() = default;  // an unfinished timeline never replaces the old file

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
  return kind == "module" || kind == "stall" || kind == "ec" || kind == "token" || kind == "power";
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
  if (kind == "module") {
    const std::string name(e.Str("name"));
    if (e.Str("op") == "dispatch") {
      Put(Json{{"name", name}, {"cat", "module"}, {"ph", "B"}, {"ts", ts}, {"pid", 1}, {"tid", row}});
      open_[row].push_back(name);
    } else if (e.Str("op") == "return" && !open_[row].empty()) {
      Put(Json{{"name", name},
               {"cat", "module"},
               {"ph", "E"},
               {"ts", ts},
               {"pid", 1},
               {"tid", row},
               {"args", {{"status", StatusName(e.Uint("status"))}}}});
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
  } else if (kind == "power") {
    mark("power " + std::string(e.Str("state")), Json{{"module", module}});
  }
}

Result<void> TimelineWriter::Finish(const Trace& trace) {
  if (!file_) return Ok{};
  const double last = static_cast<double>(trace.LastTimeNs()) / 1000.0;
  for (auto& [row, names] : open_) {
    while (!names.empty()) {
      Put(Json{{"name", names.back()},
               {"cat", "module"},
               {"ph", "E"},
               {"ts", last},
               {"pid", 1},
               {"tid", row},
               {"args", {{"status", "did not return"}}}});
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
