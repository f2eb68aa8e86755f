#include "Core/Output.h"

#include "Core/Scratch.h"
#include "Core/Signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

namespace corvanix {
namespace {

namespace fs = std::filesystem;

std::string Quoted(const FileUse& use) { return use.role + " '" + use.path + "'"; }

std::string Errno() { return std::strerror(errno); }

// The folder that holds `path` ("." for a bare name).
std::string FolderOf(const std::string& path) {
  std::string dir = fs::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

// An absolute, normalised spelling of a path, its links resolved as far as they exist, for
// comparing paths to files that do not exist yet.
std::string Normal(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? fs::path(path).lexically_normal().string() : p.string();
}

}  // namespace

bool SameFile(const std::string& a, const std::string& b) {
  if (Normal(a) == Normal(b)) return true;
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

namespace {

bool Inside(const std::string& path, const std::string& folder) {
  const std::string p = Normal(path), f = Normal(folder);
  return p == f ||
         (p.size() > f.size() && p.compare(0, f.size(), f) == 0 && (f == "/" || p[f.size()] == '/'));
}

bool SyncFolder(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  bool ok = ::fsync(dfd) == 0;
  ::close(dfd);
  return ok;
}

mode_t NewFileMode() {
  mode_t mask = ::umask(022);
  ::umask(mask);
  return 0666 & ~mask;
}

constexpr size_t kRandomChars = 6;

// ".FILE.PID." followed by six random letters and digits: the only names this writes beside a
// target, so the only ones RemoveStaleTemporaries may take for its own.
std::string TemporaryName(const std::string& dir, const std::string& file) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::string name = dir + "/." + file + "." + std::to_string(::getpid()) + ".";
  for (size_t i = 0; i < kRandomChars; ++i) name += kAlphabet[random() % (sizeof kAlphabet - 1)];
  return name;
}

// The process id in a temporary name of `file`, or -1 when `name` is not one.
long TemporaryOwner(const std::string& name, const std::string& file) {
  return TemporaryNameOwner(name, "." + file + ".", '.', kRandomChars);
}

std::string ProcFd(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Opens a file without a name in `dir` (fd, `*named` empty), or, where the file system cannot,
// one under a fresh temporary name (`*named` that name). -1 with errno on failure.
int CreateTemporary(const std::string& dir, const std::string& file, mode_t mode, std::string* named) {
  named->clear();
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  // Without /proc a nameless file could never be given its name.
  if (fd >= 0 && ::access(ProcFd(fd).c_str(), F_OK) == 0) return fd;
  if (fd >= 0) ::close(fd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = TemporaryName(dir, file);
    fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0) {
      *named = name;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// Gives the nameless file `fd` a fresh temporary name beside the target; false with errno.
bool NameTemporary(int fd, const std::string& dir, const std::string& file, std::string* name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    *name = TemporaryName(dir, file);
    if (::linkat(AT_FDCWD, ProcFd(fd).c_str(), AT_FDCWD, name->c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

}  // namespace

int CreateAnonymousFile() {
  const char* tmp = std::getenv("TMPDIR");
  int fd = ::open(tmp != nullptr && *tmp != 0 ? tmp : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) fd = ::memfd_create("corvanix", MFD_CLOEXEC);
  if (fd < 0) return -1;
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return high;
}

bool ProcessAlive(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

Result<void> CheckDistinctFiles(const std::vector<FileUse>& uses) {
  for (size_t i = 0; i < uses.size(); ++i) {
    for (size_t j = i + 1; j < uses.size(); ++j) {
      const FileUse& a = uses[i];
      const FileUse& b = uses[j];
      if (!a.output && !b.output) continue;
      if (!SameFile(a.path, b.path)) continue;
      const FileUse& out = b.output ? b : a;
      const FileUse& other = b.output ? a : b;
      return Fail(
          Quoted(out) + " is the same file as " + Quoted(other) +
          (other.output ? "; give each output its own file" : "; an output must not overwrite an input"));
    }
  }
  return Ok{};
}

std::string ResolveOutputPath(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::error_code ec;
    fs::path target = fs::canonical(path, ec);
    if (!ec) return target.string();
  }
  return path;
}

Result<void> CheckWritableOutput(const std::string& path, const std::string& role) {
  const std::string what = role + " '" + path + "': ";
  if (path.empty()) return Fail(role + ": the file name is empty");
  const std::string target = ResolveOutputPath(path);
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Fail(what + "is a folder, not a file");
    if (S_ISCHR(st.st_mode)) return Ok{};  // a device such as /dev/null takes the output as it comes
    if (!S_ISREG(st.st_mode)) return Fail(what + "is not a regular file");
    if ((st.st_mode & 0222) == 0 || ::access(target.c_str(), W_OK) != 0)
      return Fail(what + "is read-only; nothing was written");
    if (st.st_nlink > 1)
      return Fail(what + "has " + std::to_string(st.st_nlink) +
                  " hard links; replacing it would split them (give the file itself, or a copy)");
  } else if (errno != ENOENT) {
    return Fail(what + "cannot be examined: " + Errno());
  }
  struct stat ls;
  if (::lstat(path.c_str(), &ls) == 0 && S_ISLNK(ls.st_mode) && target == path)
    return Fail(what + "is a link to a file that does not exist; give the file itself");
  const std::string dir = FolderOf(target);
  struct stat ds;
  if (::stat(dir.c_str(), &ds) != 0) return Fail(what + "its folder '" + dir + "' does not exist");
  if (!S_ISDIR(ds.st_mode)) return Fail(what + "'" + dir + "' is not a folder");
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return Fail(what + "its folder '" + dir + "' is not writable");
  return Ok{};
}

Result<void> CheckOutsideBuild(const std::string& path, const std::string& role,
                               const std::string& buildDir) {
  if (buildDir.empty() || !Inside(ResolveOutputPath(path), buildDir)) return Ok{};
  return Fail(role + " '" + path + "' is inside the build folder '" + buildDir +
              "', whose files every run reads; write it elsewhere");
}

Result<void> CheckOutputs(const std::vector<FileUse>& uses, const std::string& buildDir) {
  for (const FileUse& u : uses)
    if (u.path.empty()) return Fail(u.role + ": the file name is empty");
  if (auto distinct = CheckDistinctFiles(uses); !distinct.ok()) return distinct;
  for (const FileUse& u : uses) {
    if (!u.output) continue;
    if (!u.product)
      if (auto outside = CheckOutsideBuild(u.path, u.role, buildDir); !outside.ok()) return outside;
    if (auto writable = CheckWritableOutput(u.path, u.role); !writable.ok()) return writable;
  }
  return Ok{};
}

Result<void> CheckOutputFolder(const std::string& path, const std::string& role,
                               const std::string& buildDir) {
  const std::string what = role + " '" + path + "': ";
  if (path.empty()) return Fail(role + ": the folder name is empty");
  if (auto outside = CheckOutsideBuild(path, role, buildDir); !outside.ok()) return outside;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Fail(what + "is not a folder");
    if (::access(path.c_str(), W_OK | X_OK) != 0) return Fail(what + "is not writable");
    return Ok{};
  }
  if (errno != ENOENT) return Fail(what + "cannot be examined: " + Errno());
  const std::string parent = FolderOf(fs::path(path).lexically_normal().string());
  if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Fail(what + "its folder '" + parent + "' does not exist");
  if (::access(parent.c_str(), W_OK | X_OK) != 0)
    return Fail(what + "its folder '" + parent + "' is not writable");
  return Ok{};
}

std::vector<std::string> RemoveStaleTemporaries(const std::string& path, bool ownToo) {
  const std::string target = ResolveOutputPath(path);
  const std::string dir = FolderOf(target);
  const std::string file = fs::path(target).filename().string();
  std::vector<std::string> removed;
  if (file.empty()) return removed;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const long pid = TemporaryOwner(name, file);
    if (pid < 0) continue;
    if (pid == ::getpid() ? !ownToo : ProcessAlive(pid)) continue;
    const std::string leftover = dir + "/" + name;
    struct stat st;
    // lstat: a link of that name is not ours, whatever it points to; nor is another user's file.
    if (::lstat(leftover.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::unlink(leftover.c_str()) == 0) removed.push_back(leftover);
  }
  return removed;
}

Result<std::FILE*> OutputFile::Open(const std::string& path, const std::string& what, LinkRule links) {
  Abandon();
  what_ = what;
  target_ = links == LinkRule::Follow ? ResolveOutputPath(path) : path;
  struct stat st;
  const bool exists =
      (links == LinkRule::Follow ? ::stat(target_.c_str(), &st) : ::lstat(target_.c_str(), &st)) == 0;
  if (exists && S_ISDIR(st.st_mode)) return Fail(what + ": is a folder, not a file");
  if (exists && S_ISCHR(st.st_mode)) {
    // A device (/dev/null) is written straight; there is no old content to keep.
    file_ = std::fopen(target_.c_str(), "w");
    if (file_ == nullptr) return Fail(what + ": cannot be written: " + Errno());
    direct_ = true;
    return file_;
  }
  RemoveStaleTemporaries(target_);
  const std::string dir = FolderOf(target_);
  const mode_t mode = exists && S_ISREG(st.st_mode) ? (st.st_mode & 07777) : NewFileMode();
  std::string named;
  int fd = CreateTemporary(dir, fs::path(target_).filename().string(), mode, &named);
  SetNamed(named);
  if (fd < 0) return Fail(what + ": cannot be written: " + Errno());
  // The mode given at creation lost the umask's bits; the target's mode is kept whole.
  if (::fchmod(fd, mode) != 0 || (file_ = ::fdopen(fd, "w")) == nullptr) {
    const std::string why = Errno();
    ::close(fd);
    if (!named_.empty()) ::unlink(named_.c_str());
    SetNamed("");
    return Fail(what + ": cannot be written: " + why);
  }
  return file_;
}

Result<void> OutputFile::Commit(const ReplaceSeam& seam) {
  if (file_ == nullptr) return Ok{};
  if (direct_) {
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    direct_ = false;
    if (!closed) return Fail(what_ + ": write failed: " + Errno());
    return Ok{};
  }
  const std::string dir = FolderOf(target_);
  std::string temp = named_;
  auto stop = [&](ReplaceStep step) { return seam && !seam(step); };
  // A cut leaves what has a name by then, as a crash would.
  auto cut = [&]() -> Error {
    std::fclose(file_);
    file_ = nullptr;
    SetNamed("");
    return Fail(what_ + ": saving was cut short");
  };
  auto failed = [&](const char* step) -> Error {
    const std::string why = Errno();
    Abandon();
    if (!temp.empty()) ::unlink(temp.c_str());
    return Fail(what_ + ": cannot be written: " + step + ": " + why);
  };
  if (stop(ReplaceStep::TempCreated)) return cut();
  if (std::fflush(file_) != 0) return failed("write");
  if (stop(ReplaceStep::TempWritten)) return cut();
  const int fd = ::fileno(file_);
  if (durable_ && ::fsync(fd) != 0) return failed("fsync");
  if (temp.empty() && !NameTemporary(fd, dir, fs::path(target_).filename().string(), &temp))
    return failed("naming the new file");
  SetNamed(temp);
  // The folder is synced once, after the rename: the data is on the disk already, and a crash
  // before that sync leaves the old file or the new one. Syncing here too would only hold the
  // temporary name longer, the one thing a kill can leave.
  if (stop(ReplaceStep::TempSynced)) return cut();
  // A rename over an old file makes ext4 write the new one out before it returns (its guard
  // against empty files after a crash), which a traced boot waited on. An output that need not
  // survive a power loss swaps places with the old file instead, still in one step, and the old
  // one is removed after.
  bool placed = false;
  if (!durable_ && ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) == 0) {
    ::unlink(temp.c_str());
    placed = true;
  }
  if (!placed && ::rename(temp.c_str(), target_.c_str()) != 0) return failed("rename");
  SetNamed("");
  if (stop(ReplaceStep::Renamed)) return cut();
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!closed) return Fail(what_ + ": write failed: " + Errno());
  // Make the rename itself durable.
  if (durable_ && !SyncFolder(dir))
    return Fail(what_ + ": saved, but syncing the folder '" + dir + "' failed: " + Errno());
  if (stop(ReplaceStep::FolderSynced)) return Fail(what_ + ": saving was cut short");
  return Ok{};
}

void OutputFile::Abandon() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  direct_ = false;
  if (!named_.empty()) ::unlink(named_.c_str());
  SetNamed("");
}

void OutputFile::SetNamed(const std::string& name) {
  ForgetTemporary(signalSlot_);
  signalSlot_ = -1;
  named_ = name;
  if (!named_.empty()) signalSlot_ = RegisterTemporary(named_, false);
}

Result<void> WriteOutputFile(const std::string& path, std::string_view data, const std::string& what,
                             const ReplaceSeam& seam, LinkRule links) {
  OutputFile out(true);
  auto file = out.Open(path, what, links);
  if (!file.ok()) return Fail(file.error());
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), *file) != data.size())
    return Fail(what + ": cannot be written: " + Errno());
  return out.Commit(seam);
}

}  // namespace corvanix
