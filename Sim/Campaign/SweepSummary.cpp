#include "Campaign/SweepSummary.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "Campaign/SweepRun.h"

namespace corvanix {

namespace {

using Json = nlohmann::ordered_json;

struct Group {
  Json behaviour;
  std::vector<size_t> lines;  // indices into the file's lines
};

// The number of settings a boot of the line makes beyond the campaign's base.
size_t SettingCount(const Json& settings) {
  size_t n = 0;
  for (auto it = settings.begin(); it != settings.end(); ++it) {
    if (it.value().is_object()) {
      n += it.value().size();
    } else if (!it.value().is_null()) {
      ++n;
    }
  }
  return n;
}

bool IsStop(const Json& behaviour) {
  const std::string result = behaviour.value("result", "");
  return result == "hang" || result == "fault";
}

// Whether `got` ends as the outcome `target` does: a hang or fault by its result and reason, any
// other outcome by everything it did.
bool EndsAs(const Json& got, const Json& target) {
  if (IsStop(target)) {
    return got.value("result", "") == target.value("result", "") &&
           got.value("reason", "") == target.value("reason", "");
  }
  return got == target;
}

// The smallest settings found that end as `target` does: each setting is dropped in turn when the
// boot without it still ends the same way; the mode goes back to full and ready-to-boot to 1 the
// same way. A boot that does not end so even with every setting is given as it is.
Json Reproducer(SweepBoot boot, const Json& target, const SweepReboot& reboot) {
  bool replays = false;
  if (reboot) replays = EndsAs(reboot(boot), target);
  if (replays) {
    for (size_t i = 0; i < boot.sets.size();) {
      SweepBoot without = boot;
      without.sets.erase(without.sets.begin() + static_cast<std::ptrdiff_t>(i));
      if (EndsAs(reboot(without), target)) {
        boot = std::move(without);
      } else {
        ++i;
      }
    }
    if (boot.mode != "full") {
      SweepBoot full = boot;
      full.mode = "full";
      if (EndsAs(reboot(full), target)) boot = std::move(full);
    }
    if (boot.readyToBoot != 1) {
      SweepBoot once = boot;
      once.readyToBoot = 1;
      if (EndsAs(reboot(once), target)) boot = std::move(once);
    }
  }
  Json board = Json::object();
  for (const std::string& s : boot.sets) {
    const size_t eq = s.find('=');
    board[s.substr(0, eq)] = s.substr(eq + 1);
  }
  Json out = {{"board", board},
              {"mode", boot.mode},
              {"ready_to_boot", boot.readyToBoot},
              {"reason", target.value("reason", "")}};
  if (reboot) out["replays"] = replays;
  return out;
}

// The values an outcome's boots take on one axis, in the axis's order, runs of neighbours joined.
Json ValuesTaken(const std::vector<std::string>& axisValues, const std::set<std::string>& taken) {
  if (taken.size() == axisValues.size()) return "any";
  Json out = Json::array();
  for (size_t i = 0; i < axisValues.size();) {
    if (!taken.count(axisValues[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j + 1 < axisValues.size() && taken.count(axisValues[j + 1])) ++j;
    out.push_back(j >= i + 2 ? axisValues[i] + " .. " + axisValues[j] : axisValues[i]);
    if (j == i + 1) out.push_back(axisValues[j]);
    i = j + 1;
  }
  return out;
}

std::string Text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

Result<Json> SummarizeSweep(const SweepFile& file, const SweepReboot& reboot) {
  auto base = BaseOfHeader(file.header);
  if (!base.ok()) return Fail("'" + file.path + "': " + base.error());
  std::vector<std::string> axes;
  for (const Json& a : file.header["sweep"].value("axes", Json::array())) axes.push_back(Text(a));

  // Group the boots by behaviour; note each axis's values in campaign order.
  std::map<std::string, size_t> groupOf;
  std::vector<Group> groups;
  std::vector<std::vector<std::string>> axisValues(axes.size());
  std::vector<std::set<std::string>> axisSeen(axes.size());
  std::vector<size_t> groupOfLine(file.lines.size());
  for (size_t i = 0; i < file.lines.size(); ++i) {
    const Json& l = file.lines[i];
    if (!l.contains("settings") || !l["settings"].is_object()) {
      return Fail("'" + file.path + "': point " + l["point"].dump() + " has no settings");
    }
    const Json b = Behaviour(l);
    const std::string key = b.dump();
    auto [it, fresh] = groupOf.emplace(key, groups.size());
    if (fresh) groups.push_back({b, {}});
    groups[it->second].lines.push_back(i);
    groupOfLine[i] = it->second;
    for (size_t a = 0; a < axes.size(); ++a) {
      const std::string v = Text(l["settings"].value(axes[a], Json()));
      if (axisSeen[a].insert(v).second) axisValues[a].push_back(v);
    }
  }
  std::vector<size_t> order(groups.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return groups[a].lines.size() > groups[b].lines.size(); });

  Json outcomes = Json::array();
  for (size_t rank = 0; rank < order.size(); ++rank) {
    const Group& g = groups[order[rank]];
    const Json& first = file.lines[g.lines.front()];
    Json o = {{"outcome", rank + 1},
              {"boots", g.lines.size()},
              {"first_point", first["point"]},
              {"behaviour", g.behaviour}};
    Json taken = Json::object();
    for (size_t a = 0; a < axes.size(); ++a) {
      std::set<std::string> values;
      for (size_t i : g.lines) values.insert(Text(file.lines[i]["settings"].value(axes[a], Json())));
      taken[axes[a]] = ValuesTaken(axisValues[a], values);
    }
    o["axes"] = taken;
    // The boot of the outcome with the fewest settings is where the reduction starts.
    size_t best = g.lines.front();
    for (size_t i : g.lines) {
      if (SettingCount(file.lines[i]["settings"]) < SettingCount(file.lines[best]["settings"])) best = i;
    }
    auto boot = BootOfSettings(*base, file.lines[best]["settings"]);
    if (!boot.ok())
      return Fail("'" + file.path + "': point " + file.lines[best]["point"].dump() + ": " + boot.error());
    o["reproducer"] = Reproducer(*boot, g.behaviour, reboot);
    o["reproducer"]["point"] = file.lines[best]["point"];
    outcomes.push_back(std::move(o));
  }

  // Which axes decide: boots that agree on every other axis, grouped; an axis splits a group
  // whose boots do not all behave the same.
  Json deciding = Json::array();
  for (size_t a = 0; a < axes.size(); ++a) {
    struct Rest {
      size_t boots = 0;
      std::set<size_t> outcomes;
    };
    std::map<std::string, Rest> rest;
    for (size_t i = 0; i < file.lines.size(); ++i) {
      Json others = file.lines[i]["settings"];
      others.erase(axes[a]);
      Rest& r = rest[others.dump()];
      ++r.boots;
      r.outcomes.insert(groupOfLine[i]);
    }
    // Only groups of two boots or more compare anything (a sample has few).
    uint64_t compared = 0, split = 0;
    for (const auto& [k, r] : rest) {
      (void)k;
      if (r.boots < 2) continue;
      ++compared;
      if (r.outcomes.size() > 1) ++split;
    }
    deciding.push_back({{"axis", axes[a]}, {"groups", compared}, {"split", split}});
  }
  return Json{{"campaign", file.campaign},
              {"boots", file.lines.size()},
              {"points", file.points},
              {"outcomes", outcomes},
              {"deciding_axes", deciding}};
}

std::string FormatSweepSummary(const Json& summary,
                               const std::vector<std::pair<int, std::string>>& reproducerPaths) {
  std::ostringstream out;
  const uint64_t boots = summary["boots"].get<uint64_t>();
  out << "campaign " << Text(summary["campaign"]) << ": " << boots << " boots";
  if (summary["points"].get<uint64_t>() != boots)
    out << " of " << summary["points"].get<uint64_t>() << " points";
  out << ", " << summary["outcomes"].size() << " distinct outcome"
      << (summary["outcomes"].size() == 1 ? "" : "s");
  size_t findings = 0;
  for (const Json& o : summary["outcomes"]) findings += o["behaviour"].contains("finding") ? 1 : 0;
  out << ", " << findings << " of them finding" << (findings == 1 ? "" : "s")
      << " (a fault, a hang not asked for, an exit that disagrees, a broken promise)\n";
  for (const Json& o : summary["outcomes"]) {
    const Json& b = o["behaviour"];
    out << "\n#" << o["outcome"].get<int>() << "  " << Text(b["result"]) << " (exit " << b["exit"].dump()
        << "), " << o["boots"].get<uint64_t>() << " boot" << (o["boots"].get<uint64_t>() == 1 ? "" : "s")
        << ", first point " << o["first_point"].dump() << "\n";
    out << "    " << Text(b["reason"]) << "\n";
    if (b.contains("finding")) out << "    FINDING: " << Text(b["finding"]) << "\n";
    auto list = [&](const char* key, const char* title) {
      if (!b.contains(key) || b[key].empty()) return;
      out << "    " << title << " (" << b[key].size() << "):";
      size_t shown = 0;
      for (const Json& v : b[key]) {
        if (++shown > 12) {
          out << " ...";
          break;
        }
        out << " " << Text(v);
      }
      out << "\n";
    };
    if (b.contains("installs")) {
      out << "    interfaces installed: " << b["installs"].dump();
      if (b.contains("published_digest")) out << ", published bytes " << Text(b["published_digest"]);
      if (b.contains("board_digest"))
        out << ", device values changed " << b.value("board_changes", Json(0)).dump() << " ("
            << Text(b["board_digest"]) << ")";
      out << "\n";
    }
    list("ec_writes", "EC writes");
    list("tokens_written", "tokens written");
    list("failed_modules", "failed modules");
    list("blocked", "never ran");
    for (auto it = o["axes"].begin(); it != o["axes"].end(); ++it) {
      if (it.value().is_string()) continue;
      out << "    " << it.key() << ":";
      size_t shown = 0;
      for (const Json& v : it.value()) {
        if (++shown > 16) {
          out << " ...";
          break;
        }
        out << " " << Text(v);
      }
      out << "\n";
    }
    if (o.contains("reproducer")) {
      const Json& r = o["reproducer"];
      std::string path;
      for (const auto& [n, p] : reproducerPaths) {
        if (n == o["outcome"].get<int>()) path = p;
      }
      out << "    reproducer: ";
      if (path.empty()) {
        out << r["board"].dump() << " (as a --board file)";
      } else {
        out << path;
      }
      out << "\n      corvanix boot --board " << (path.empty() ? "FILE" : path);
      if (Text(r["mode"]) != "full") out << " --mode " << Text(r["mode"]);
      if (r["ready_to_boot"].get<unsigned>() != 1)
        out << " --ready-to-boot " << r["ready_to_boot"].get<unsigned>();
      out << "\n";
      if (r.contains("replays") && !r["replays"].get<bool>())
        out << "      (booted alone, point " << r["point"].dump()
            << " did not end this way: the boot depends on what ran before it)\n";
    }
  }
  out << "\naxes that decide the outcome (boots that differ in that axis alone and behave differently):\n";
  for (const Json& d : summary["deciding_axes"]) {
    out << "    " << Text(d["axis"]) << ": ";
    if (d["groups"].get<uint64_t>() == 0) {
      out << "not compared (no two boots differ in it alone)";
    } else if (d["split"].get<uint64_t>() == 0) {
      out << "never (" << d["groups"].get<uint64_t>() << " groups compared)";
    } else {
      out << d["split"].get<uint64_t>() << " of " << d["groups"].get<uint64_t>() << " groups";
    }
    out << "\n";
  }
  return out.str();
}

}  // namespace corvanix
