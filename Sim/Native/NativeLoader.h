// Loads modules built for the host: each is its own shared object, opened RTLD_LOCAL so that each
// has its own copy of its libraries' globals, with its port I/O hook pointed at the board.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Core/Result.h"
#include "Native/NativeMachine.h"

namespace corvanix {

class Board;

struct NativeModule {
  std::string name;
  void* handle = nullptr;
  Addr entry = 0;
  Addr first = 0, end = 0;  // where the shared object lies
};

class NativeLoader {
 public:
  NativeLoader(NativeMachine& machine, Board& board);
  ~NativeLoader();
  NativeLoader(const NativeLoader&) = delete;
  NativeLoader& operator=(const NativeLoader&) = delete;

  // Opens `path`, finds `ModuleEntry` and wires the module's port I/O to the board.
  Result<const NativeModule*> Load(const std::string& name, const std::string& path);
  // Loads a private copy of the shared object at `path`: a module instance of its own (dlopen of
  // one path hands back the object already open), with its own globals. The copy is a file
  // without a name, so nothing of it is left however the process ends.
  Result<const NativeModule*> LoadCopy(const std::string& name, const std::string& path);
  // The address of an exported symbol of a loaded module, or 0.
  Addr Symbol(const std::string& module, const std::string& symbol) const;

  struct Port;  // the port I/O context of one module

 private:
  NativeMachine& machine_;
  Board& board_;
  std::vector<std::unique_ptr<NativeModule>> modules_;
  std::vector<std::unique_ptr<Port>> ports_;
};

}  // namespace corvanix
