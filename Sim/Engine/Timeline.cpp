#include "Engine/Timeline.h"

#include <map>
#include <string>

#include "Core/Machine.h"
#include "Engine/BootLog.h"

namespace corvanix {

namespace {
using Json = nlohmann::ordered_json;

int Row(const std::string& phase) { return phase == "pei" ? 1 : phase == "dxe" ? 2 : 3; }
}  // namespace

Json ChromeTimeline(const std::vector<Json>& events) {
  Json out = Json::array();
  for (const auto& [row, name] : std::map<int, const char*>{{1, "PEI"}, {2, "DXE"}, {3, "SMM"}}) {
    out.push_back(
        Json{{"ph", "M"}, {"name", "thread_name"}, {"pid", 1}, {"tid", row}, {"args", {{"name", name}}}});
  }
  out.push_back(
      Json{{"ph", "M"}, {"name", "process_name"}, {"pid", 1}, {"args", {{"name", "Corvanix 4500"}}}});
  std::map<int, std::vector<std::string>> open;  // module spans not yet ended, per row
  double last = 0;
  for (const auto& e : events) {
    const double ts = static_cast<double>(e.value("t_ns", uint64_t{0})) / 1000.0;  // microseconds
    last = ts;
    const int row = Row(e.value("phase", ""));
    const std::string kind = e.value("kind", "");
    auto mark = [&](const std::string& name, Json args) {
      out.push_back(Json{{"name", name},
                         {"cat", kind},
                         {"ph", "i"},
                         {"s", "t"},
                         {"ts", ts},
                         {"pid", 1},
                         {"tid", row},
                         {"args", std::move(args)}});
    };
    if (kind == "module") {
      const std::string name = e.value("name", "");
      if (e.value("op", "") == "dispatch") {
        out.push_back(
            Json{{"name", name}, {"cat", "module"}, {"ph", "B"}, {"ts", ts}, {"pid", 1}, {"tid", row}});
        open[row].push_back(name);
      } else if (e.value("op", "") == "return" && !open[row].empty()) {
        out.push_back(Json{{"name", name},
                           {"cat", "module"},
                           {"ph", "E"},
                           {"ts", ts},
                           {"pid", 1},
                           {"tid", row},
                           {"args", {{"status", StatusName(e.value("status", uint64_t{0}))}}}});
        open[row].pop_back();
      }
    } else if (kind == "stall") {
      const double us = static_cast<double>(e.value("us", uint64_t{0}));
      out.push_back(Json{{"name", "Stall " + std::to_string(e.value("us", uint64_t{0})) + " us"},
                         {"cat", "stall"},
                         {"ph", "X"},
                         {"ts", ts},
                         {"dur", us},
                         {"pid", 1},
                         {"tid", row},
                         {"args", {{"module", e.value("module", "")}}}});
    } else if (kind == "ec") {
      mark("EC " + e.value("dir", "") + " " + Hex(e.value("reg", 0u), 3) + "=" + Hex(e.value("value", 0u), 2),
           Json{{"module", e.value("module", "")}});
    } else if (kind == "token" && e.value("op", "") == "set") {
      mark("token " + e.value("space", "") + " " + std::to_string(e.value("token", 0u)) +
               " := " + e.value("bytes", ""),
           Json{{"module", e.value("module", "")}, {"status", e.value("status", uint64_t{0})}});
    } else if (kind == "power") {
      mark("power " + e.value("state", ""), Json{{"module", e.value("module", "")}});
    }
  }
  // A run that ended inside a module (power off, hang, fault) closes its spans at the end.
  for (auto& [row, names] : open) {
    while (!names.empty()) {
      out.push_back(Json{{"name", names.back()},
                         {"cat", "module"},
                         {"ph", "E"},
                         {"ts", last},
                         {"pid", 1},
                         {"tid", row},
                         {"args", {{"status", "did not return"}}}});
      names.pop_back();
    }
  }
  return Json{{"traceEvents", out}, {"displayTimeUnit", "ns"}};
}

}  // namespace corvanix
