// How a run ends when it is told to stop (SIGINT, SIGTERM, SIGHUP): every child process group it
// started is killed (the 32-bit PEI helper, QEMU), every temporary file or folder it registered is
// removed, and the process exits with 128 + the signal's number after one line on stderr.
// A signal that was ignored when the program started (nohup) stays ignored.
//
// A child is started in a process group of its own and registered for as long as it runs; a
// temporary path is registered from its creation until it is removed or renamed away. Both tables
// are fixed arrays the handler reads without allocating; a path too long for them, or one beyond
// their room, is not registered (the caller still removes it on every ordinary path).
//
// SIGKILL cannot be caught: children also ask to be killed when their parent dies
// (EndWithParent), and temporary files are best made without a name (Core/Output.h).
#pragma once

#include <sys/types.h>

#include <string>

namespace corvanix {

// Installs the handler; called once by a program's main before it starts anything.
void InstallEndingSignals();

// Registers the process group `pgid` (a child started with its own group) to be killed; returns a
// slot for Forget, or -1 when the table is full.
int RegisterChildGroup(pid_t pgid);
void ForgetChildGroup(int slot);

// Registers a file (or, with `folder`, a folder and everything in it) to be removed; returns a
// slot for Forget, or -1 when it could not be registered.
int RegisterTemporary(const std::string& path, bool folder);
void ForgetTemporary(int slot);

// In a child between fork and exec, or at the start of a helper: asks the kernel to kill this
// process when the parent `parent` dies, and ends at once when it has already died. Async-signal
// safe.
void EndWithParent(pid_t parent);

// Faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE) on the native engine, whose module code is host code:
// the process cannot go on, but it does not end without a word. A handler on an alternate stack
// writes one line naming the signal, the fault address and the module whose code was running,
// kills the registered child groups, removes the registered temporaries, and hands the signal back
// to what handled it before (the default action: the process dies by the signal; a sanitizer or
// fuzzer: its report follows). Installed once, for the calling thread's stack; async-signal safe.
void InstallFaultReport();
// Names the module whose code runs from now on (a name that stays valid until it is replaced), or
// nullptr outside module code; returns the name it replaces.
const char* SetRunningModule(const char* name);

// Removes `path` and, when it is a folder, everything in it, never following a link (a link is
// removed, not its target). Async-signal safe. False when something could not be removed.
bool RemoveTree(const char* path);

}  // namespace corvanix
