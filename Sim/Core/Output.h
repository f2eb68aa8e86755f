// How every command writes a file for the user (traces, timelines, volumes, stores, kept folders,
// reports): one policy, so that no output destroys an input, the build or someone else's file.
//
//   - Before anything runs, CheckOutputs refuses an output that is also an input or another output
//     of the same run (the same path, a link to it, a hard link), one inside the build folder (the
//     build's files are inputs of every run; give the default paths before checking), and one that
//     cannot be written (missing or read-only folder, a folder, a read-only file, a file with other
//     hard links: replacing it would split them).
//   - OutputFile writes to a file that has no name yet (O_TMPFILE) in the target's folder, with the
//     target's mode (a new file: 0666 less the umask); where the file system has no nameless files,
//     a fresh name is made with O_CREAT|O_EXCL|O_NOFOLLOW, so a planted file or link is never opened.
//     Commit flushes it (durable outputs are synced, with their folder), names it beside the target
//     and renames it over the target in one step. A link at the target is followed when the user
//     named it (the file it names is replaced, the link stays); inside a folder the command fills,
//     it is not (the link itself is replaced).
//   - A run that is refused or fails before Commit leaves the target as it was: Abandon (or the
//     destructor) drops the data, and a nameless file leaves nothing behind even under SIGKILL.
//   - The only name a kill can leave is the one given just before the rename, ".FILE.PID.XXXXXX"
//     (PID the writer's process id). The next OutputFile for the same target removes such names
//     once that process is gone; names of live processes, links and folders are never touched.
//
// WriteOutputFile writes a whole file in one call the same way (durable); it is how a command
// writes a volume, a store or a report it holds in memory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Result.h"

namespace corvanix {

// One file a run uses: `role` is how the user named it ("--trace"). `product` marks an output
// that is the build's own file made by this command (`fv` writing the build's volume), the one
// kind of output allowed inside the build folder.
struct FileUse {
  std::string path;
  std::string role;
  bool output = false;
  bool product = false;
};

// The checks above, in that order; `buildDir` empty skips the build-folder rule. Every message
// names the option and the path.
Result<void> CheckOutputs(const std::vector<FileUse>& uses, const std::string& buildDir);

// Parts of CheckOutputs. Two uses of one file when one of them writes it:
Result<void> CheckDistinctFiles(const std::vector<FileUse>& uses);
// An output that cannot be written:
Result<void> CheckWritableOutput(const std::string& path, const std::string& role);
// An output (file or folder) that lies in the build folder:
Result<void> CheckOutsideBuild(const std::string& path, const std::string& role, const std::string& buildDir);

// A folder a command fills with outputs of its own (`ovmf --keep DIR`): missing (then made) or a
// writable folder, outside the build folder.
Result<void> CheckOutputFolder(const std::string& path, const std::string& role, const std::string& buildDir);

// The file an output path really names: the target of a symbolic link (which is replaced, the link
// kept), else the path itself.
std::string ResolveOutputPath(const std::string& path);

// Steps of a durable Commit, for tests that cut the write short as a power loss would.
enum class ReplaceStep {
  TempCreated,   // the nameless file exists, nothing written
  TempWritten,   // written, not yet synced
  TempSynced,    // synced and given its temporary name, not yet renamed
  Renamed,       // renamed over the target, the folder not yet synced
  FolderSynced,  // done
};
// Called after each step; returning false stops there, as a power loss would (what has a name by
// then stays, as a crash would leave it).
using ReplaceSeam = std::function<bool(ReplaceStep)>;

enum class LinkRule { Follow, Replace };

class OutputFile {
 public:
  // `durable`: Commit syncs the file and its folder, so the new file survives a power loss. An
  // output read only after the run (a trace) need not wait on the disk; it is still put in place
  // only when complete.
  explicit OutputFile(bool durable = true) : durable_(durable) {}
  ~OutputFile() { Abandon(); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // `what` names the file in messages ("trace 't.jsonl'"). A device (/dev/null) is written
  // straight. Errors: the folder cannot take a new file; the path is a folder.
  Result<std::FILE*> Open(const std::string& path, const std::string& what,
                          LinkRule links = LinkRule::Follow);
  // Flushes, syncs (when durable), names and renames the file over the target.
  Result<void> Commit(const ReplaceSeam& seam = {});
  void Abandon();

 private:
  std::FILE* file_ = nullptr;
  bool durable_ = true;
  bool direct_ = false;  // a device, written straight
  std::string named_;    // the temporary name, when it has one
  int signalSlot_ = -1;  // named_ registered for removal by the signal policy
  void SetNamed(const std::string& name);
  std::string target_, what_;
};

// Writes `data` as the whole new content of `path` (an OutputFile, durable).
Result<void> WriteOutputFile(const std::string& path, std::string_view data, const std::string& what,
                             const ReplaceSeam& seam = {}, LinkRule links = LinkRule::Follow);

// Removes the temporary names a cut write of `path` left in the folder of the file it names:
// regular files ".FILE.PID.XXXXXX" of ours whose process is gone, and, with `ownToo`, of this
// process (call that only where this process cannot be writing the file: under its FolderLock).
// Returns the paths removed.
std::vector<std::string> RemoveStaleTemporaries(const std::string& path, bool ownToo = false);

// A file without a name, for data handed to a child process that inherits the descriptor: in the
// temporary folder ($TMPDIR, else /tmp) with O_TMPFILE, else in memory (memfd). Nothing of it
// outlives the last descriptor, whatever ends the processes. The descriptor is at least 10 (clear
// of the numbers a child is given) and closed on exec. -1 with errno on failure.
int CreateAnonymousFile();

// Whether two paths name one file: the same spelling once normalised, a link to it, a hard link.
bool SameFile(const std::string& a, const std::string& b);

// Whether process `pid` exists (a process of another user counts).
bool ProcessAlive(long pid);

}  // namespace corvanix
