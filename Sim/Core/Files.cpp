#include "Core/Files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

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

// An absolute, normalised spelling of a path, for comparing paths to files that do not exist yet.
std::string Normal(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? fs::path(path).lexically_normal().string() : p.string();
}

bool SameFile(const std::string& a, const std::string& b) {
  if (Normal(a) == Normal(b)) return true;
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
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

}  // namespace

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
  const std::string dir = FolderOf(target);
  struct stat ds;
  if (::stat(dir.c_str(), &ds) != 0) return Fail(what + "its folder '" + dir + "' does not exist");
  if (!S_ISDIR(ds.st_mode)) return Fail(what + "'" + dir + "' is not a folder");
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return Fail(what + "its folder '" + dir + "' is not writable");
  return Ok{};
}

Result<void> ReplaceFile(const std::string& path, std::string_view data, const std::string& what,
                         const ReplaceSeam& seam) {
  const std::string target = ResolveOutputPath(path);
  const std::string dir = FolderOf(target);
  mode_t mode = NewFileMode();
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

  // mkstemp opens with O_CREAT | O_EXCL: a name somebody planted, link or not, is never opened.
  std::string tmp = dir + "/." + fs::path(target).filename().string() + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Fail(what + ": cannot be saved: creating a temporary file in '" + dir + "': " + Errno());
  auto stop = [&](ReplaceStep step) { return seam && !seam(step); };
  auto failed = [&](const char* step) -> Error {
    const std::string why = Errno();
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(what + ": cannot be saved: " + step + ": " + why);
  };
  auto cut = [&]() -> Error {
    if (fd >= 0) ::close(fd);
    return Fail(what + ": saving was cut short");
  };
  if (stop(ReplaceStep::TempCreated)) return cut();
  if (::fchmod(fd, mode) != 0) return failed("setting the mode");
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("write");
    }
    done += static_cast<size_t>(n);
  }
  if (stop(ReplaceStep::TempWritten)) return cut();
  if (::fsync(fd) != 0) return failed("fsync");
  if (::close(fd) != 0) {
    fd = -1;
    return failed("close");
  }
  fd = -1;
  SyncFolder(dir);
  if (stop(ReplaceStep::TempSynced)) return cut();
  if (::rename(tmp.c_str(), target.c_str()) != 0) return failed("rename");
  if (stop(ReplaceStep::Renamed)) return cut();
  // Make the rename itself durable.
  if (!SyncFolder(dir))
    return Fail(what + ": saved, but syncing the folder '" + dir + "' failed: " + Errno());
  if (stop(ReplaceStep::FolderSynced)) return cut();
  return Ok{};
}

namespace {
// `name` is `.` + file + `.` and six characters of mkstemp's alphabet.
bool IsTemporaryOf(const std::string& name, const std::string& file) {
  constexpr size_t kRandom = 6;
  const std::string prefix = "." + file + ".";
  if (name.size() != prefix.size() + kRandom || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < name.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  return true;
}
}  // namespace

std::vector<std::string> RemoveReplaceLeftovers(const std::string& path) {
  const std::string target = ResolveOutputPath(path);
  const std::string dir = FolderOf(target);
  const std::string file = fs::path(target).filename().string();
  std::vector<std::string> removed;
  if (file.empty()) return removed;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!IsTemporaryOf(name, file)) continue;
    const std::string leftover = dir + "/" + name;
    struct stat st;
    // lstat: a link of that name is not ours, whatever it points to.
    if (::lstat(leftover.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(leftover.c_str()) == 0) removed.push_back(leftover);
  }
  return removed;
}

Result<std::FILE*> PendingOutput::Open(const std::string& path, const std::string& what) {
  Abandon();
  what_ = what;
  target_ = ResolveOutputPath(path);
  struct stat st;
  if (::stat(target_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    // A device (/dev/null) is written straight; there is no old content to keep.
    if (S_ISDIR(st.st_mode)) return Fail(what + ": is a folder, not a file");
    file_ = std::fopen(target_.c_str(), "w");
    if (file_ == nullptr) return Fail(what + ": cannot be written: " + Errno());
    direct_ = true;
    return file_;
  }
  const std::string dir = FolderOf(target_);
  temp_ = dir + "/." + fs::path(target_).filename().string() + ".XXXXXX";
  int fd = ::mkstemp(temp_.data());
  if (fd < 0) {
    temp_.clear();
    return Fail(what + ": cannot be written: " + Errno());
  }
  ::fchmod(fd, ::stat(target_.c_str(), &st) == 0 ? (st.st_mode & 07777) : NewFileMode());
  file_ = ::fdopen(fd, "w");
  if (file_ == nullptr) {
    ::close(fd);
    ::unlink(temp_.c_str());
    temp_.clear();
    return Fail(what + ": cannot be written: " + Errno());
  }
  return file_;
}

Result<void> PendingOutput::Commit() {
  if (file_ == nullptr) return Ok{};
  if (direct_) {
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    direct_ = false;
    if (!closed) return Fail(what_ + ": write failed: " + Errno());
    return Ok{};
  }
  bool ok = std::fflush(file_) == 0 && (!durable_ || ::fsync(::fileno(file_)) == 0);
  ok = (std::fclose(file_) == 0) && ok;
  file_ = nullptr;
  // A rename over an old file makes ext4 write the new one out before it returns (its guard
  // against empty files after a crash), which a traced boot waited on. An output that need not
  // survive a power loss swaps places with the old file instead, still in one step, and the old
  // one is removed after.
  if (ok && !durable_ &&
      ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) == 0) {
    ::unlink(temp_.c_str());
    temp_.clear();
    return Ok{};
  }
  if (!ok || ::rename(temp_.c_str(), target_.c_str()) != 0) {
    const std::string why = Errno();
    ::unlink(temp_.c_str());
    temp_.clear();
    return Fail(what_ + ": cannot be written: " + why);
  }
  temp_.clear();
  if (durable_) SyncFolder(FolderOf(target_));
  return Ok{};
}

void PendingOutput::Abandon() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  direct_ = false;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

FolderLock::FolderLock(const std::string& path) {
  fd_ = ::open(FolderOf(ResolveOutputPath(path)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    ::close(fd_);
    fd_ = -1;
    return;
  }
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);  // closing drops the lock
}

Result<std::string> ReadFileBounded(const std::string& path, const std::string& what, uint64_t limit) {
  const std::string origin = what + " '" + path + "': ";
  // O_NONBLOCK: a FIFO must not block the open; it is refused below as not a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(origin + "cannot be read: " + Errno());
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    std::string why = Errno();
    ::close(fd);
    return Fail(origin + "cannot be read: " + why);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(origin + (S_ISDIR(st.st_mode) ? "is a folder, not a file" : "is not a regular file"));
  }
  if (static_cast<uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return Fail(origin + "is " + std::to_string(st.st_size) + " bytes, more than the " +
                std::to_string(limit) + " this reads");
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string why = Errno();
      ::close(fd);
      return Fail(origin + "cannot be read: " + why);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > limit) {
      ::close(fd);
      return Fail(origin + "grew past the " + std::to_string(limit) + " bytes this reads");
    }
  }
  ::close(fd);
  return text;
}

std::string FileSignature(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) +
         ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
         std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

}  // namespace corvanix
