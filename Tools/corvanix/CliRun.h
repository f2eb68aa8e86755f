// Runs the corvanix program as a user would, for the command-line tests.
#pragma once

#include <sys/wait.h>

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

}  // namespace
