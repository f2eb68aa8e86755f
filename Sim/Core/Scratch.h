// Scratch files and folders a run makes for itself and removes when it is done with them: named
// "corvanix-STEM-PID-XXXXXX" (PID the process that made it) in a folder, by default the temporary
// folder ($TMPDIR, else /tmp). While one exists it is registered with the signal policy, so SIGINT,
// SIGTERM and SIGHUP remove it too. A run killed outright (SIGKILL, an out-of-memory kill, a power
// cut) cannot remove its own: the next Scratch of the same stem in the same folder removes the
// ones whose process is gone. Only names of that exact form are taken for ours, and only regular
// files and real folders of this user; a link, someone else's file or a live run's file stays.
//
// Where the data need not have a name at all, a file without one is better (Core/Output.h,
// CreateAnonymousFile): nothing of it can outlive the processes that hold it.
#pragma once

#include <string>
#include <vector>

namespace corvanix {

// $TMPDIR when set and not empty, else /tmp.
std::string TemporaryFolder();

class Scratch {
 public:
  enum class Kind { File, Folder };
  // With Guard::Kill, a small process of its own outlives this one only to remove the scratch
  // when this process ends without removing it (SIGKILL, an out-of-memory kill): it waits on a
  // pipe that only this process writes to. For a scratch that must have a name for a child to use
  // (QEMU's drive folder). Without one, the next run removes it.
  enum class Guard { None, Kill };
  // Makes the file (empty, mode 0600) or the folder (0700). On failure path() is empty and
  // error() says why.
  Scratch(const std::string& stem, Kind kind, const std::string& folder = TemporaryFolder(),
          Guard guard = Guard::None);
  ~Scratch();  // removes it, a folder with everything in it
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  void StartGuard();

  std::string path_, error_;
  Kind kind_;
  int slot_ = -1;
  int guardFd_ = -1;  // the guard's pipe: closing it tells the guard this process is done
  long guardPid_ = -1;
};

// Removes what runs of this user that are gone left in `folder` under `stem`; returns the paths.
std::vector<std::string> RemoveStaleScratch(const std::string& stem,
                                            const std::string& folder = TemporaryFolder());

// The process id in `name` when it is a scratch name of `stem`, else -1.
long ScratchOwner(const std::string& name, const std::string& stem);

// The process id in a temporary name made of `prefix`, the maker's process id, `separator` and
// `randomChars` letters or digits; -1 when `name` is not one.
long TemporaryNameOwner(const std::string& name, const std::string& prefix, char separator,
                        size_t randomChars);

}  // namespace corvanix
