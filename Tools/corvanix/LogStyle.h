// How `corvanix boot` shows its log: in full, only the result line (--quiet), with every event
// as the trace has it (--verbose), or as one JSON object for scripts (--json); in colour on a
// terminal, plain in a pipe or a file. A long boot shows how it goes on a terminal.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace CLI {
class App;
}

namespace corvanix {

struct LogStyle {
  bool quiet = false;
  bool verbose = false;
  bool json = false;
};

void AddLogOptions(CLI::App* boot, LogStyle& style);

// The log with terminal colours: statuses green or red, phase lines and the result in bold.
std::string Colourise(const std::string& log, bool succeeded);

// Prints the log as `style` asks; colours only when standard output is a terminal (and NO_COLOR
// is not set).
void PrintLog(const std::string& log, const LogStyle& style, bool succeeded);

// While it lives, one line on standard error says how a long boot goes: from its first second on,
// a few times a second, the accesses made, the simulated time and the module whose run it is;
// cleared when it ends. Only when `wanted` and standard error is a terminal that takes cursor
// controls; else nothing at all.
class ProgressLine {
 public:
  explicit ProgressLine(bool wanted);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

 private:
  void Run();
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
};

}  // namespace corvanix
