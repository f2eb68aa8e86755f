// One subcommand of corvanix, as the command table in main.cpp lists it.
#pragma once

#include <functional>

namespace CLI {
class App;
}

namespace corvanix {

// What a command's Add function returns: the subcommand it put on `parent` (with its options,
// bound to state the command keeps), and what runs it once the line is parsed and names it.
// `run` returns the process's exit status.
struct Command {
  CLI::App* app = nullptr;
  std::function<int()> run;
};

// Puts a command and its options on `parent`.
using AddCommandFn = Command (*)(CLI::App& parent);

}  // namespace corvanix
