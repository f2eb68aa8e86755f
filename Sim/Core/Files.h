// Files the simulator reads and writes on the user's behalf: the NV store, traces, timelines and
// board files. An output is never allowed to destroy an input, a file is replaced in one step (a
// crash leaves the old file or the new one, never a mix), and boots that share an NV store take
// turns instead of losing each other's writes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Result.h"

namespace corvanix {

// One file named on the command line: `role` is how the user named it ("--trace").
struct FileUse {
  std::string path;
  std::string role;
  bool output = false;
};

// Refuses two uses of the same file when one of them writes it: the same path, or another path
// that leads to the same file (a link, `./x` against `x`).
Result<void> CheckDistinctFiles(const std::vector<FileUse>& uses);

// Refuses an output that cannot be written, before anything runs: a folder that is missing or not
// writable, a path that is a folder or neither a regular file nor a device, a read-only file, a
// file with other hard links (replacing it would split them).
Result<void> CheckWritableOutput(const std::string& path, const std::string& role);

// The file an output path really names: the target of a symbolic link (which is replaced, the link
// kept), else the path itself.
std::string ResolveOutputPath(const std::string& path);

// Steps of ReplaceFile, for tests that cut the write short as a power loss would.
enum class ReplaceStep {
  TempCreated,   // the temporary file exists, nothing written yet
  TempWritten,   // written, not yet synced
  TempSynced,    // synced, not yet renamed
  Renamed,       // renamed over the target, the folder not yet synced
  FolderSynced,  // done
};
// Called after each step; returning false stops the replacement there, as a power loss would
// (the temporary file is left behind as a crash would leave it).
using ReplaceSeam = std::function<bool(ReplaceStep)>;

// Replaces `path` with `data`: a fresh temporary file in the same folder (never a fixed name,
// never following a planted link), the old file's mode kept, synced, renamed over the target,
// then the folder synced. A symbolic link is followed to its target. `what` names the file in
// messages ("nvram 'x.nv'").
Result<void> ReplaceFile(const std::string& path, std::string_view data, const std::string& what,
                         const ReplaceSeam& seam = {});

// Removes what replacing `path` left behind when the replacement was cut short (a power loss, a
// kill): the regular files named `.NAME.XXXXXX` in the folder of the file `path` names, NAME being
// its file name and XXXXXX six letters or digits, as ReplaceFile creates them. Nothing else is
// touched: no other name, no link, no folder. Call it only while no other process can be
// replacing the same file (under its FolderLock), or a live temporary file would go. Returns the
// paths removed.
std::vector<std::string> RemoveReplaceLeftovers(const std::string& path);

// An output written as the boot runs but put in place only at the end: the data goes to a fresh
// temporary file beside the target, and Commit renames it over the target, so an interrupted boot
// leaves the old file as it was. Dropped without Commit, the temporary file is removed.
class PendingOutput {
 public:
  // `durable`: Commit syncs the file and its folder, so the new file survives a power loss. An
  // output read only after the run (a trace) need not wait on the disk for that: it is still put
  // in place only when complete.
  explicit PendingOutput(bool durable = true) : durable_(durable) {}
  ~PendingOutput() { Abandon(); }
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;

  // `what` names the file in messages ("trace 't.jsonl'").
  Result<std::FILE*> Open(const std::string& path, const std::string& what);
  // Flushes, syncs (when durable) and closes the file, then renames it over the target.
  Result<void> Commit();
  void Abandon();

 private:
  std::FILE* file_ = nullptr;
  bool durable_ = true;
  bool direct_ = false;  // a device, written straight
  std::string temp_, target_, what_;
};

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

}  // namespace corvanix
