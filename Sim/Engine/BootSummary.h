// What a boot did, as data: the modules dispatched with their status and simulated time, the
// interfaces installed, the EC registers and tokens written. Taken from the trace as the boot runs
// (a sink), so a boot that keeps no events still has it; `corvanix batch` puts it in its result
// lines.
#pragma once

#include <nlohmann/json.hpp>

#include "Trace/Trace.h"

namespace corvanix {

class BootSummary : public TraceSink {
 public:
  bool Wants(std::string_view kind) const override;
  void OnEvent(const Trace& trace, const TraceEvent& event) override;

  // {"modules": [{"phase", "name", "status", "t_ns", "ns"}...], "installs": [{"phase", "module",
  // "kind", "interface", "guid", "status"}...], "ec_writes": [{"phase", "module", "reg", "value"}...],
  // "tokens_written": [{"phase", "module", "space", "token", "bytes", "status"}...]}; "module" is
  // whose code ran, followed by "caller" where another module's run led to it (as in the trace). A
  // module that never returned (the board powered off or stopped it) has "status": null and ran
  // until `endNs`.
  nlohmann::ordered_json ToJson(uint64_t endNs) const;

 private:
  struct Open {
    size_t row;
    uint64_t startNs;
  };
  nlohmann::ordered_json modules_ = nlohmann::ordered_json::array();
  nlohmann::ordered_json installs_ = nlohmann::ordered_json::array();
  nlohmann::ordered_json ecWrites_ = nlohmann::ordered_json::array();
  nlohmann::ordered_json tokensWritten_ = nlohmann::ordered_json::array();
  std::vector<Open> open_;  // dispatched modules that have not returned, innermost last
};

}  // namespace corvanix
