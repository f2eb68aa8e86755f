// Which module's code is running, for the trace and for diagnoses.
//
// An access made by module code is credited to the module whose image holds the code. A host
// service is credited to the module its call returns to; when that return address lies in no
// module (the module's outermost frame, entered from a core), to the module the core last
// called into.
//
// Some entries are runs: a core dispatched the module, ran one of its notifications or handlers,
// or an outside caller called a function it published. The innermost run is whose call led to
// whatever happens now (the trace's `caller`), also while the code running is another module's.
#pragma once

#include <string>
#include <vector>

#include "Core/Machine.h"

namespace corvanix {

class ModuleStack {
 public:
  void Push(std::string module, bool run = false) { stack_.push_back({std::move(module), run}); }
  void Pop() {
    if (!stack_.empty()) stack_.pop_back();
  }
  // The module the cores last called into, or "core".
  const std::string& Top() const {
    static const std::string kCore = "core";
    return stack_.empty() ? kCore : stack_.back().module;
  }
  // The module of the innermost run, or empty outside any run.
  const std::string& Runner() const {
    static const std::string kNone;
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it)
      if (it->run) return it->module;
    return kNone;
  }
  size_t Depth() const { return stack_.size(); }
  void Clear() { stack_.clear(); }

  // The module a host service called from `returnAddress` is credited to.
  std::string Caller(const Machine& machine, Addr returnAddress) const {
    std::string name = machine.ModuleAt(returnAddress);
    return name.empty() ? Top() : name;
  }

  // Keeps `module` on top of the stack for a scope, also when a MachineStop unwinds through it.
  // `run`: the module's code is started for its own sake (see above), not called on another's behalf.
  class Scope {
   public:
    Scope(ModuleStack& stack, std::string module, bool run = false) : stack_(stack) {
      stack_.Push(std::move(module), run);
    }
    ~Scope() { stack_.Pop(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    ModuleStack& stack_;
  };

 private:
  struct Entry {
    std::string module;
    bool run = false;
  };
  std::vector<Entry> stack_;
};

}  // namespace corvanix
