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

void EndChildrenAndTemporaries() {
  for (auto& g : gGroups) {
    const pid_t pgid = g.load();
    if (pgid > 0) ::kill(-pgid, SIGKILL);
  }
  for (auto& t : gTemporaries) {
    const int state = t.state.load();
    if (state == 2) ::unlink(t.path);
    if (state == 3) RemoveTree(t.path);
  }
}

void EndRun(int sig) {
  EndChildrenAndTemporaries();
  Say(sig == SIGINT    ? "corvanix: interrupted (SIGINT)\n"
      : sig == SIGTERM ? "corvanix: terminated (SIGTERM)\n"
                       : "corvanix: hung up (SIGHUP)\n");
  ::_exit(128 + sig);
}

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
struct sigaction gFaultBefore[4];
std::atomic<const char*> gRunningModule{nullptr};

// Appends `text` to the line at `at`, within `end`.
char* Put(char* at, char* end, const char* text) {
  while (*text != 0 && at < end) *at++ = *text++;
  return at;
}

char* PutHex(char* at, char* end, uintptr_t v) {
  char digits[2 * sizeof v];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[v & 0xF];
    v >>= 4;
  } while (v != 0);
  at = Put(at, end, "0x");
  while (n > 0 && at < end) *at++ = digits[--n];
  return at;
}

void ReportFault(int sig, siginfo_t* info, void*) {
  const int saved = errno;
  int which = 0;
  while (which < 3 && kFaultSignals[which] != sig) ++which;
  const char* module = gRunningModule.load();
  char line[512];
  char* end = line + sizeof line - 1;
  char* at = Put(line, end, program_invocation_short_name);
  at = Put(at, end,
           sig == SIGSEGV  ? ": SIGSEGV (bad memory access)"
           : sig == SIGBUS ? ": SIGBUS (bad memory access)"
           : sig == SIGILL ? ": SIGILL (illegal instruction)"
                           : ": SIGFPE (arithmetic fault)");
  at = Put(at, end, " at address ");
  at = PutHex(at, end, reinterpret_cast<uintptr_t>(info->si_addr));
  if (module != nullptr) {
    at = Put(at, end, " while module ");
    at = Put(at, end, module);
    at = Put(at, end,
             " ran on the native engine, where module code is host code and the run cannot go on; "
             "`--engine image` diagnoses faults of module code");
  } else {
    at = Put(at, end, " outside module code: a fault of the simulator itself");
  }
  *at++ = '\n';
  ssize_t ignored = ::write(2, line, static_cast<size_t>(at - line));
  (void)ignored;
  EndChildrenAndTemporaries();
  // Back to what handled the signal before; a fault of an instruction comes again on return, a
  // signal sent by a process is sent again.
  ::sigaction(sig, &gFaultBefore[which], nullptr);
  if (info->si_code <= 0) ::raise(sig);
  errno = saved;
}

}  // namespace

void InstallFaultReport() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  // The handler must run even when the fault is a stack overflow.
  static char altStack[64 * 1024];
  stack_t before{};
  if (::sigaltstack(nullptr, &before) == 0 && (before.ss_flags & SS_DISABLE) != 0) {
    stack_t now{};
    now.ss_sp = altStack;
    now.ss_size = sizeof altStack;
    ::sigaltstack(&now, nullptr);
  }
  for (size_t i = 0; i < 4; ++i) {
    struct sigaction act {};
    act.sa_sigaction = ReportFault;
    act.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigfillset(&act.sa_mask);
    ::sigaction(kFaultSignals[i], &act, &gFaultBefore[i]);
  }
}

const char* SetRunningModule(const char* name) { return gRunningModule.exchange(name); }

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
