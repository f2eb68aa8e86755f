#include "Core/Scratch.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Core/Output.h"
#include "Core/Signals.h"

namespace corvanix {

std::string TemporaryFolder() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != 0 ? dir : "/tmp";
}

long TemporaryNameOwner(const std::string& name, const std::string& prefix, char separator,
                        size_t randomChars) {
  if (name.compare(0, prefix.size(), prefix) != 0) return -1;
  size_t at = prefix.size(), digits = 0;
  long pid = 0;
  while (at < name.size() && std::isdigit(static_cast<unsigned char>(name[at])) && digits < 10) {
    pid = pid * 10 + (name[at] - '0');
    ++at;
    ++digits;
  }
  if (digits == 0 || pid <= 0 || at >= name.size() || name[at] != separator) return -1;
  ++at;
  if (name.size() - at != randomChars) return -1;
  for (; at < name.size(); ++at)
    if (!std::isalnum(static_cast<unsigned char>(name[at]))) return -1;
  return pid;
}

long ScratchOwner(const std::string& name, const std::string& stem) {
  // mkstemp and mkdtemp fill the six X with letters and digits.
  return TemporaryNameOwner(name, "corvanix-" + stem + "-", '-', 6);
}

std::vector<std::string> RemoveStaleScratch(const std::string& stem, const std::string& folder) {
  std::vector<std::string> removed;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return removed;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  for (const std::string& name : names) {
    const long pid = ScratchOwner(name, stem);
    if (pid < 0 || pid == ::getpid() || ProcessAlive(pid)) continue;
    const std::string path = folder + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid() ||
        !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
      continue;
    if (RemoveTree(path.c_str())) removed.push_back(path);
  }
  return removed;
}

Scratch::Scratch(const std::string& stem, Kind kind, const std::string& folder, Guard guard) : kind_(kind) {
  RemoveStaleScratch(stem, folder);
  std::string name = folder + "/corvanix-" + stem + "-" + std::to_string(::getpid()) + "-XXXXXX";
  if (kind == Kind::File) {
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
      error_ = std::strerror(errno);
      return;
    }
    ::close(fd);
  } else if (::mkdtemp(name.data()) == nullptr) {
    error_ = std::strerror(errno);
    return;
  }
  path_ = name;
  slot_ = RegisterTemporary(path_, kind == Kind::Folder);
  if (guard == Guard::Kill) StartGuard();
}

// The guard, a fork of this process, does only what is safe between fork and exec in a process
// that may have threads: it ignores the ending signals (a Ctrl-C reaches the whole group; the run
// removes the scratch itself then), closes every descriptor but its pipe (a reader of the run's
// output must not wait on it), waits for the pipe's end and removes the scratch, trying again for
// a while in case a child of the run that is being killed still writes into it.
void Scratch::StartGuard() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  if (pid == 0) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &ignore, nullptr);
    for (int fd = 0; fd < 1024; ++fd)
      if (fd != fds[0]) ::close(fd);
    char c;
    while (::read(fds[0], &c, 1) < 0 && errno == EINTR) {
    }
    const char* path = path_.c_str();
    const bool folder = kind_ == Kind::Folder;
    for (int attempt = 0; attempt < 100; ++attempt) {
      struct stat st;
      if (::lstat(path, &st) != 0) break;
      if (folder ? RemoveTree(path) : ::unlink(path) == 0) break;
      const struct timespec pause = {0, 20 * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
    ::_exit(0);
  }
  ::close(fds[0]);
  guardFd_ = fds[1];
  guardPid_ = pid;
}

Scratch::~Scratch() {
  if (path_.empty()) return;
  if (kind_ == Kind::Folder)
    RemoveTree(path_.c_str());
  else
    ::unlink(path_.c_str());
  ForgetTemporary(slot_);
  if (guardFd_ >= 0) {
    ::close(guardFd_);
    int status = 0;
    while (::waitpid(static_cast<pid_t>(guardPid_), &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace corvanix
