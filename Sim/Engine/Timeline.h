// A boot as a Chrome trace-event timeline (chrome://tracing, Perfetto): one row per phase, a span
// per module run, stalls as spans of their own, EC and token writes and power events as marks.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

namespace corvanix {

nlohmann::ordered_json ChromeTimeline(const std::vector<nlohmann::ordered_json>& events);

}  // namespace corvanix
