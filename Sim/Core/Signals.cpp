#include "Core/Signals.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace corvanix {
namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

constexpr size_t kMaxGroups = 16;
std::atomic<pid_t> gGroups[kMaxGroups];  // 0: free

constexpr size_t kMaxTemporaries = 16;
constexpr size_t kPathMax = 1024;
struct Temporary {
  std::atomic<int> state{0};  // 0 free, 1 being filled, 2 a file, 3 a folder
  char path[kPathMax];
};
Temporary gTemporaries[kMaxTemporaries];

void Say(const char* text) {
  ssize_t ignored = ::write(2, text, std::strlen(text));
  (void)ignored;
}

bool RemoveTreeAt(int dirfd, const char* name, int depth) {
  if (::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return true;
  if (errno != EISDIR && errno != EPERM) return false;
  // A folder: empty it first. O_NOFOLLOW: a link planted in it is removed above, never entered.
  if (depth > 64) return false;
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  alignas(8) char buf[4096];
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n <= 0) {
      ok = ok && n == 0;
      break;
    }
    bool removed = false;
    for (long at = 0; at < n;) {
      struct Entry {
        uint64_t ino;
        int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      const Entry* e = reinterpret_cast<const Entry*>(buf + at);
      at += e->reclen;
      if (std::strcmp(e->name, ".") == 0 || std::strcmp(e->name, "..") == 0) continue;
      ok = RemoveTreeAt(fd, e->name, depth + 1) && ok;
      removed = true;
    }
    // Entries removed while reading: read the folder again from its start.
    if (removed) ::lseek(fd, 0, SEEK_SET);
    if (!ok) break;
  }
  ::close(fd);
  return ::unlinkat(dirfd, name, AT_REMOVEDIR) == 0 && ok;
}

void EndRun(int sig) {
  for (auto& g : gGroups) {
    const pid_t pgid = g.load();
    if (pgid > 0) ::kill(-pgid, SIGKILL);
  }
  for (auto& t : gTemporaries) {
    const int state = t.state.load();
    if (state == 2) ::unlink(t.path);
    if (state == 3) RemoveTree(t.path);
  }
  Say(sig == SIGINT    ? "corvanix: interrupted (SIGINT)\n"
      : sig == SIGTERM ? "corvanix: terminated (SIGTERM)\n"
                       : "corvanix: hung up (SIGHUP)\n");
  ::_exit(128 + sig);
}

}  // namespace

void InstallEndingSignals() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  for (int sig : kEndingSignals) {
    struct sigaction old {};
    ::sigaction(sig, nullptr, &old);
    if (old.sa_handler == SIG_IGN) continue;
    struct sigaction now {};
    now.sa_handler = EndRun;
    ::sigfillset(&now.sa_mask);  // one ending at a time
    ::sigaction(sig, &now, nullptr);
  }
}

int RegisterChildGroup(pid_t pgid) {
  for (size_t i = 0; i < kMaxGroups; ++i) {
    pid_t expected = 0;
    if (gGroups[i].compare_exchange_strong(expected, pgid)) return static_cast<int>(i);
  }
  return -1;
}

void ForgetChildGroup(int slot) {
  if (slot >= 0 && static_cast<size_t>(slot) < kMaxGroups) gGroups[slot].store(0);
}

int RegisterTemporary(const std::string& path, bool folder) {
  if (path.empty() || path.size() >= kPathMax) return -1;
  for (size_t i = 0; i < kMaxTemporaries; ++i) {
    int expected = 0;
    if (!gTemporaries[i].state.compare_exchange_strong(expected, 1)) continue;
    std::memcpy(gTemporaries[i].path, path.c_str(), path.size() + 1);
    gTemporaries[i].state.store(folder ? 3 : 2);
    return static_cast<int>(i);
  }
  return -1;
}

void ForgetTemporary(int slot) {
  if (slot >= 0 && static_cast<size_t>(slot) < kMaxTemporaries) gTemporaries[slot].state.store(0);
}

void EndWithParent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have died before the request was made; then nobody would send the signal.
  if (::getppid() != parent) ::_exit(128 + SIGKILL);
}

bool RemoveTree(const char* path) { return RemoveTreeAt(AT_FDCWD, path, 0); }

}  // namespace corvanix
