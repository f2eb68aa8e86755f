// corvanix batch: many boots, each with settings of its own, on the warm engines of one process
// (or of N processes), one JSON result line each, in the order of the requests.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "BootOptions.h"
#include "Command.h"
#include "Core/Files.h"
#include "Core/Output.h"
#include "Engine/BatchBoot.h"
#include "Help.h"

#ifdef CORVANIX_HAVE_IMAGE_ENGINE
#include "Engine/ImageEngine.h"
#endif

namespace corvanix {

namespace {

// Bounds on what one batch file may ask: far beyond any campaign, and a bound on a slip.
constexpr uint64_t kMaxBatchJobs = 1024;
constexpr uint64_t kMaxInputBytes = 1ull << 30;
constexpr size_t kMaxNesting = 64;  // of a request's objects and lists ("id" may be any value)

struct BatchOptions {
  std::string input;
  std::string out;
  std::string jobs = "1";
};

// How deeply a line nests its objects and lists (strings skipped), so a request nested 10^5 deep
// is refused before it is parsed, dumped or freed.
size_t Nesting(const std::string& line) {
  size_t depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : line) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string ResultLine(const nlohmann::ordered_json& result) {
  return result.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// Boots `indices` of `boots` one after another on this process's warm engines; `put` takes each
// result line.
void RunShare(const std::vector<BatchBoot>& boots, const std::vector<size_t>& indices,
              const std::function<bool(const std::string&)>& put) {
#ifdef CORVANIX_HAVE_IMAGE_ENGINE
  ImageWarmStart warm;
  warm.LeaveEmulatorsToProcessExit();
#endif
  for (size_t i : indices) {
    if (!put(ResultLine(RunBatchBoot(boots[i])))) return;
  }
}

// Which process of `jobs` runs each boot: in turn, except that boots sharing an NV store all go to
// one process, which runs them in line order as one process would.
std::vector<size_t> Assign(const std::vector<BatchBoot>& boots, size_t jobs) {
  std::vector<size_t> worker(boots.size());
  std::vector<std::pair<std::string, size_t>> stores;
  size_t next = 0;
  for (size_t i = 0; i < boots.size(); ++i) {
    const auto& nvram = boots[i].request.nvram;
    if (!nvram) {
      worker[i] = next++ % jobs;
      continue;
    }
    const std::string file = ResolveOutputPath(*nvram);
    size_t w = jobs;
    for (const auto& [path, at] : stores) {
      if (SameFile(path, file)) w = at;
    }
    if (w == jobs) {
      w = next++ % jobs;
      stores.emplace_back(file, w);
    }
    worker[i] = w;
  }
  return worker;
}

struct Worker {
  pid_t pid = -1;
  int fd = -1;
  std::string pending;            // bytes read, not yet a whole line
  std::deque<std::string> lines;  // whole result lines, in the order the worker ran them
  bool done = false;
  int status = 0;  // how the process ended (waitpid)
};

std::string HowItEnded(int status) {
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "exit " + std::to_string(WEXITSTATUS(status));
}

// Runs the boots in `jobs` processes forked from this one (which has no emulator yet), each on
// its own warm engines; their lines come back through pipes and are put out in request order as
// soon as each one's turn comes. Returns false when a process ended before its last line.
bool RunForked(const std::vector<BatchBoot>& boots, size_t jobs, const std::function<bool(const std::string&)>& put) {
  const std::vector<size_t> owner = Assign(boots, jobs);
  std::fflush(nullptr);
  std::vector<Worker> workers(jobs);
  const pid_t parent = getpid();
  for (size_t w = 0; w < jobs; ++w) {
    int fds[2];
    if (pipe(fds) != 0) {
      std::fprintf(stderr, "corvanix: batch: cannot make a pipe for process %zu\n", w + 1);
      return false;
    }
    const pid_t pid = fork();
    if (pid < 0) {
      std::fprintf(stderr, "corvanix: batch: cannot start process %zu\n", w + 1);
      close(fds[0]);
      close(fds[1]);
      return false;
    }
    if (pid == 0) {
      // A worker ends with the batch: a killed batch leaves no boots running.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
      close(fds[0]);
      for (size_t other = 0; other < w; ++other) close(workers[other].fd);
      std::vector<size_t> mine;
      for (size_t i = 0; i < boots.size(); ++i) {
        if (owner[i] == w) mine.push_back(i);
      }
      RunShare(boots, mine, [&](const std::string& line) { return WriteAll(fds[1], line); });
      close(fds[1]);
      _exit(0);
    }
    close(fds[1]);
    workers[w].pid = pid;
    workers[w].fd = fds[0];
  }

  bool ok = true;
  size_t nextOut = 0;
  auto drain = [&] {
    while (nextOut < boots.size()) {
      Worker& w = workers[owner[nextOut]];
      if (w.lines.empty()) return;
      if (ok && !put(w.lines.front())) ok = false;
      w.lines.pop_front();
      ++nextOut;
    }
  };
  size_t open = jobs;
  std::vector<char> buf(1 << 16);
  while (open > 0) {
    std::vector<pollfd> fds;
    std::vector<size_t> which;
    for (size_t w = 0; w < jobs; ++w) {
      if (workers[w].done) continue;
      fds.push_back({workers[w].fd, POLLIN, 0});
      which.push_back(w);
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      Worker& w = workers[which[k]];
      const ssize_t n = read(w.fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(w.fd);
        w.done = true;
        --open;
        continue;
      }
      w.pending.append(buf.data(), static_cast<size_t>(n));
      for (size_t end; (end = w.pending.find('\n')) != std::string::npos;) {
        w.lines.push_back(w.pending.substr(0, end + 1));
        w.pending.erase(0, end + 1);
      }
    }
    drain();
  }
  for (size_t w = 0; w < jobs; ++w) {
    while (waitpid(workers[w].pid, &workers[w].status, 0) < 0 && errno == EINTR) {
    }
  }
  // A process that ended early leaves its boots without a line: each gets one that says so.
  for (; nextOut < boots.size(); ++nextOut) {
    Worker& w = workers[owner[nextOut]];
    if (!w.lines.empty()) {
      if (ok && !put(w.lines.front())) ok = false;
      w.lines.pop_front();
      continue;
    }
    nlohmann::ordered_json lost = {
        {"exit", 1},
        {"result", "fault"},
        {"reason", "the batch process that ran this boot ended before its result (" + HowItEnded(w.status) + ")"}};
    if (!boots[nextOut].id.is_null()) lost["id"] = boots[nextOut].id;
    if (ok && !put(ResultLine(lost))) ok = false;
    std::fprintf(stderr, "corvanix: batch: request %zu: its process ended before its result (%s)\n", nextOut + 1,
                 HowItEnded(w.status).c_str());
    ok = false;
  }
  return ok;
}

int Batch(const BatchOptions& o) {
  uint64_t jobs = 1;
  if (!ParseBounded("--jobs", o.jobs, kMaxBatchJobs, &jobs)) return 2;
  if (jobs == 0) {
    std::fprintf(stderr, "corvanix: --jobs: 0 processes run nothing; give at least 1\n");
    return 2;
  }
  const bool fromStdin = o.input == "-";
  std::vector<FileUse> uses;
  if (!fromStdin) uses.push_back({o.input, "the batch file", false});
  if (!o.out.empty()) uses.push_back({o.out, "--out", true});
  if (auto checked = CheckOutputs(uses, FindBuildPaths().buildDir); !checked.ok()) {
    std::fprintf(stderr, "corvanix: %s\n", checked.error().c_str());
    return 2;
  }
  std::string text;
  if (fromStdin) {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    auto read = ReadFileBounded(o.input, "the batch file", kMaxInputBytes);
    if (!read.ok()) {
      std::fprintf(stderr, "corvanix: %s\n", read.error().c_str());
      return 2;
    }
    text = std::move(*read);
  }

  // Every request is checked before any boot runs: a batch with a bad line runs nothing.
  const std::string where = fromStdin ? "standard input" : o.input;
  std::vector<BatchBoot> boots;
  size_t lineNo = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ++lineNo;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Result<BatchBoot> boot = Nesting(line) > kMaxNesting
                                 ? Result<BatchBoot>(Fail("nested more than " + std::to_string(kMaxNesting) + " deep"))
                                 : ParseBatchBoot(std::string_view(line), uses);
    if (!boot.ok()) {
      std::fprintf(stderr, "corvanix: %s line %zu: %s\n", where.c_str(), lineNo,
                   WithSuggestion(boot.error()).c_str());
      return 2;
    }
    boots.push_back(std::move(*boot));
  }

  OutputFile outFile(false);
  std::FILE* out = stdout;
  if (!o.out.empty()) {
    auto opened = outFile.Open(o.out, "--out '" + o.out + "'");
    if (!opened.ok()) {
      std::fprintf(stderr, "corvanix: %s\n", opened.error().c_str());
      return 2;
    }
    out = *opened;
  }
  // Standard output gets each line as soon as it is known (a pipe to the next tool); a file is put
  // in place whole once the last line is in.
  auto put = [&](const std::string& line) {
    if (std::fwrite(line.data(), 1, line.size(), out) != line.size()) return false;
    return out != stdout || std::fflush(out) == 0;
  };
  bool ok = true;
  if (jobs == 1 || boots.size() <= 1) {
    std::vector<size_t> all(boots.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    bool written = true;
    RunShare(boots, all, [&](const std::string& line) { return written = put(line); });
    ok = written;
    if (!written) std::fprintf(stderr, "corvanix: batch: cannot write the results\n");
  } else {
    ok = RunForked(boots, std::min<size_t>(jobs, boots.size()), put);
  }
  if (!o.out.empty()) {
    if (!ok) return 1;
    if (auto committed = outFile.Commit(); !committed.ok()) {
      std::fprintf(stderr, "corvanix: %s\n", committed.error().c_str());
      return 1;
    }
  }
  return ok ? 0 : 1;
}

}  // namespace

Command AddBatchCommand(CLI::App& parent) {
  auto o = std::make_shared<BatchOptions>();
  CLI::App* app = parent.add_subcommand("batch", "many boots, one JSON request and one JSON result line each");
  app->add_option("FILE", o->input, "boot requests, one JSON object per line (- reads standard input)")
      ->required();
  app->add_option("--out", o->out, "write the result lines to this file (default: standard output)");
  app->add_option("--jobs", o->jobs, "run the boots in N processes, e.g. --jobs 8 (results stay in order)")
      ->capture_default_str();
  return {app, [o] { return Batch(*o); }};
}

}  // namespace corvanix
