#include "Outside/OutsideComponent.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Board/Settings.h"

namespace corvanix {

OutsideWhen WhenInstalled(const Settings& settings, const char* component) {
  TaggedValue v = settings.Tagged(std::string("outside.") + component);
  if (v.word == "absent") return OutsideWhen::Never;
  if (v.word == "late") return OutsideWhen::Late;
  return OutsideWhen::Early;
}

bool InstallsNow(const Settings& settings, const char* component, bool late) {
  return WhenInstalled(settings, component) == (late ? OutsideWhen::Late : OutsideWhen::Early);
}

std::optional<uint64_t> FailureStatus(const Settings& settings, const char* component) {
  TaggedValue v = settings.Tagged(std::string("outside.") + component);
  if (v.word != "fail") return std::nullopt;
  return v.arg.value_or(0);
}

void NoOutsideInstaller(Phase phase, const char* component) {
  std::fprintf(stderr, "corvanix: %s outside component %s has no installer\n", PhaseName(phase), component);
  std::abort();
}

}  // namespace corvanix
