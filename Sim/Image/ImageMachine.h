// The machine of the image engine: module code is a real PE image run by a Unicorn CPU, module
// memory is the emulated address space. One engine per machine: 32-bit protected mode for PEI,
// long mode for DXE and SMM.
//
// Address space (both modes):
//   0x00000000-0x0000FFFF  unmapped, so a NULL dereference faults
//   0x00010000-0x0001FFFF  host-function stubs (read + execute); slot 0 is the return sentinel
//   0x00100000-0x001FFFFF  the stack (read + write; device memory backed by the machine's bytes)
//   0x01000000-0x7FFFFFFF  the allocation arena (read + write), mapped as it grows
//   0xFF800000-0xFFEFFFFF  flash, where PEI images lie (read + execute); a firmware volume
//                          lies at its own base below 4 GiB instead, its PEI images in place
//   DXE images lie wherever the loader puts them (read + write + execute)
// Nothing else is mapped, and only images and stubs are executable.
//
// A machine can be reset for another boot (a warm start): it is then as new, except that the code
// of the images it had mapped stays translated for when the same image is mapped at the same
// place again.
//
// Calls between host and module code never nest the emulator: reaching a stub stops it, the host
// function runs outside of it (and may call module code again, on the same stack below the
// caller's frame), then the emulator resumes at the stub's return address.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Core/Machine.h"
#include "Core/ModuleStack.h"
#include "Core/Result.h"
#include "Debug/GdbStub.h"

struct uc_struct;
struct uc_context;

namespace corvanix {

class Board;

class ImageMachine : public Machine {
 public:
  static constexpr Addr kStubBase = 0x00010000;
  static constexpr uint64_t kStubSize = 0x10000;
  static constexpr Addr kStackBase = 0x00100000;
  static constexpr uint64_t kStackSize = 0x00100000;
  static constexpr Addr kArenaBase = 0x01000000;
  static constexpr Addr kArenaEnd = 0x80000000;
  static constexpr Addr kFlashBase = 0xFF800000;
  static constexpr Addr kFlashEnd = 0xFFF00000;
  // Bound on the basic blocks one run of module code (an outermost CallModule, with everything it
  // calls) may execute without a port access; a module that spins without touching the board
  // ends as a hang. Port accesses are bounded by the board's watchdog instead.
  static constexpr uint64_t kDefaultBlockLimit = 50'000'000;

  ImageMachine(Phase phase, Board& board, ModuleStack& stack);
  ~ImageMachine() override;
  ImageMachine(const ImageMachine&) = delete;
  ImageMachine& operator=(const ImageMachine&) = delete;

  Phase phase() const override { return phase_; }
  unsigned PointerSize() const override { return phase_ == Phase::Pei ? 4 : 8; }
  bool ReadBytes(Addr addr, void* out, size_t size) override;
  bool WriteBytes(Addr addr, const void* in, size_t size) override;
  Addr Allocate(size_t size, size_t align = 16) override;
  Addr MakeHostFunction(const std::string& name, HostFunction fn) override;
  uint64_t CallModule(Addr fn, const std::vector<uint64_t>& args) override;
  std::string ModuleAt(Addr addr) const override;

  // Maps an image already laid out for `base` (headers and sections at their RVAs, relocated)
  // and names its range for ModuleAt. Read-only images can be executed but not written by module
  // code. Fails when the range is not page aligned or touches anything mapped or reserved.
  Result<void> MapImage(const std::string& name, Addr base, std::span<const uint8_t> bytes, bool writable);
  // Maps a flash part (a firmware volume) at `base`, read + execute, never written by module code.
  // `images` name the ranges of the images that run in place in it, for ModuleAt. Fails as
  // MapImage does, and when a named range lies outside the part or overlaps another.
  struct NamedRange {
    std::string name;
    Addr first = 0, end = 0;
  };
  Result<void> MapFlash(Addr base, std::span<const uint8_t> bytes, std::vector<NamedRange> images);
  // The lowest multiple of `align` (a power of two, at least 4 KiB) at or above `from` where
  // `size` bytes fit below `limit` without touching anything mapped or reserved; nullopt if none.
  std::optional<Addr> FindFree(Addr from, uint64_t size, uint64_t align, Addr limit) const;

  // Returns the machine to its state just after construction, now for a boot on `board` and
  // `stack`: registers, stack, arena, host functions and names as new, nothing mapped. The images
  // it had mapped are only put aside (the host cannot read or write them): a MapImage of the same
  // range takes one back with its translated code, writing only the bytes that differ from the
  // image; those not taken back are unmapped when module code next runs. Errors: called while
  // module code runs; the emulator refusing to unmap or clear memory (the machine is then unusable).
  Result<void> Reset(Board& board, ModuleStack& stack);
  // The images put aside by Reset and not mapped again since (for tests and reports).
  size_t KeptImages() const { return kept_.size(); }

  void SetBlockLimit(uint64_t blocks) { block_limit_ = blocks; }

  // Hears the address of every basic block module code enters, in every machine of the process
  // (coverage feedback for a fuzzer); nullptr stops it. Set it while no module code runs.
  using BlockObserver = void (*)(uint64_t address);
  static void ObserveBlocks(BlockObserver observer);

  // Hears every basic block module code enters in this machine, with its size in bytes (a
  // coverage record, a profile); nullptr stops it, and so does Reset. Set it while no module code
  // runs. The hook must not throw.
  using BlockHook = std::function<void(Addr address, uint32_t size)>;
  void SetBlockHook(BlockHook hook) { block_hook_ = std::move(hook); }
  // The instructions of the block of `size` bytes that starts at `address`, as the emulator
  // translates it; 0 when it cannot tell (nothing executable there, or a block of another size).
  // Not from inside a hook.
  uint32_t InstructionsInBlock(Addr address, uint32_t size);

