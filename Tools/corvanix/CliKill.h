// Runs the corvanix program in a temporary folder of its own and ends it from outside, for the
// tests of what a run ended by a signal leaves behind. Every process the run starts inherits that
// folder as TMPDIR, which is how a process left behind is found.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

class KilledRuns {
 public:
  // `tmp`: the run's temporary folder; `path`: put in front of PATH (a stand-in program), or empty.
  explicit KilledRuns(const std::string& tmp, const std::string& path = "") : tmp_(tmp) {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("TMPDIR=", 0) == 0) continue;
      if (!path.empty() && entry.rfind("PATH=", 0) == 0) {
        env_.push_back("PATH=" + path + ":" + entry.substr(5));
        continue;
      }
      env_.push_back(entry);
    }
    env_.push_back("TMPDIR=" + tmp_);
  }

  // Sets NAME=VALUE in the runs' environment, in place of an earlier NAME.
  void SetEnv(const std::string& entry) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env_, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    env_.push_back(entry);
  }

  // Starts `corvanix ARGS...` with its output thrown away (its stderr to `errPath`); its process
  // id, or -1.
  pid_t Start(const std::vector<std::string>& args, const std::string& errPath = "/dev/null") const {
    const std::string program = std::string(CORVANIX_BUILD_DIR) + "/bin/corvanix";
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env_) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
  }

  // The wait status of `pid`, once it ended.
  static int Wait(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }

  // Processes that run with this temporary folder (the run and every process it started), as
  // "PID NAME". Killed processes take a moment to go: asked again until none is left, for at most
  // `patience`.
  std::vector<std::string> Survivors(
      std::chrono::milliseconds patience = std::chrono::milliseconds(5000)) const {
    const auto until = std::chrono::steady_clock::now() + patience;
    for (;;) {
      std::vector<std::string> found;
      const std::string mark = "TMPDIR=" + tmp_;
      std::error_code ec;
      for (const auto& p : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string pid = p.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(p.path() / "environ", std::ios::binary);
        std::string entry;
        bool ours = false;
        while (!ours && std::getline(in, entry, '\0')) ours = entry == mark;
        if (!ours) continue;
        std::ifstream comm(p.path() / "comm");
        std::string name;
        std::getline(comm, name);
        // A zombie has ended; its parent (this test, or a run being waited for) has yet to reap it.
        std::ifstream stat(p.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const size_t close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') continue;
        found.push_back(pid + " " + name);
      }
      if (found.empty() || std::chrono::steady_clock::now() >= until) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The CPU time `pid` and the processes it started (the 32-bit helper runs the PEI phase of a
  // native boot) have used so far.
  static std::chrono::milliseconds TreeCpuTime(pid_t pid) {
    std::chrono::milliseconds total = CpuTime(pid);
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t child; children >> child;) total += TreeCpuTime(child);
    return total;
  }

  // The CPU time `pid` has used so far.
  static std::chrono::milliseconds CpuTime(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return std::chrono::milliseconds(0);
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    return std::chrono::milliseconds((utime + stime) * 1000 /
                                     static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK)));
  }

 private:
  std::string tmp_;
  std::vector<std::string> env_;
};

// The names in `folder`, sorted.
[[maybe_unused]] std::vector<std::string> NamesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

[[maybe_unused]] std::string Joined(const std::vector<std::string>& names) {
  std::string s;
  for (const auto& n : names) s += (s.empty() ? "" : ", ") + n;
  return s.empty() ? "(nothing)" : s;
}

}  // namespace
