// What the `outside.NAME` setting says about an outside component, in either phase.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "Core/Machine.h"
#include "Outside/OutsideComponents.h"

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

// The function of a component class that installs one row of the outside component table.
template <class Owner>
struct OutsideInstaller {
  const char* name;  // the row's `outside.NAME`
  void (Owner::*install)();
};

// A row of the table with no installer in its phase: a build that cannot serve the table.
[[noreturn]] void NoOutsideInstaller(Phase phase, const char* component);

// Runs the installer of each row of `phase` that installs in this round (`late` or not), in table
// order. Every row of the phase must have an installer.
template <class Owner>
void InstallOutsideRows(Owner& owner, const Settings& settings, Phase phase, bool late,
                        std::span<const OutsideInstaller<Owner>> installers) {
  for (const OutsideComponentInfo& c : OutsideComponents()) {
    if (c.phase != phase) continue;
    const OutsideInstaller<Owner>* found = nullptr;
    for (const OutsideInstaller<Owner>& i : installers)
      if (std::string_view(i.name) == c.name) found = &i;
    if (found == nullptr) NoOutsideInstaller(phase, c.name);
    if (InstallsNow(settings, c.name, late)) (owner.*found->install)();
  }
}

}  // namespace corvanix
