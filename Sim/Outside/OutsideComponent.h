// What the `outside.NAME` setting says about an outside component, in either phase.
#pragma once

#include <cstdint>
#include <optional>

namespace corvanix {

class Settings;

enum class OutsideWhen {
  Early,  // present (or failing): installed before the first dispatch pass
  Late,   // installed once a dispatch pass ends with nothing left to run
  Never,  // absent
};

OutsideWhen WhenInstalled(const Settings& settings, const char* component);
// Whether the component is installed in this round (`late`: the round after the first pass).
bool InstallsNow(const Settings& settings, const char* component, bool late);
// The status every function of a failing component answers (`fail:0xS`); nothing when it works.
std::optional<uint64_t> FailureStatus(const Settings& settings, const char* component);

}  // namespace corvanix
