// Help that teaches: worked examples under each subcommand's --help, `corvanix settings KEY`, and
// the nearest known name offered when a setting, an option or a subcommand is misspelt.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace corvanix {

// Puts the worked examples under `corvanix --help` and under each subcommand's --help.
void AddExamples(CLI::App& app);

// `corvanix settings KEY`: what the key sets, who reads it, its values, default and an example;
// or an error naming the key, with the nearest known one.
bool ExplainSetting(const std::string& key, std::string* out);

// The nearest of `known` to `typed` when it is close enough to be a slip, else empty.
std::string Nearest(const std::string& typed, const std::vector<std::string>& known);

// The known setting key nearest to `typed` (a patterned key comes back with the typed numbers:
// `ec.reg.13` -> `ec.regs.13`), or empty.
std::string NearestSetting(const std::string& typed);

// A one-line refusal with the nearest known name added where the message names an unknown
// setting ("unknown setting 'ec.reg.13' ... (did you mean `ec.regs.13`?)").
std::string WithSuggestion(const std::string& message);

// The refusal of an interface name no GUID answers to: the PPIs and protocols whose names contain
// what was typed (TOKEN_MAP -> TOKEN_MAP_PROTOCOL), else every one, or a GUID.
std::string UnknownInterface(const std::string& typed);

// The message for a command line CLI11 refused, with the nearest option or subcommand of the
// subcommand that was being read, e.g. "--timline" -> "did you mean `--timeline`?".
std::string ExplainParseError(CLI::App& app, const std::string& what, int argc, char** argv);

}  // namespace corvanix
