// How `corvanix boot` shows its log: in full, only the result line (--quiet), or with every event
// as the trace has it (--verbose); in colour on a terminal, plain in a pipe or a file.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace corvanix {

struct LogStyle {
  bool quiet = false;
  bool verbose = false;
};

void AddLogOptions(CLI::App* boot, LogStyle& style);

// The log with terminal colours: statuses green or red, phase lines and the result in bold.
std::string Colourise(const std::string& log, bool succeeded);

// Prints the log as `style` asks; colours only when standard output is a terminal (and NO_COLOR
// is not set).
void PrintLog(const std::string& log, const LogStyle& style, bool succeeded);

}  // namespace corvanix