  // Where an address lies, for reports: "Module+0x1A2", "host function Name" or "0x1234".
  std::string Describe(Addr addr) const;

  // Names the code at a program counter in the diagnoses of hangs and faults ("EcWriteRegister
  // (EcMailbox.cpp:57) in SioEcPei, pc 0xFFFC1234"), given the module that was started. Without
  // one, the diagnoses name the module and offset only.
  // The locator gets the pc, the words at the top of the stack (for the caller of a function that
  // keeps no frame) and a reader of module memory.
  struct CodeContext {
    Addr pc = 0;
    unsigned pointerSize = 4;
    std::vector<Addr> stack;
    std::function<bool(Addr, void*, size_t)> read;
  };
  using Locator = std::function<std::string(const CodeContext& at, const std::string& running)>;
  void SetLocator(Locator locator) { locator_ = std::move(locator); }

  // Called before each instruction of module code while set (a debugger, a profile): every
  // instruction then leaves the translated code, so only boots that ask for it pay. The hook must
  // not throw. nullptr removes it.
  using InstructionHook = std::function<void(Addr pc)>;
  void SetInstructionHook(InstructionHook hook);

  // The machine, stopped inside an instruction hook, as a GDB target: registers in GDB's i386 or
  // x86-64 order, memory, and the library list `libraries` makes.
  std::unique_ptr<gdb::Target> MakeGdbTarget(std::function<std::string()> libraries);

 private:
  struct Fault {
    enum class What { None, Memory, Invalid, Exception, Hang, Internal };
    What what = What::None;
    int memType = 0;  // uc_mem_type of a memory fault
    Addr address = 0;
    unsigned size = 0;
    Addr pc = 0;
    uint32_t vector = 0;
    std::string message;
  };
  struct Region {
    Addr end;
    std::string name;  // image name; empty for the machine's own regions
  };

  uint64_t ReadPc();
  uint64_t ReadReg(int reg);
  void WriteReg(int reg, uint64_t value);
  void Reserve(Addr first, Addr end, std::string name);
  void ReserveOwnRegions();
  bool TouchesKept(Addr addr, uint64_t size) const;
  Result<void> TakeBack(Addr base, uint64_t span, std::span<const uint8_t> bytes, uint32_t was,
                        uint32_t perms);
  void DropKept();
  uint64_t Run(Addr fn);
  Addr HandleStub(Addr pc);
  [[noreturn]] void ThrowFault(const Fault& fault);
  [[noreturn]] void StopFaultAt(Addr pc, std::string reason);
  CodeContext ContextAt(Addr pc);
  void NoteRead(uint16_t port, Addr pc);
  // The name of the image holding `addr`, or of the module the core last called: a reference, as
  // every port access asks it.
  const std::string& ModuleOrTop(Addr addr) const;

  // Called from the Unicorn hooks in ImageMachine.cpp, which never let an exception out.
  friend struct ImageMachineHooks;
  uint32_t PortAccess(bool write, uint32_t port, int size, uint32_t value);
  void StopWith(Fault fault);

  Phase phase_;
  Board* board_;
  ModuleStack* stack_;
  uc_struct* uc_ = nullptr;
  bool mode64_;
  uc_context* initial_ = nullptr;  // the registers as the machine started
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> stack_bytes_;  // the stack, mapped as device memory
  uint64_t stack_low_ = kStackSize;             // lowest offset in it written since the last reset

  // Image mappings by base; kept_ holds those Reset put aside, still mapped in the emulator.
  struct Mapped {
    uint64_t span;   // page-rounded size
    uint32_t perms;  // uc_prot
  };
  std::map<Addr, Mapped> images_;
  std::map<Addr, Mapped> kept_;

  std::map<Addr, Region> regions_;  // by first address: everything mapped or reserved
  // The region ModuleOrTop found last (module code runs in one image for long): dropped whenever
  // a region is added or the regions are cleared.
  mutable const std::pair<const Addr, Region>* last_region_ = nullptr;
  Addr arena_next_ = kArenaBase;
  Addr arena_mapped_ = kArenaBase;

  struct Stub {
    std::string name;
    HostFunction fn;
  };
  std::deque<Stub> stubs_;  // slot i + 1 of the stub page; a deque, so a running one never moves

  // State of the current run.
  unsigned depth_ = 0;
  uint64_t blocks_ = 0;
  uint64_t block_limit_ = kDefaultBlockLimit;
  Addr last_block_ = 0;
  bool stub_hit_ = false;
  std::optional<MachineStop> pending_stop_;  // thrown by the board inside a hook
  Fault fault_;
  Locator locator_;
  InstructionHook instruction_hook_;
  BlockHook block_hook_;
  size_t instruction_hook_id_ = 0;  // Unicorn's handle of the hook, 0 when none
  friend class ImageGdbTarget;
  // With a locator: for each port, the code of its last read (pc and the top of the stack), so a
  // hang names the code that polled.
  // The top of the stack is kept as the bytes it holds (16 words of the mode's width), copied
  // in one go at each read: a polled port is read a million times before a hang is declared.
  struct PortRead {
    static constexpr unsigned kWords = 16;
    Addr pc = 0;
    std::array<uint8_t, kWords * 8> bytes{};
    unsigned words = 0;
  };
  std::map<uint16_t, PortRead> port_reads_;
  // The entry of the port read last (a poll reads one port over and over); map nodes never move.
  uint16_t last_read_port_ = 0;
  PortRead* last_read_ = nullptr;
};

}  // namespace corvanix
