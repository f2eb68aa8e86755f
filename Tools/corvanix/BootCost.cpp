#include "BootCost.h"

#include <cstdio>
#include <map>

#include "Engine/Platform.h"

namespace corvanix {

void ModuleCost::Add(const ModuleCost& o) {
  io += o.io;
  mmio += o.mmio;
  pci += o.pci;
  ec += o.ec;
  stalls += o.stalls;
  stallUs += o.stallUs;
  simNs += o.simNs;
}

std::vector<ModuleCost> CostOfEvents(const std::vector<nlohmann::ordered_json>& events, uint64_t fromSeq) {
  std::vector<ModuleCost> rows;
  std::map<std::string, size_t> index;
  uint64_t lastNs = 0;
  std::string dispatched;  // the module between its dispatch and return events
  for (const auto& e : events) {
    const uint64_t t = e.value("t_ns", uint64_t{0});
    const uint64_t since = t >= lastNs ? t - lastNs : 0;
    const std::string kind = e.value("kind", std::string());
    const uint64_t stallNs = kind == "stall" ? e.value("us", uint64_t{0}) * 1000 : 0;
    lastNs = t + stallNs;
    if (kind == "module") {
      const std::string op = e.value("op", std::string());
      if (op == "dispatch") dispatched = e.value("name", std::string());
      if (op == "return") dispatched.clear();
    }
    if (e.value("seq", uint64_t{0}) < fromSeq) continue;
    const bool access = kind == "io" || kind == "mmio" || kind == "pci";
    if (!access && kind != "ec" && kind != "stall") continue;
    const std::string code = e.value("module", std::string("core"));
    const std::string module = dispatched.empty() ? code : dispatched;
    const std::string via = code == module ? "" : code;
    auto [it, added] = index.try_emplace(module + "\n" + via, rows.size());
    if (added) rows.push_back(ModuleCost{module, via});
    ModuleCost& row = rows[it->second];
    if (kind == "io") ++row.io;
    if (kind == "mmio") ++row.mmio;
    if (kind == "pci") ++row.pci;
    if (kind == "ec") ++row.ec;
    if (access) row.simNs += since;
    if (kind == "stall") {
      ++row.stalls;
      row.stallUs += stallNs / 1000;
      row.simNs += stallNs;
    }
  }
  return rows;
}

namespace {

struct PathSpec {
  const char* path;
  const char* what;
  uint32_t bootMode;
  std::vector<std::string> sets;
  unsigned readyToBoot;
  bool powersOff;  // the path ends in S5 during PEI
};

const std::vector<PathSpec>& Paths() {
  static const std::vector<PathSpec> paths = {
      {"full",
       "full configuration, power-on to the end of DXE dispatch",
       bootmode::kFullConfiguration,
       {},
       0,
       false},
      {"ready-to-boot",
       "one ready-to-boot signal after a full boot",
       bootmode::kFullConfiguration,
       {},
       1,
       false},
      {"s3", "S3 resume", bootmode::kS3Resume, {}, 0, false},
      {"recovery", "recovery", bootmode::kRecovery, {}, 0, false},
      {"power-event",
       "power event (EC register 13 bit 2), LAN wake off (factory token 1144 = 0)",
       bootmode::kFullConfiguration,
       {"ec.regs.13=0x04"},
       0,
       true},
      {"power-event-lan-wake",
       "power event with LAN wake allowed (tokens 1144 = 7, 1042 = 2)",
       bootmode::kFullConfiguration,
       {"ec.regs.13=0x04", "tokens.platform.1144=07", "tokens.platform.1042=02"},
       0,
       true},
  };
  return paths;
}

BootRequest RequestFor(EngineKind engine, const PathSpec& p, unsigned readyToBoot, bool keep) {
  BootRequest r;
  r.engine = engine;
  r.bootMode = p.bootMode;
  r.sets = p.sets;
  r.readyToBoot = readyToBoot;
  r.keepEvents = keep;
  return r;
}

}  // namespace

Result<std::vector<PathCost>> MeasureBootPaths(EngineKind engine) {
  std::vector<PathCost> out;
  for (const PathSpec& p : Paths()) {
    BootResult boot = RunBoot(RequestFor(engine, p, p.readyToBoot, true));
    const bool poweredOff = boot.outcome.rfind("powered off (S5)", 0) == 0;
    if (boot.setupFailed || boot.exitCode != 0 || poweredOff != p.powersOff)
      return Fail(std::string("boot path ") + p.path + " ended unexpectedly: " + boot.outcome);
    // The ready-to-boot path counts only what follows the boot without the signal.
    uint64_t fromSeq = 1;
    if (p.readyToBoot > 0) {
      BootResult before = RunBoot(RequestFor(engine, p, 0, false));
      if (before.exitCode != 0) return Fail(std::string("boot path ") + p.path + ": " + before.outcome);
      fromSeq = before.eventCount + 1;
    }
    PathCost cost;
    cost.path = p.path;
    cost.what = p.what;
    cost.outcome = boot.outcome;
    cost.modules = CostOfEvents(boot.events, fromSeq);
    cost.total.module = "total";
    for (const ModuleCost& m : cost.modules) cost.total.Add(m);
    out.push_back(std::move(cost));
  }
  return out;
}

namespace {

nlohmann::ordered_json RowJson(const ModuleCost& m) {
  return {{"module", m.module},
          {"via", m.via.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(m.via)},
          {"io", m.io},
          {"mmio", m.mmio},
          {"pci", m.pci},
          {"ec", m.ec},
          {"stalls", m.stalls},
          {"stall_us", m.stallUs},
          {"sim_ns", m.simNs}};
}

std::string Row(const ModuleCost& m) {
  char line[200];
  const std::string name = m.via.empty() ? m.module : m.module + " (in " + m.via + ")";
  std::snprintf(line, sizeof line, "  %-34s %7llu %6llu %6llu %6llu %6llu %10llu %12.3f\n", name.c_str(),
                static_cast<unsigned long long>(m.io), static_cast<unsigned long long>(m.mmio),
                static_cast<unsigned long long>(m.pci), static_cast<unsigned long long>(m.ec),
                static_cast<unsigned long long>(m.stalls), static_cast<unsigned long long>(m.stallUs),
                static_cast<double>(m.simNs) / 1e6);
  return line;
}

}  // namespace

nlohmann::ordered_json PathCostJson(const PathCost& path) {
  nlohmann::ordered_json modules = nlohmann::ordered_json::array();
  for (const ModuleCost& m : path.modules) modules.push_back(RowJson(m));
  return {{"path", path.path},
          {"what", path.what},
          {"outcome", path.outcome},
          {"modules", modules},
          {"total", RowJson(path.total)}};
}

std::string PathCostTable(const PathCost& path) {
  std::string out = path.path + ": " + path.what + " -- " + path.outcome + "\n";
  char head[160];
  std::snprintf(head, sizeof head, "  %-34s %7s %6s %6s %6s %6s %10s %12s\n", "module (in the code of)",
                "port", "mmio", "pci", "ec", "stalls", "stall us", "sim ms");
  out += head;
  for (const ModuleCost& m : path.modules) out += Row(m);
  out += Row(path.total);
  return out;
}

}  // namespace corvanix
