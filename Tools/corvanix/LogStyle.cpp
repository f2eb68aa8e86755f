#include "LogStyle.h"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <CLI/CLI.hpp>

#include "Board/Board.h"

namespace corvanix {

namespace {

constexpr const char* kReset = "\033[0m";
constexpr const char* kDim = "\033[2m";
constexpr const char* kBold = "\033[1m";
constexpr const char* kGreen = "\033[32m";
constexpr const char* kRed = "\033[31m";
constexpr const char* kYellow = "\033[33m";
constexpr const char* kCyan = "\033[36m";

bool ColourWanted() {
  const char* term = std::getenv("TERM");
  return isatty(STDOUT_FILENO) == 1 && std::getenv("NO_COLOR") == nullptr &&
         (term == nullptr || std::strcmp(term, "dumb") != 0);
}

// Standard error is a terminal that takes "\r\033[K" (back to the start, clear the line).
bool ProgressWanted() {
  const char* term = std::getenv("TERM");
  return isatty(STDERR_FILENO) == 1 && (term == nullptr || std::strcmp(term, "dumb") != 0);
}

// Colours every occurrence of the words of a status: EFI_SUCCESS green, other EFI_ names red.
std::string ColourStatuses(const std::string& line) {
  std::string out;
  size_t at = 0;
  while (true) {
    size_t found = line.find("EFI_", at);
    if (found == std::string::npos) break;
    size_t end = found;
    while (end < line.size() && (std::isupper(static_cast<unsigned char>(line[end])) || line[end] == '_' ||
                                 std::isdigit(static_cast<unsigned char>(line[end])))) {
      ++end;
    }
    const std::string word = line.substr(found, end - found);
    // Only status names; interface names (EFI_EVENT_READY_TO_BOOT) stay as they are.
    const bool status = word == "EFI_SUCCESS" ||
                        (end < line.size() && line[end] == ' ' && end + 1 < line.size() &&
                         (line[end + 1] == '(' || line[end + 1] == ')')) ||
                        (end < line.size() && line[end] == ')');
    out += line.substr(at, found - at);
    if (status) {
      out += std::string(word == "EFI_SUCCESS" ? kGreen : kRed) + word + kReset;
    } else {
      out += word;
    }
    at = end;
  }
  return out + line.substr(at);
}

}  // namespace

void AddLogOptions(CLI::App* boot, LogStyle& style) {
  CLI::Option* quiet = boot->add_flag(
      "--quiet,-q", style.quiet,
      "print only the result line (\"Result: ready to boot ...\"); the exit status says the same");
  CLI::Option* verbose =
      boot->add_flag("--verbose,-v", style.verbose,
                     "under each module, every access and service call it made, as the --trace file has it");
  verbose->excludes(quiet);
  boot->add_flag("--json", style.json,
                 "print the result as one JSON object instead of the log: result, reason, exit, modules with "
                 "status and time, installs, EC writes, tokens written, modules never dispatched")
      ->excludes(quiet)
      ->excludes(verbose);
}

ProgressLine::ProgressLine(bool wanted) {
  if (wanted && ProgressWanted()) thread_ = std::thread([this] { Run(); });
}

ProgressLine::~ProgressLine() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void ProgressLine::Run() {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const uint64_t before = gBoardActivity.Accesses();
  bool shown = false;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stop_; })) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (seconds < 1.0) continue;
    const uint64_t accesses = gBoardActivity.Accesses() - before;
    const double simulated = static_cast<double>(gBoardActivity.NowNs()) / 1e9;
    const std::string module = gBoardActivity.Module();
    std::fprintf(stderr, "\r\033[Kcorvanix: %.1f s: %" PRIu64 " accesses, %.6f s simulated, in %s", seconds,
                 accesses, simulated, module.empty() ? "the core" : module.c_str());
    std::fflush(stderr);
    shown = true;
  }
  if (shown) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }
}

std::string Colourise(const std::string& log, bool succeeded) {
  std::string out;
  size_t start = 0;
  while (start < log.size()) {
    size_t nl = log.find('\n', start);
    std::string line = log.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? log.size() : nl + 1;
    if (line.rfind("Result: ", 0) == 0) {
      out += std::string(kBold) + (succeeded ? kGreen : kRed) + line + kReset + "\n";
      continue;
    }
    std::string stamp;
    if (!line.empty() && line[0] == '[') {
      size_t close = line.find(']');
      if (close != std::string::npos) {
        stamp = std::string(kDim) + line.substr(0, close + 1) + kReset;
        line = line.substr(close + 1);
      }
    }
    if (line.size() > 6 && line.compare(line.size() - 6, 6, " phase") == 0) {
      out += stamp + kBold + kCyan + line + kReset + "\n";
    } else if (line.find("power: ") != std::string::npos ||
               line.find("did not return") != std::string::npos) {
      out += stamp + kYellow + ColourStatuses(line) + kReset + "\n";
    } else {
      out += stamp + ColourStatuses(line) + "\n";
    }
  }
  return out;
}

void PrintLog(const std::string& log, const LogStyle& style, bool succeeded) {
  std::string text = log;
  if (style.quiet) {
    size_t at = log.rfind("\nResult: ");
    text = at == std::string::npos ? log : log.substr(at + 1);
  }
  if (ColourWanted()) text = Colourise(text, succeeded);
  std::fputs(text.c_str(), stdout);
}

}  // namespace corvanix
