#include "Outside/OutsideComponent.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Board/Settings.h"

namespace corvanix {

OutsideWhen WhenInstalled(const Settings& settings, const char* component) {
  TaggedValue v = settings.Tagged(std::string("outside.") + component);
  if (v.word == "absent") return OutsideWhen::Never;
  if (v.word == "late") return v.arg ? OutsideWhen::After : OutsideWhen::Late;
  return OutsideWhen::Early;
}

bool InstallsNow(const Settings& settings, const char* component, const OutsideRound& round) {
  const TaggedValue v = settings.Tagged(std::string("outside.") + component);
  switch (WhenInstalled(settings, component)) {
    case OutsideWhen::Early:
      return round.kind == OutsideRound::Kind::Early;
    case OutsideWhen::Late:
      return round.kind == OutsideRound::Kind::Late;
    case OutsideWhen::After:
      if (*v.arg == 0) return round.kind == OutsideRound::Kind::Early;
      return round.kind == OutsideRound::Kind::Late ||
             (round.kind == OutsideRound::Kind::After && round.dispatched == *v.arg);
    case OutsideWhen::Never:
      return false;
  }
  return false;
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
