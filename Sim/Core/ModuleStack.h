// Which module's code is running, for the trace and for diagnoses.
//
// An access made by module code is credited to the module whose image holds the code. A host
// service is credited to the module its call returns to; when that return address lies in no
// module (the module's outermost frame, entered from a core), to the module the core last
// called into.
#pragma once

#include <string>
#include <vector>

#include "Core/Machine.h"

namespace corvanix {

class ModuleStack {
 public:
  void Push(std::string module) { stack_.push_back(std::move(module)); }
  void Pop() {
    if (!stack_.empty()) stack_.pop_back();
  }
  // The module the cores last called into, or "core".
  const std::string& Top() const {
    static const std::string kCore = "core";
    return stack_.empty() ? kCore : stack_.back();
  }
  size_t Depth() const { return stack_.size(); }
  void Clear() { stack_.clear(); }

  // The module a host service called from `returnAddress` is credited to.
  std::string Caller(const Machine& machine, Addr returnAddress) const {
    std::string name = machine.ModuleAt(returnAddress);
    return name.empty() ? Top() : name;
  }

  // Keeps `module` on top of the stack for a scope, also when a MachineStop unwinds through it.
  class Scope {
   public:
    Scope(ModuleStack& stack, std::string module) : stack_(stack) { stack_.Push(std::move(module)); }
    ~Scope() { stack_.Pop(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    ModuleStack& stack_;
  };

 private:
  std::vector<std::string> stack_;
};

}  // namespace corvanix
