// Where each image of a boot was loaded, and what code lies at an address: module, function, file
// and line, from the image's side file (build/fw/NAME.debug) when there is one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/Machine.h"
#include "Debug/DebugInfo.h"

namespace corvanix {

struct LoadedModule {
  std::string name;
  Addr base = 0;      // base + RVA = address, for every load (PE copied, TE in place)
  uint64_t size = 0;  // bytes from base
  std::string imagePath, debugPath;
  // The lowest address that is the image's own; 0 when it is `base`. A TE image that runs in place
  // begins at its TE header: the bytes below, where its stripped headers would be, are the tail of
  // the file before it.
  Addr first = 0;
};

struct CodeLocation {
  std::string module;
  uint32_t rva = 0;
  std::string function;             // empty when no side file names it
  std::optional<SourceLine> line;
};

// The side file of an image, read once per process for each version of the two files. nullptr
// when it cannot be read (no side file, or one that does not match the image).
std::shared_ptr<const DebugInfo> DebugInfoFor(const std::string& imagePath, const std::string& debugPath);

// The module whose image holds `pc` (the last load that does, from its first byte), or nullptr.
const LoadedModule* ModuleHolding(const std::vector<LoadedModule>& modules, Addr pc);

std::optional<CodeLocation> Locate(const std::vector<LoadedModule>& modules, Addr pc);

// "IoRead8 (PortIoLibFw.cpp:3) called from MailboxRead (EcMailbox.cpp:23) called from
// EcReadRegister (EcMailbox.cpp:62) in SioEcPei, pc 0xFFFC1234": the function at `pc` and up to
// three callers, from the words at the top of the stack that hold a return address into an image
// (a word that follows a call instruction; the images keep no frame pointers, so this is a scan,
// not an unwind). A module is named after its frames where it is not `running`, or where the
// frames go on in another; function and line are left out where no side file tells them. `read`
// reads module memory, to see the call instructions.
std::string DescribeCode(const std::vector<LoadedModule>& modules, Addr pc, const std::vector<Addr>& stack,
                         const std::function<bool(Addr, void*, size_t)>& read, const std::string& running);

}  // namespace corvanix
