// Files the simulator reads on the user's behalf, and the lock under which boots that share an NV
// store take turns instead of losing each other's writes. How outputs are written: Core/Output.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Output.h"
#include "Core/Result.h"

namespace corvanix {

// An exclusive lock on the folder that holds `path`, held while the object lives: boots that share
// an NV store run one after the other. Waits for the holder; never fails the boot for a folder
// that cannot be locked (a file system without locks), which it reports as not held.
class FolderLock {
 public:
  explicit FolderLock(const std::string& path);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Reads a whole regular file of at most `limit` bytes; a folder, a device or a longer file is
// refused with a message naming it.
Result<std::string> ReadFileBounded(const std::string& path, const std::string& what, uint64_t limit);

// What identifies a file's content without reading it (device, inode, size, modification and
// change times): a rewrite, a rename over it or a touch changes it. Empty when the file cannot be
// looked at. Warm starts keep what they read from a file while its signature stays.
std::string FileSignature(const std::string& path);

// While one lives, FileSignature looks at each file once on this thread and answers from what it
// saw: a boot that checks the same files from several places (the catalog, the volume, each image)
// sees each file as it was when the boot first looked, and pays one look per file. A file changed
// during the boot is seen changed by the next one. Scopes nest; the outermost one holds.
class FileSignatureScope {
 public:
  FileSignatureScope();
  ~FileSignatureScope();
  FileSignatureScope(const FileSignatureScope&) = delete;
  FileSignatureScope& operator=(const FileSignatureScope&) = delete;

 private:
  bool outermost_ = false;
};

}  // namespace corvanix
