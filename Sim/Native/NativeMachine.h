// The machine of the native engine: module code is host code in shared objects, module memory is
// host memory, and a module address is a host pointer. Built 32-bit for PEI and 64-bit for DXE, so
// pointers, UINTN and EFIAPI are those of the phase.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Core/Machine.h"

namespace corvanix {

class NativeMachine : public Machine {
 public:
  explicit NativeMachine(Phase phase);
  ~NativeMachine() override;
  NativeMachine(const NativeMachine&) = delete;
  NativeMachine& operator=(const NativeMachine&) = delete;

  Phase phase() const override { return phase_; }
  unsigned PointerSize() const override { return sizeof(void*); }
  bool ReadBytes(Addr addr, void* out, size_t size) override;
  bool WriteBytes(Addr addr, const void* in, size_t size) override;
  // Host memory is all readable, so this checks the range against the module images and the
  // blocks allocated for modules.
  bool ReadModuleMemory(Addr addr, void* out, size_t size) override;
  Addr Allocate(size_t size, size_t align = 16) override;
  Addr MakeHostFunction(const std::string& name, HostFunction fn) override;
  uint64_t CallModule(Addr fn, const std::vector<uint64_t>& args) override;
  std::string ModuleAt(Addr addr) const override;

  // A host pointer as a module address. Through uintptr_t, because g++ sign-extends a 32-bit
  // pointer cast straight to a 64-bit integer: code above 2 GiB (where the 32-bit helper loads
  // its modules) would get an address that lies in no module.
  static Addr AddressOf(const void* p) { return static_cast<Addr>(reinterpret_cast<uintptr_t>(p)); }

  // The loader tells the machine where each module's image lies.
  void AddModuleRange(const std::string& name, Addr first, Addr end);

 private:
  // The name of the module whose image holds `addr`, valid while the machine lives.
  const char* NameAt(Addr addr) const;

  Phase phase_;
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
  std::map<Addr, size_t> allocated_;  // first address -> size of each block handed out
  std::vector<size_t> thunks_;        // slots this machine holds
  struct Range {
    Addr end;
    std::string name;
  };
  std::map<Addr, Range> modules_;  // by first address
};

}  // namespace corvanix
