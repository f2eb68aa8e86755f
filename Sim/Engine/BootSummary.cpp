#include "Engine/BootSummary.h"

#include "Engine/BootLog.h"

namespace corvanix {

bool BootSummary::Wants(std::string_view kind) const {
  return kind == "module" || kind == "ppi" || kind == "protocol" || kind == "ec" || kind == "token";
}

void BootSummary::OnEvent(const Trace& trace, const TraceEvent& event) {
  TraceEventView e(trace, event);
  const std::string_view kind = e.Kind();
  const char* phase = TracePhaseName(e.Phase());
  if (kind == "module") {
    if (e.Str("op") == "dispatch") {
      open_.push_back({modules_.size(), e.TimeNs()});
      modules_.push_back({{"phase", phase},
                          {"name", std::string(e.Str("name"))},
                          {"status", nullptr},
                          {"t_ns", e.TimeNs()},
                          {"ns", nullptr}});
    } else if (e.Str("op") == "return" && !open_.empty()) {
      nlohmann::ordered_json& row = modules_[open_.back().row];
      row["status"] = e.Uint("status");
      row["ns"] = e.TimeNs() - open_.back().startNs;
      open_.pop_back();
    }
  } else if ((kind == "ppi" || kind == "protocol") && e.Str("op") == "install" && e.Module() != "core") {
    const std::string guid(e.Str("guid"));
    installs_.push_back({{"phase", phase},
                         {"module", std::string(e.Module())},
                         {"kind", std::string(kind)},
                         {"interface", InterfaceName(guid)},
                         {"guid", guid},
                         {"status", e.Uint("status")}});
  } else if (kind == "ec" && e.Str("dir") == "write") {
    ecWrites_.push_back(
        {{"phase", phase}, {"module", std::string(e.Module())}, {"reg", e.Uint("reg")}, {"value", e.Uint("value")}});
  } else if (kind == "token" && e.Str("op") == "set") {
    tokensWritten_.push_back({{"phase", phase},
                              {"module", std::string(e.Module())},
                              {"space", std::string(e.Str("space"))},
                              {"token", e.Uint("token")},
                              {"bytes", std::string(e.Str("bytes"))},
                              {"status", e.Uint("status")}});
  }
}

nlohmann::ordered_json BootSummary::ToJson(uint64_t endNs) const {
  nlohmann::ordered_json modules = modules_;
  for (const Open& o : open_) modules[o.row]["ns"] = endNs - o.startNs;
  return {{"modules", std::move(modules)},
          {"installs", installs_},
          {"ec_writes", ecWrites_},
          {"tokens_written", tokensWritten_}};
}

}  // namespace corvanix
