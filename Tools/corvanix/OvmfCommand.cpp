#include "OvmfCommand.h"

#include <cstdio>
#include <memory>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "Command.h"
#include "Engine/Interfaces.h"
#include "OvmfJudge.h"

namespace corvanix {

namespace {

// Far beyond a TCG boot of OVMF (about 5 s): a bound on what a typing slip can cost.
constexpr uint64_t kMaxTimeoutSeconds = 3600;

size_t CountBytes(const ovmf::Observation& o, size_t* pieces) {
  size_t bytes = 0;
  *pieces = 0;
  for (const auto& [name, r] : o.interfaces) {
    for (const ovmf::Piece& p : r.pieces) {
      bytes += p.bytes.size();
      ++*pieces;
    }
  }
  return bytes;
}

}  // namespace

void AddOvmfCommand(CLI::App& parent, OvmfCommand& c) {
  c.app = parent.add_subcommand(
      "ovmf",
      "give the firmware volume to OVMF's DXE dispatcher under QEMU and compare what ran, statuses, "
      "published bytes and EC writes with the simulator");
  c.app->add_flag("--json", c.json, "print one JSON object, with the wall times of both runs");
  c.app->add_option("--timeout", c.timeout, "seconds QEMU may run before it is stopped")
      ->capture_default_str();
  c.app->add_option("--firmware", c.firmwareDir, "folder of OVMF_CODE_4M.fd and OVMF_VARS_4M.fd")
      ->capture_default_str();
  c.app
      ->add_option("--dispatch", c.dispatch,
                   "ovmf: OVMF's own dispatcher picks the order over the volume; plan: the loader runs the "
                   "drivers' files one by one in volume order; reverse: the same, last to first")
      ->capture_default_str();
  c.app->add_option("--set", c.sets,
                    "outside.ec_register_protocol or outside.token_registry = late (after the first "
                    "dispatch, then a second one) or absent, on both sides");
  c.app->add_option("--keep", c.keep,
                    "keep the drive (DIR/drive, replaced), the variable store and console.txt in DIR");
}

int RunOvmfCommand(const OvmfCommand& c) {
  auto timeout = ParseInteger(c.timeout);
  if (!timeout.ok() || *timeout == 0 || *timeout > kMaxTimeoutSeconds) {
    std::fprintf(stderr, "corvanix: --timeout '%s' is not a number of seconds from 1 to %llu\n",
                 c.timeout.c_str(), static_cast<unsigned long long>(kMaxTimeoutSeconds));
    return 2;
  }
  ovmf::OvmfOptions options;
  if (c.dispatch != "ovmf" && c.dispatch != "plan" && c.dispatch != "reverse") {
    std::fprintf(stderr, "corvanix: --dispatch '%s' is not ovmf, plan or reverse\n", c.dispatch.c_str());
    return 2;
  }
  options.setup.planDispatch = c.dispatch != "ovmf";
  options.setup.reversePlan = c.dispatch == "reverse";
  for (const std::string& set : c.sets) {
    if (auto r = ovmf::AddOutsideSetting(set, &options.setup); !r.ok()) {
      std::fprintf(stderr, "corvanix: %s\n", r.error().c_str());
      return 2;
    }
  }
  options.firmwareDir = c.firmwareDir;
  options.timeoutSeconds = static_cast<unsigned>(*timeout);
  options.workDir = c.keep;
  if (!c.keep.empty())
    if (auto keep = ovmf::CheckKeepFolder(options); !keep.ok()) {
      std::fprintf(stderr, "corvanix: %s\n", keep.error().c_str());
      return 2;
    }
  auto judged = ovmf::Judge(options);
  if (!judged.ok()) {
    const std::string& e = judged.error();
    std::fprintf(stderr, "corvanix: %s\n", e.c_str());
    bool missing = e.find("not installed") != std::string::npos ||
                   e.find("cannot run") != std::string::npos ||
                   e.find("build the project first") != std::string::npos;
    return missing ? 2 : 1;
  }
  const ovmf::Judgement& j = *judged;
  const ovmf::Observation& o = j.ovmf.observation;
  size_t pieces = 0;
  size_t bytes = CountBytes(o, &pieces);
  const ovmf::Observation& sim = j.simulator.observation;
  auto note = ovmf::NotificationOrder(o, sim);
  auto orderNote = ovmf::DispatchOrderNote(o, sim);
  auto join = [](const std::vector<std::string>& names) {
    std::string s;
    for (const std::string& n : names) s += (s.empty() ? "" : " ") + n;
    return s;
  };
  if (c.json) {
    nlohmann::ordered_json out = {
        {"agree", !j.difference.has_value()},
        {"difference", j.difference ? nlohmann::ordered_json(*j.difference) : nullptr},
        {"note", note ? nlohmann::ordered_json(*note) : nullptr},
        {"dispatch", c.dispatch},
        {"order", {{"ovmf", ovmf::DispatchOrder(o)}, {"simulator", ovmf::DispatchOrder(sim)}}},
        {"order_note", orderNote ? nlohmann::ordered_json(*orderNote) : nullptr},
        {"drivers", o.drivers.size()},
        {"interfaces", o.interfaces.size()},
        {"pieces", pieces},
        {"bytes", bytes},
        {"ec_writes", o.ecWrites.size()},
        {"ovmf_seconds", j.ovmf.seconds},
        {"ovmf_dispatch_ticks", o.dispatchTicks},
        {"simulator_seconds", j.simulator.seconds}};
    std::printf("%s\n", out.dump().c_str());
  } else {
    std::printf("OVMF order (%s dispatch): %s\n", c.dispatch.c_str(), join(ovmf::DispatchOrder(o)).c_str());
    std::printf("simulator order: %s\n", join(ovmf::DispatchOrder(sim)).c_str());
    if (orderNote) std::printf("note: %s\n", orderNote->c_str());
  }
  if (c.json) {
  } else if (j.difference) {
    std::printf("OVMF and the simulator differ: %s\n", j.difference->c_str());
  } else {
    std::printf(
        "OVMF and the simulator agree: %zu drivers, %zu interfaces (%zu pieces, %zu bytes), %zu EC writes\n",
        o.drivers.size(), o.interfaces.size(), pieces, bytes, o.ecWrites.size());
    if (note) std::printf("note: %s\n", note->c_str());
    std::printf("OVMF run %.1f s, simulator %.2f s\n", j.ovmf.seconds, j.simulator.seconds);
  }
  return j.difference ? 1 : 0;
}

Command AddOvmfCommand(CLI::App& parent) {
  auto c = std::make_shared<OvmfCommand>();
  AddOvmfCommand(parent, *c);
  return {c->app, [c] { return RunOvmfCommand(*c); }};
}

}  // namespace corvanix
