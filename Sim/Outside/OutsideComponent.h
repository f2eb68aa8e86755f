// What the `outside.NAME` setting says about an outside component, in either phase.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <span>
#include <string_view>

#include "Core/Machine.h"
#include "Outside/OutsideComponents.h"

namespace corvanix {

class Settings;

enum class OutsideWhen {
  Early,  // present (or failing): installed before the first module is dispatched
  Late,   // installed once nothing more can run
  After,  // `late:N`: installed once the Nth module of its phase has returned
  Never,  // absent
};

OutsideWhen WhenInstalled(const Settings& settings, const char* component);

// A moment of a phase's dispatch at which outside components arrive.
struct OutsideRound {
  enum class Kind { Early, After, Late };
  Kind kind = Kind::Early;
  size_t dispatched = 0;  // After: modules of the phase that have returned
};
// Whether the component arrives in this round. `late:0` arrives with the early ones; `late:N`
// with N beyond the modules that ever run arrives with the `late` ones, once nothing can run.
bool InstallsNow(const Settings& settings, const char* component, const OutsideRound& round);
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

// Runs the installer of each row of `phase` that arrives in this round and has not arrived yet
// (`arrived` keeps their names), in table order. Every row of the phase must have an installer.
// Returns whether any was installed.
template <class Owner>
bool InstallOutsideRows(Owner& owner, const Settings& settings, Phase phase, const OutsideRound& round,
                        std::set<std::string>& arrived, std::span<const OutsideInstaller<Owner>> installers) {
  bool any = false;
  for (const OutsideComponentInfo& c : OutsideComponents()) {
    if (c.phase != phase) continue;
    const OutsideInstaller<Owner>* found = nullptr;
    for (const OutsideInstaller<Owner>& i : installers)
      if (std::string_view(i.name) == c.name) found = &i;
    if (found == nullptr) NoOutsideInstaller(phase, c.name);
    if (arrived.count(c.name) != 0 || !InstallsNow(settings, c.name, round)) continue;
    arrived.insert(c.name);
    (owner.*found->install)();
    any = true;
  }
  return any;
}

}  // namespace corvanix
