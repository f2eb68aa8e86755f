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
#include <unordered_map>

namespace corvanix {
namespace {

namespace fs = std::filesystem;

std::string Errno() { return std::strerror(errno); }

// The folder that holds `path` ("." for a bare name).
std::string FolderOf(const std::string& path) {
  std::string dir = fs::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

}  // namespace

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

namespace {

thread_local std::unordered_map<std::string, std::string>* tSignatures = nullptr;

std::string LookAt(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) +
         ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
         std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

}  // namespace

std::string FileSignature(const std::string& path) {
  if (tSignatures == nullptr) return LookAt(path);
  auto it = tSignatures->find(path);
  if (it != tSignatures->end()) return it->second;
  return tSignatures->emplace(path, LookAt(path)).first->second;
}

FileSignatureScope::FileSignatureScope() {
  if (tSignatures != nullptr) return;
  tSignatures = new std::unordered_map<std::string, std::string>;
  outermost_ = true;
}

FileSignatureScope::~FileSignatureScope() {
  if (!outermost_) return;
  delete tSignatures;
  tSignatures = nullptr;
}

}  // namespace corvanix
