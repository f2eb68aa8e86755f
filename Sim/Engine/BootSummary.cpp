/*
 * Collects a boot's results as JSON rows while the trace runs. OnEvent appends a row for each
 * module dispatch, install, EC write and token write it takes in, and open_ remembers which module
 * rows still wait for their return. A return completes the innermost of these, and ToJson gives
 * those left over a duration up to the end of the run.
 */
#include "Engine/BootSummary.h"

#include "Engine/BootLog.h"

namespace corvanix {

namespace {
// The phase and the module whose code ran, with the caller (as the trace has it) where another
// module's run led to it: EcInitPei's EC writes run in SioEcPei's mailbox code.
nlohmann::ordered_json Whose(const char* phase, const TraceEventView& e) {
  nlohmann::ordered_json row = {{"phase", phase}, {"module", std::string(e.Module())}};
  // Without a caller the key is left out altogether, not set to null.
  if (!e.Caller().empty()) row["caller"] = std::string(e.Caller());
  return row;
}
}  // namespace

bool BootSummary::Wants(std::string_view kind) const {
  return kind == "module" || kind == "ppi" || kind == "protocol" || kind == "ec" || kind == "token";
}

void BootSummary::OnEvent(const Trace& trace, const TraceEvent& event) {
  TraceEventView e(trace, event);
  const std::string_view kind = e.Kind();
  const char* phase = TracePhaseName(e.Phase());
  if (kind == "module") {
    if (e.Str("op") == "dispatch") {
      // The size before the append is the index of the row about to be added. An index stays valid
      // as modules_ grows, where a reference might not.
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
    nlohmann::ordered_json row = Whose(phase, e);
    row["kind"] = std::string(kind);
    row["interface"] = InterfaceName(guid);
    row["guid"] = guid;
    // Refused installs are kept as well; only the status tells them apart.
    row["status"] = e.Uint("status");
    installs_.push_back(std::move(row));
  } else if (kind == "ec" && e.Str("dir") == "write") {
    nlohmann::ordered_json row = Whose(phase, e);
    row["reg"] = e.Uint("reg");
    row["value"] = e.Uint("value");
    ecWrites_.push_back(std::move(row));
  } else if (kind == "token" && e.Str("op") == "set") {
    nlohmann::ordered_json row = Whose(phase, e);
    row["space"] = std::string(e.Str("space"));
    row["token"] = e.Uint("token");
    row["bytes"] = std::string(e.Str("bytes"));
    row["status"] = e.Uint("status");
    tokensWritten_.push_back(std::move(row));
  }
}

nlohmann::ordered_json BootSummary::ToJson(uint64_t endNs) const {
  nlohmann::ordered_json modules = modules_;
  // Works on the copy, so the member rows keep their null. endNs must not lie before a start, as
  // the subtraction is unsigned.
  for (const Open& o : open_) modules[o.row]["ns"] = endNs - o.startNs;
  return {{"modules", std::move(modules)},
          {"installs", installs_},
          {"ec_writes", ecWrites_},
          {"tokens_written", tokensWritten_}};
}

}  // namespace corvanix
