// Runs the corvanix program as a user would, for the command-line tests.
#pragma once

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

struct CliRun {
  int exit = -1;
  std::string out;  // stdout and stderr together
};

// Runs a shell command line, its standard error folded into the output.
CliRun Shell(const std::string& cmd) {
  CliRun r;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = pclose(p);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

[[maybe_unused]] CliRun Corvanix(const std::string& args) {
  return Shell(std::string(CORVANIX_BUILD_DIR) + "/bin/corvanix " + args);
}

// Runs corvanix with its standard output and error on a terminal (a pseudo-terminal), as a
// person at a terminal runs it; the output is what the terminal received.
[[maybe_unused]] CliRun CorvanixOnTerminal(const std::string& args) {
  CliRun r;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return r;
  if (pid == 0) {
    const std::string cmd = std::string(CORVANIX_BUILD_DIR) + "/bin/corvanix " + args;
    ::setenv("TERM", "xterm", 1);
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      r.out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO: the program closed the terminal's other end
    }
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace
