#include "Image/ImageMachine.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "Board/Board.h"
#include "Core/Bytes.h"

namespace corvanix {

namespace {

constexpr uint64_t kPage = 0x1000;
constexpr uint64_t kArenaChunk = 0x100000;           // the arena grows by at least this much
constexpr uint64_t kStubSlot = 8;                    // bytes per host function in the stub page
constexpr Addr kSentinel = ImageMachine::kStubBase;  // slot 0: where module code returns to the host
constexpr Addr kNullGuardEnd = 0x10000;
constexpr uint64_t k4GiB = 0x100000000ull;
// Room left between a suspended module frame and a call nested below it.
constexpr uint64_t kNestedGap = 64;

uint64_t AlignUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

const char* ExceptionName(uint32_t vector) {
  switch (vector) {
    case 0:
      return "divide error";
    case 1:
      return "debug";
    case 3:
      return "breakpoint";
    case 4:
      return "overflow";
    case 5:
      return "bound range exceeded";
    case 6:
      return "invalid opcode";
    case 8:
      return "double fault";
    case 13:
      return "general protection";
    case 14:
      return "page fault";
    case 17:
      return "alignment check";
    default:
      return "interrupt";
  }
}

}  // namespace

namespace {
ImageMachine::BlockObserver gBlockObserver = nullptr;
}  // namespace

void ImageMachine::ObserveBlocks(BlockObserver observer) { gBlockObserver = observer; }

// The Unicorn callbacks, with the exact signatures Unicorn calls them with. Each either only
// records what happened or catches everything the board throws: no C++ exception crosses
// Unicorn's C frames.
struct ImageMachineHooks {
  static ImageMachine& M(void* self) { return *static_cast<ImageMachine*>(self); }

  static void Instruction(uc_engine*, uint64_t address, uint32_t, void* self) {
    ImageMachine& m = M(self);
    if (address - ImageMachine::kStubBase < ImageMachine::kStubSize) return;  // host code, not module code
    if (m.instruction_hook_) m.instruction_hook_(address);
  }

  // A stub (or the return sentinel) is about to run: stop before it does.
  static void Stub(uc_engine* uc, uint64_t, uint32_t, void* self) {
    M(self).stub_hit_ = true;
    uc_emu_stop(uc);
  }

  static void Block(uc_engine* uc, uint64_t address, uint32_t size, void* self) {
    ImageMachine& m = M(self);
    // Blocks in the stub page are where module code jumped to, not where it jumped from.
    if (address - ImageMachine::kStubBase >= ImageMachine::kStubSize) {
      m.last_block_ = address;
      if (gBlockObserver != nullptr) gBlockObserver(address);
      if (m.block_hook_) m.block_hook_(address, size);
    }
    if (++m.blocks_ > m.block_limit_ && m.fault_.what == ImageMachine::Fault::What::None) {
      ImageMachine::Fault f;
      f.what = ImageMachine::Fault::What::Hang;
      f.pc = address;
      m.fault_ = f;
      uc_emu_stop(uc);
    }
  }

  static bool BadMemory(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* self) {
    ImageMachine& m = M(self);
    ImageMachine::Fault f;
    f.what = ImageMachine::Fault::What::Memory;
    f.memType = static_cast<int>(type);
    f.address = address;
    f.size = size < 0 ? 0u : static_cast<unsigned>(size);
    f.pc = m.ReadPc();
    m.StopWith(f);
    return false;
  }

  // Installed on a range no code reaches: its presence makes Unicorn keep the program counter
  // exact at every memory access, so a bad access is reported at its own instruction.
  static void MemoryNoop(uc_engine*, uc_mem_type, uint64_t, int, int64_t, void*) {}

  static bool Invalid(uc_engine*, void* self) {
    ImageMachine& m = M(self);
    ImageMachine::Fault f;
    f.what = ImageMachine::Fault::What::Invalid;
    f.pc = m.ReadPc();
    m.StopWith(f);
    return false;
  }

  static void Interrupt(uc_engine*, uint32_t vector, void* self) {
    ImageMachine& m = M(self);
    ImageMachine::Fault f;
    f.what = ImageMachine::Fault::What::Exception;
    f.vector = vector;
    f.pc = m.ReadPc();
    m.StopWith(f);
  }

  // The stack's bytes live in the machine, not in emulator RAM (see the constructor).
  // Fixed-size copies for the widths module code uses; anything else (or at the very top) the
  // general copy, bounded by the stack's end.
  static uint64_t StackRead(uc_engine*, uint64_t offset, unsigned size, void* self) {
    if (offset <= ImageMachine::kStackSize - 8 && BusWidth(size))
      return LoadLittle(M(self).stack_bytes_.get() + offset, size);
    uint64_t v = 0;
    if (offset < ImageMachine::kStackSize)
      std::memcpy(&v, M(self).stack_bytes_.get() + offset,
                  std::min<uint64_t>({size, sizeof v, ImageMachine::kStackSize - offset}));
    return v;
  }
  static void StackWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* self) {
    ImageMachine& m = M(self);
    if (offset <= ImageMachine::kStackSize - 8 && BusWidth(size)) {
      StoreLittle(m.stack_bytes_.get() + offset, size, value);
      if (offset < m.stack_low_) m.stack_low_ = offset;
      return;
    }
    if (offset >= ImageMachine::kStackSize) return;
    std::memcpy(m.stack_bytes_.get() + offset, &value,
                std::min<uint64_t>({size, sizeof value, ImageMachine::kStackSize - offset}));
    m.stack_low_ = std::min(m.stack_low_, offset);
  }

  static uint32_t In(uc_engine*, uint32_t port, int size, void* self) {
    return M(self).PortAccess(false, port, size, 0);
  }

  static void Out(uc_engine*, uint32_t port, int size, uint32_t value, void* self) {
    M(self).PortAccess(true, port, size, value);
  }
};

ImageMachine::ImageMachine(Phase phase, Board& board, ModuleStack& stack)
    : phase_(phase), board_(&board), stack_(&stack), mode64_(phase != Phase::Pei) {
  uc_engine* uc = nullptr;
  uc_err err = uc_open(UC_ARCH_X86, mode64_ ? UC_MODE_64 : UC_MODE_32, &uc);
  if (err != UC_ERR_OK)
    throw std::runtime_error(std::string("cannot start the CPU emulator: ") + uc_strerror(err));
  uc_ = uc;

  auto check = [&](uc_err e, const char* what) {
    if (e != UC_ERR_OK) {
      uc_close(uc_);
      uc_ = nullptr;
      throw std::runtime_error(std::string("CPU emulator setup (") + what + "): " + uc_strerror(e));
    }
  };
  check(uc_mem_map(uc_, kStubBase, kStubSize, UC_PROT_READ | UC_PROT_EXEC), "stub page");
  // The stubs never execute (the code hook stops first); int3 makes sure of it.
  std::vector<uint8_t> traps(kStubSize, 0xCC);
  check(uc_mem_write(uc_, kStubBase, traps.data(), traps.size()), "stub page");
  // Unicorn 2.0.1 keeps no record of which RAM pages hold translated code, so every store to its
  // RAM goes through its check for self-modifying code (a lock and an allocation each). Module code
  // stores mostly to the stack, so the stack is mapped as device memory backed by the machine's own
  // bytes instead: a store is a callback and a copy.
  // calloc: the pages are the system's zero pages until module code writes to them.
  stack_bytes_.reset(static_cast<uint8_t*>(std::calloc(kStackSize, 1)));
  if (!stack_bytes_) check(UC_ERR_NOMEM, "stack");
  check(uc_mmio_map(uc_, kStackBase, kStackSize, &ImageMachineHooks::StackRead, this,
                    &ImageMachineHooks::StackWrite, this),
        "stack");

  ReserveOwnRegions();

  uc_hook h;
  check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&ImageMachineHooks::Stub), this, kStubBase,
                    kStubBase + kStubSize - 1),
        "stub hook");
  check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&ImageMachineHooks::Block), this, 1, 0),
        "block hook");
  check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&ImageMachineHooks::BadMemory),
                    this, 1, 0),
        "memory hook");
  check(uc_hook_add(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                    reinterpret_cast<void*>(&ImageMachineHooks::MemoryNoop), this, ~0ull - 0xFFFF, ~0ull),
        "memory hook");
  check(uc_hook_add(uc_, &h, UC_HOOK_INSN_INVALID, reinterpret_cast<void*>(&ImageMachineHooks::Invalid), this,
                    1, 0),
        "instruction hook");
  check(
      uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&ImageMachineHooks::Interrupt), this, 1, 0),
      "interrupt hook");
  check(uc_hook_add(uc_, &h, UC_HOOK_INSN, reinterpret_cast<void*>(&ImageMachineHooks::In), this, 1, 0,
                    UC_X86_INS_IN),
        "port hook");
  check(uc_hook_add(uc_, &h, UC_HOOK_INSN, reinterpret_cast<void*>(&ImageMachineHooks::Out), this, 1, 0,
                    UC_X86_INS_OUT),
        "port hook");
  check(uc_context_alloc(uc_, &initial_), "CPU state");
  check(uc_context_save(uc_, initial_), "CPU state");
}

ImageMachine::~ImageMachine() {
  if (initial_ != nullptr) uc_context_free(initial_);
  if (uc_ != nullptr) uc_close(uc_);
}

Result<void> ImageMachine::Reset(Board& board, ModuleStack& stack) {
  if (depth_ != 0) return Fail("the CPU emulator cannot be reset while module code runs");
  board_ = &board;
  stack_ = &stack;
  // The images stay mapped, with the code translated from them, until module code runs again.
  for (const auto& [base, image] : images_) kept_[base] = image;
  images_.clear();
  if (arena_mapped_ > kArenaBase && uc_mem_unmap(uc_, kArenaBase, arena_mapped_ - kArenaBase) != UC_ERR_OK)
    return Fail("cannot unmap module memory");
  arena_next_ = arena_mapped_ = kArenaBase;
  // A new stack is all zeros; module code may read what it did not write. Every write to it, the
  // host's too, went through StackWrite, so nothing below stack_low_ was written.
  std::memset(stack_bytes_.get() + stack_low_, 0, kStackSize - stack_low_);
  stack_low_ = kStackSize;
  if (uc_context_restore(uc_, initial_) != UC_ERR_OK) return Fail("cannot reset the CPU state");
  regions_.clear();
  last_region_ = nullptr;
  ReserveOwnRegions();
  stubs_.clear();
  blocks_ = 0;
  block_limit_ = kDefaultBlockLimit;
  block_hook_ = nullptr;
  last_block_ = 0;
  stub_hit_ = false;
  pending_stop_.reset();
  fault_ = Fault{};
  port_reads_.clear();
  last_read_ = nullptr;
  return Ok{};
}

void ImageMachine::SetInstructionHook(InstructionHook hook) {
  if (instruction_hook_id_ != 0) uc_hook_del(uc_, instruction_hook_id_);
  instruction_hook_id_ = 0;
  instruction_hook_ = std::move(hook);
  if (instruction_hook_) {
    uc_hook h = 0;
    if (uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&ImageMachineHooks::Instruction), this, 1, 0) ==
        UC_ERR_OK)
      instruction_hook_id_ = h;
  }
  // Code translated before (a warm start keeps it) is translated again, with or without the hook.
  uc_ctl_flush_tlb(uc_);
}

// The emulator is never running while host code runs (a stub stops it), so the translated block
// can be asked for here; it is translated now if it is not in the cache.
uint32_t ImageMachine::InstructionsInBlock(Addr address, uint32_t size) {
  uc_tb tb{};
  if (uc_ctl_request_cache(uc_, address, &tb) != UC_ERR_OK || tb.pc != address || tb.size != size) return 0;
  return tb.icount;
}

// ---- GDB target ---------------------------------------------------------------------------

namespace {

struct GdbRegister {
  const char* name;
  int uc;  // UC_X86_REG_INVALID: read as zero, not written
  unsigned bits;
  const char* type;
  bool sse;
};

// GDB's register numbering for i386 and x86-64: general registers, eip/rip, eflags, segments,
// the x87 stack and its control words, then the SSE registers.
#define X87(V)                                                                                                \
  {"st0", UC_X86_REG_FP0, 80, "i387_ext", false}, {"st1", UC_X86_REG_FP1, 80, "i387_ext", false},            \
      {"st2", UC_X86_REG_FP2, 80, "i387_ext", false}, {"st3", UC_X86_REG_FP3, 80, "i387_ext", false},        \
      {"st4", UC_X86_REG_FP4, 80, "i387_ext", false}, {"st5", UC_X86_REG_FP5, 80, "i387_ext", false},        \
      {"st6", UC_X86_REG_FP6, 80, "i387_ext", false}, {"st7", UC_X86_REG_FP7, 80, "i387_ext", false},        \
      {"fctrl", UC_X86_REG_FPCW, 32, "int", false}, {"fstat", UC_X86_REG_FPSW, 32, "int", false},            \
      {"ftag", UC_X86_REG_FPTAG, 32, "int", false}, {"fiseg", UC_X86_REG_INVALID, 32, "int", false},         \
      {"fioff", UC_X86_REG_INVALID, 32, "int", false}, {"foseg", UC_X86_REG_INVALID, 32, "int", false},      \
      {"fooff", UC_X86_REG_INVALID, 32, "int", false}, {"fop", UC_X86_REG_INVALID, 32, "int", false}
#define SEGMENTS                                                                                              \
  {"eflags", UC_X86_REG_EFLAGS, 32, "int32", false}, {"cs", UC_X86_REG_CS, 32, "int32", false},              \
      {"ss", UC_X86_REG_SS, 32, "int32", false}, {"ds", UC_X86_REG_DS, 32, "int32", false},                  \
      {"es", UC_X86_REG_ES, 32, "int32", false}, {"fs", UC_X86_REG_FS, 32, "int32", false},                  \
      {"gs", UC_X86_REG_GS, 32, "int32", false}

const GdbRegister kGdb32[] = {
    {"eax", UC_X86_REG_EAX, 32, "int32", false}, {"ecx", UC_X86_REG_ECX, 32, "int32", false},
    {"edx", UC_X86_REG_EDX, 32, "int32", false}, {"ebx", UC_X86_REG_EBX, 32, "int32", false},
    {"esp", UC_X86_REG_ESP, 32, "data_ptr", false}, {"ebp", UC_X86_REG_EBP, 32, "data_ptr", false},
    {"esi", UC_X86_REG_ESI, 32, "int32", false}, {"edi", UC_X86_REG_EDI, 32, "int32", false},
    {"eip", UC_X86_REG_EIP, 32, "code_ptr", false}, SEGMENTS, X87(0),
    {"xmm0", UC_X86_REG_XMM0, 128, "uint128", true}, {"xmm1", UC_X86_REG_XMM1, 128, "uint128", true},
    {"xmm2", UC_X86_REG_XMM2, 128, "uint128", true}, {"xmm3", UC_X86_REG_XMM3, 128, "uint128", true},
    {"xmm4", UC_X86_REG_XMM4, 128, "uint128", true}, {"xmm5", UC_X86_REG_XMM5, 128, "uint128", true},
    {"xmm6", UC_X86_REG_XMM6, 128, "uint128", true}, {"xmm7", UC_X86_REG_XMM7, 128, "uint128", true},
    {"mxcsr", UC_X86_REG_MXCSR, 32, "int", true}};

const GdbRegister kGdb64[] = {
    {"rax", UC_X86_REG_RAX, 64, "int64", false}, {"rbx", UC_X86_REG_RBX, 64, "int64", false},
    {"rcx", UC_X86_REG_RCX, 64, "int64", false}, {"rdx", UC_X86_REG_RDX, 64, "int64", false},
    {"rsi", UC_X86_REG_RSI, 64, "int64", false}, {"rdi", UC_X86_REG_RDI, 64, "int64", false},
    {"rbp", UC_X86_REG_RBP, 64, "data_ptr", false}, {"rsp", UC_X86_REG_RSP, 64, "data_ptr", false},
    {"r8", UC_X86_REG_R8, 64, "int64", false}, {"r9", UC_X86_REG_R9, 64, "int64", false},
    {"r10", UC_X86_REG_R10, 64, "int64", false}, {"r11", UC_X86_REG_R11, 64, "int64", false},
    {"r12", UC_X86_REG_R12, 64, "int64", false}, {"r13", UC_X86_REG_R13, 64, "int64", false},
    {"r14", UC_X86_REG_R14, 64, "int64", false}, {"r15", UC_X86_REG_R15, 64, "int64", false},
    {"rip", UC_X86_REG_RIP, 64, "code_ptr", false}, SEGMENTS, X87(0),
    {"xmm0", UC_X86_REG_XMM0, 128, "uint128", true}, {"xmm1", UC_X86_REG_XMM1, 128, "uint128", true},
    {"xmm2", UC_X86_REG_XMM2, 128, "uint128", true}, {"xmm3", UC_X86_REG_XMM3, 128, "uint128", true},
    {"xmm4", UC_X86_REG_XMM4, 128, "uint128", true}, {"xmm5", UC_X86_REG_XMM5, 128, "uint128", true},
    {"xmm6", UC_X86_REG_XMM6, 128, "uint128", true}, {"xmm7", UC_X86_REG_XMM7, 128, "uint128", true},
    {"xmm8", UC_X86_REG_XMM8, 128, "uint128", true}, {"xmm9", UC_X86_REG_XMM9, 128, "uint128", true},
    {"xmm10", UC_X86_REG_XMM10, 128, "uint128", true}, {"xmm11", UC_X86_REG_XMM11, 128, "uint128", true},
    {"xmm12", UC_X86_REG_XMM12, 128, "uint128", true}, {"xmm13", UC_X86_REG_XMM13, 128, "uint128", true},
    {"xmm14", UC_X86_REG_XMM14, 128, "uint128", true}, {"xmm15", UC_X86_REG_XMM15, 128, "uint128", true},
    {"mxcsr", UC_X86_REG_MXCSR, 32, "int", true}};
#undef X87
#undef SEGMENTS

}  // namespace

class ImageGdbTarget : public gdb::Target {
 public:
  ImageGdbTarget(ImageMachine& m, std::function<std::string()> libraries)
      : m_(m), libraries_(std::move(libraries)) {
    const auto add = [this](const GdbRegister& r) {
      defs_.push_back(&r);
      regs_.push_back({r.name, r.bits, r.type, r.sse ? "org.gnu.gdb.i386.sse" : "org.gnu.gdb.i386.core"});
    };
    if (m_.mode64_) {
      for (const GdbRegister& r : kGdb64) add(r);
    } else {
      for (const GdbRegister& r : kGdb32) add(r);
    }
  }
  std::string Architecture() const override { return m_.mode64_ ? "i386:x86-64" : "i386"; }
  const std::vector<gdb::Register>& Registers() const override { return regs_; }
  std::vector<uint8_t> ReadRegister(size_t n) override {
    const GdbRegister& r = *defs_.at(n);
    // Unicorn writes as many bytes as the register has (2 for a selector, 10 for an x87 register).
    uint64_t value[2] = {0, 0};
    if (r.uc != UC_X86_REG_INVALID) uc_reg_read(m_.uc_, r.uc, value);
    std::vector<uint8_t> out(r.bits / 8);
    std::memcpy(out.data(), value, out.size());
    if (!m_.mode64_ && r.bits == 32 && r.uc != UC_X86_REG_INVALID && !r.sse) {
      const uint32_t v = static_cast<uint32_t>(m_.ReadReg(r.uc));
      std::memcpy(out.data(), &v, 4);
    }
    return out;
  }
  // The general registers, the instruction pointer and the flags can be changed.
  bool WriteRegister(size_t n, const std::vector<uint8_t>& value) override {
    const GdbRegister& r = *defs_.at(n);
    if (r.uc == UC_X86_REG_INVALID || r.bits > 64 || std::string_view(r.name) == "cs" ||
        n > (m_.mode64_ ? 17u : 9u))
      return false;
    uint64_t v = 0;
    std::memcpy(&v, value.data(), std::min<size_t>(value.size(), sizeof v));
    m_.WriteReg(r.uc, v);
    return true;
  }
  bool ReadMemory(uint64_t addr, void* out, size_t size) override { return m_.ReadBytes(addr, out, size); }
  bool WriteMemory(uint64_t addr, const void* in, size_t size) override { return m_.WriteBytes(addr, in, size); }
  std::string LibraryList() override { return libraries_ ? libraries_() : "<library-list/>"; }

 private:
  ImageMachine& m_;
  std::function<std::string()> libraries_;
  std::vector<const GdbRegister*> defs_;
  std::vector<gdb::Register> regs_;
};

std::unique_ptr<gdb::Target> ImageMachine::MakeGdbTarget(std::function<std::string()> libraries) {
  return std::make_unique<ImageGdbTarget>(*this, std::move(libraries));
}

// ---- registers ----------------------------------------------------------------------------

// In 32-bit mode the registers are read and written as 32-bit values (Unicorn reads RIP as 0
// there), so each access goes through the width of the mode.
uint64_t ImageMachine::ReadReg(int reg) {
  if (mode64_) {
    uint64_t v = 0;
    uc_reg_read(uc_, reg, &v);
    return v;
  }
  uint32_t v = 0;
  uc_reg_read(uc_, reg, &v);
  return v;
}

void ImageMachine::WriteReg(int reg, uint64_t value) {
  if (mode64_) {
    uc_reg_write(uc_, reg, &value);
    return;
  }
  uint32_t v = static_cast<uint32_t>(value);
  uc_reg_write(uc_, reg, &v);
}

uint64_t ImageMachine::ReadPc() { return ReadReg(mode64_ ? UC_X86_REG_RIP : UC_X86_REG_EIP); }

// ---- memory -------------------------------------------------------------------------------

void ImageMachine::Reserve(Addr first, Addr end, std::string name) {
  last_region_ = nullptr;
  regions_[first] = Region{end, std::move(name)};
}

void ImageMachine::ReserveOwnRegions() {
  Reserve(0, kNullGuardEnd, "");
  Reserve(kStubBase, kStubBase + kStubSize, "");
  Reserve(kStackBase, kStackBase + kStackSize, "");
  Reserve(kArenaBase, kArenaEnd, "");
}

bool ImageMachine::TouchesKept(Addr addr, uint64_t size) const {
  if (kept_.empty()) return false;
  auto it = kept_.upper_bound(addr);
  if (it != kept_.begin() && std::prev(it)->first + std::prev(it)->second.span > addr) return true;
  return it != kept_.end() && it->first - addr < size;
}

bool ImageMachine::ReadBytes(Addr addr, void* out, size_t size) {
  if (size == 0) return true;
  if (addr + size < addr || (!mode64_ && addr + size > k4GiB)) return false;
  if (TouchesKept(addr, size)) return false;
  return uc_mem_read(uc_, addr, out, size) == UC_ERR_OK;
}

bool ImageMachine::WriteBytes(Addr addr, const void* in, size_t size) {
  if (size == 0) return true;
  if (addr + size < addr || (!mode64_ && addr + size > k4GiB)) return false;
  if (TouchesKept(addr, size)) return false;
  return uc_mem_write(uc_, addr, in, size) == UC_ERR_OK;
}

Addr ImageMachine::Allocate(size_t size, size_t align) {
  if (align == 0) align = 1;
  const uint64_t need = size == 0 ? 1 : size;
  const Addr p = AlignUp(arena_next_, align);
  if (p < arena_next_ || p > kArenaEnd || need > kArenaEnd - p) {
    StopFault("fault: module memory exhausted allocating " + std::to_string(size) + " bytes");
  }
  const Addr end = p + need;
  if (end > arena_mapped_) {
    const Addr mappedEnd = AlignUp(end, kArenaChunk);  // kArenaEnd is a multiple of the chunk
    uc_err err = uc_mem_map(uc_, arena_mapped_, mappedEnd - arena_mapped_, UC_PROT_READ | UC_PROT_WRITE);
    if (err != UC_ERR_OK) {
      StopFault("fault: cannot map module memory for " + std::to_string(size) +
                " bytes: " + uc_strerror(err));
    }
    arena_mapped_ = mappedEnd;
  }
  arena_next_ = end;
  return p;
}

std::optional<Addr> ImageMachine::FindFree(Addr from, uint64_t size, uint64_t align, Addr limit) const {
  if (align < kPage || (align & (align - 1)) != 0 || size == 0) return std::nullopt;
  if (!mode64_ && limit > k4GiB) limit = k4GiB;
  Addr candidate = AlignUp(from, align);
  if (candidate < from) return std::nullopt;
  const uint64_t span = AlignUp(size, kPage);
  while (candidate <= limit && span <= limit - candidate) {
    // The first region that ends after the candidate decides: either it starts at or after the
    // candidate's end (the candidate fits) or the candidate moves past it.
    auto it = regions_.upper_bound(candidate);
    if (it != regions_.begin()) {
      auto prev = std::prev(it);
      if (prev->second.end > candidate) {
        Addr next = AlignUp(prev->second.end, align);
        if (next <= candidate) return std::nullopt;
        candidate = next;
        continue;
      }
    }
    if (it != regions_.end() && it->first < candidate + span) {
      Addr next = AlignUp(it->second.end, align);
      if (next <= candidate) return std::nullopt;
      candidate = next;
      continue;
    }
    return candidate;
  }
  return std::nullopt;
}

Result<void> ImageMachine::MapImage(const std::string& name, Addr base, std::span<const uint8_t> bytes,
                                    bool writable) {
  if (bytes.empty()) return Fail("image " + name + " is empty");
  const uint64_t span = AlignUp(bytes.size(), kPage);
  if (base % kPage != 0) return Fail("image " + name + " base " + Hex(base) + " is not page aligned");
  if (base + span < base || (!mode64_ && base + span > k4GiB)) {
    return Fail("image " + name + " at " + Hex(base) + " does not fit the address space");
  }
  auto fits = FindFree(base, span, kPage, base + span);
  if (!fits || *fits != base) {
    return Fail("image " + name + " at " + Hex(base) + " overlaps memory already in use");
  }
  const uint32_t perms = writable ? UC_PROT_ALL : UC_PROT_READ | UC_PROT_EXEC;
  if (auto kept = kept_.find(base); kept != kept_.end() && kept->second.span == span) {
    const uint32_t was = kept->second.perms;
    kept_.erase(kept);
    auto taken = TakeBack(base, span, bytes, was, perms);
    if (!taken.ok()) {
      uc_mem_unmap(uc_, base, span);
      return Fail("image " + name + " cannot be mapped at " + Hex(base) + ": " + taken.error());
    }
  } else {
    // An image put aside in the way goes for good.
    for (auto it = kept_.begin(); it != kept_.end();) {
      if (it->first < base + span && base < it->first + it->second.span) {
        uc_mem_unmap(uc_, it->first, it->second.span);
        it = kept_.erase(it);
      } else {
        ++it;
      }
    }
    uc_err err = uc_mem_map(uc_, base, span, UC_PROT_ALL);
    if (err == UC_ERR_OK) err = uc_mem_write(uc_, base, bytes.data(), bytes.size());
    if (err == UC_ERR_OK && !writable) err = uc_mem_protect(uc_, base, span, perms);
    if (err != UC_ERR_OK) {
      uc_mem_unmap(uc_, base, span);
      return Fail("image " + name + " cannot be mapped at " + Hex(base) + ": " + uc_strerror(err));
    }
  }
  images_[base] = Mapped{span, perms};
  // The range named for ModuleAt is the image itself, not the page padding after it.
  Reserve(base, base + bytes.size(), name);
  if (span > bytes.size()) Reserve(base + bytes.size(), base + span, "");
  return Ok{};
}

// An image range put aside by Reset (mapped with `was`), mapped again for `bytes`: a new mapping
// holds the image and zeros up to its page end, so every byte that differs from that (the image's
// globals, what module code wrote) is written back. The translated code survives: the emulator
// drops only the code that overlaps what is written.
Result<void> ImageMachine::TakeBack(Addr base, uint64_t span, std::span<const uint8_t> bytes, uint32_t was,
                                    uint32_t perms) {
  std::vector<uint8_t> want(span, 0);
  std::copy(bytes.begin(), bytes.end(), want.begin());
  std::vector<uint8_t> now(span);
  uc_err err = uc_mem_read(uc_, base, now.data(), span);
  constexpr uint64_t kChunk = 64;
  for (uint64_t at = 0; err == UC_ERR_OK && at < span; at += kChunk) {
    if (std::memcmp(&now[at], &want[at], kChunk) == 0) continue;
    uint64_t end = at + kChunk;
    while (end < span && std::memcmp(&now[end], &want[end], kChunk) != 0) end += kChunk;
    if (was != UC_PROT_ALL) {
      err = uc_mem_protect(uc_, base, span, UC_PROT_ALL);
      was = UC_PROT_ALL;
    }
    if (err == UC_ERR_OK) err = uc_mem_write(uc_, base + at, &want[at], end - at);
    at = end;
  }
  if (err == UC_ERR_OK && was != perms) err = uc_mem_protect(uc_, base, span, perms);
  if (err != UC_ERR_OK) return Fail(uc_strerror(err));
  return Ok{};
}

// Images put aside by Reset and not mapped again by the time module code runs go for good: code
// of this boot must fault where they lay, as in a new machine.
void ImageMachine::DropKept() {
  for (const auto& [base, image] : kept_) uc_mem_unmap(uc_, base, image.span);
  kept_.clear();
}

Result<void> ImageMachine::MapFlash(Addr base, std::span<const uint8_t> bytes,
                                    std::vector<NamedRange> images) {
  std::sort(images.begin(), images.end(),
            [](const NamedRange& a, const NamedRange& b) { return a.first < b.first; });
  Addr cursor = base;
  for (const NamedRange& r : images) {
    if (r.first < cursor || r.end < r.first || r.end > base + bytes.size())
      return Fail("image " + r.name + " at " + Hex(r.first) + " lies outside the flash part at " + Hex(base) +
                  " or overlaps another image");
    cursor = r.end;
  }
  auto mapped = MapImage("", base, bytes, false);
  if (!mapped) return Fail("flash part: " + mapped.error());
  cursor = base;
  for (const NamedRange& r : images) {
    if (r.first > cursor) Reserve(cursor, r.first, "");
    Reserve(r.first, r.end, r.name);
    cursor = r.end;
  }
  if (cursor < base + bytes.size()) Reserve(cursor, base + bytes.size(), "");
  return Ok{};
}

// ---- names --------------------------------------------------------------------------------

namespace {
const std::string kNoName;
}  // namespace

std::string ImageMachine::ModuleAt(Addr addr) const {
  auto it = regions_.upper_bound(addr);
  if (it == regions_.begin()) return "";
  --it;
  return addr < it->second.end ? it->second.name : "";
}

const std::string& ImageMachine::ModuleOrTop(Addr addr) const {
  const std::string* name = &kNoName;
  if (last_region_ != nullptr && addr >= last_region_->first && addr < last_region_->second.end) {
    name = &last_region_->second.name;
  } else if (auto it = regions_.upper_bound(addr); it != regions_.begin() && addr < std::prev(it)->second.end) {
    last_region_ = &*std::prev(it);
    name = &last_region_->second.name;
  }
  return name->empty() ? stack_->Top() : *name;
}

std::string ImageMachine::Describe(Addr addr) const {
  auto it = regions_.upper_bound(addr);
  if (it != regions_.begin()) {
    --it;
    if (addr < it->second.end && !it->second.name.empty())
      return it->second.name + "+" + Hex(addr - it->first);
  }
  if (addr >= kStubBase && addr < kStubBase + kStubSize) {
    uint64_t off = addr - kStubBase;
    if (off == 0) return "the return to the host";
    if (off % kStubSlot == 0 && off / kStubSlot <= stubs_.size()) {
      return "host function " + stubs_[off / kStubSlot - 1].name;
    }
  }
  return Hex(addr);
}

// ---- host functions -----------------------------------------------------------------------

Addr ImageMachine::MakeHostFunction(const std::string& name, HostFunction fn) {
  const uint64_t slot = stubs_.size() + 1;
  if (slot >= kStubSize / kStubSlot) throw std::runtime_error("no host function slot left for " + name);
  stubs_.push_back(Stub{name, std::move(fn)});
  return kStubBase + slot * kStubSlot;
}

// Module code reached a stub: the stub's host function gets the arguments and the return
// address, its result goes to EAX/RAX, and the call returns as `ret` would (IA32: the caller
// pops the arguments). Returns where module code continues.
Addr ImageMachine::HandleStub(Addr pc) {
  const uint64_t off = pc - kStubBase;
  if (off % kStubSlot != 0 || off / kStubSlot == 0 || off / kStubSlot > stubs_.size()) {
    StopFault("fault: jump into the host-function page at " + Hex(pc) + " (from " + Describe(last_block_) +
              ")");
  }
  const Stub& stub = stubs_[off / kStubSlot - 1];
  const unsigned p = PointerSize();
  const int spReg = mode64_ ? UC_X86_REG_RSP : UC_X86_REG_ESP;
  const Addr sp = ReadReg(spReg);

  HostCall call;
  uint64_t ret = 0;
  if (!ReadBytes(sp, &ret, p)) {
    StopFault("fault: stack pointer " + Hex(sp) + " unmapped on entry to host function " + stub.name);
  }
  call.returnAddress = ret;
  auto slot = [&](Addr a) {
    uint64_t v = 0;
    if (!ReadBytes(a, &v, p)) v = 0;  // beyond the stack top
    return v;
  };
  if (mode64_) {
    const int regs[4] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9};
    for (size_t i = 0; i < HostCall::kSlots; ++i) {
      call.args[i] = i < 4 ? ReadReg(regs[i]) : slot(sp + 8 + 32 + 8 * (i - 4));
    }
  } else {
    for (size_t i = 0; i < HostCall::kSlots; ++i) call.args[i] = slot(sp + 4 + 4 * i);
  }

  const uint64_t result = stub.fn(call);

  if (mode64_) {
    WriteReg(UC_X86_REG_RAX, result);
  } else {
    WriteReg(UC_X86_REG_EAX, result & 0xFFFFFFFFu);
    WriteReg(UC_X86_REG_EDX, 0);
  }
  WriteReg(spReg, sp + p);
  return ret;
}

// ---- running module code ------------------------------------------------------------------

uint64_t ImageMachine::CallModule(Addr fn, const std::vector<uint64_t>& args) {
  if (fn < 0x1000) StopFault("fault: call through a NULL function pointer");
  const unsigned p = PointerSize();
  const int spReg = mode64_ ? UC_X86_REG_RSP : UC_X86_REG_ESP;

  // A call from a host function that module code called runs below the suspended module's frame
  // and gives every register back afterwards; an outermost call starts a new run.
  struct Scope {
    ImageMachine& m;
    uc_context* saved = nullptr;
    explicit Scope(ImageMachine& machine) : m(machine) { ++m.depth_; }
    ~Scope() {
      if (saved != nullptr) {
        uc_context_restore(m.uc_, saved);
        uc_context_free(saved);
      }
      --m.depth_;
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  } scope(*this);
  Addr sp;
  if (depth_ == 1) {
    if (!kept_.empty()) DropKept();
    sp = kStackBase + kStackSize;
    blocks_ = 0;
    pending_stop_.reset();
    fault_ = Fault{};
    WriteReg(mode64_ ? UC_X86_REG_RFLAGS : UC_X86_REG_EFLAGS, 0x2);
  } else {
    uc_context* saved = nullptr;
    if (uc_context_alloc(uc_, &saved) != UC_ERR_OK)
      StopFault("fault: cannot save the CPU state for a nested call");
    if (uc_context_save(uc_, saved) != UC_ERR_OK) {
      uc_context_free(saved);
      StopFault("fault: cannot save the CPU state for a nested call");
    }
    scope.saved = saved;
    sp = ReadReg(spReg) - kNestedGap;
  }
  last_block_ = 0;

  sp &= ~uint64_t{15};
  bool ok = true;
  auto put = [&](Addr a, uint64_t v) { ok = ok && WriteBytes(a, &v, p); };
  if (mode64_) {
    // x64: the first four in RCX, RDX, R8, R9, the rest above the 32-byte home area; RSP is
    // 16-byte aligned at the call, so 8 off it at the entry.
    const size_t stackArgs = args.size() > 4 ? args.size() - 4 : 0;
    sp -= AlignUp(32 + 8 * stackArgs, 16);
    for (size_t i = 4; i < args.size(); ++i) put(sp + 32 + 8 * (i - 4), args[i]);
    const int regs[4] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9};
    for (size_t i = 0; i < 4; ++i) WriteReg(regs[i], i < args.size() ? args[i] : 0);
  } else {
    // IA32: every argument a 32-bit stack slot, the first one lowest.
    sp -= AlignUp(4 * args.size(), 16);
    for (size_t i = 0; i < args.size(); ++i) put(sp + 4 * i, args[i] & 0xFFFFFFFFu);
  }
  sp -= p;
  put(sp, kSentinel);
  if (!ok || sp < kStackBase) StopFault("fault: module stack overflow calling " + Describe(fn));
  WriteReg(spReg, sp);
  return Run(fn);
}

uint64_t ImageMachine::Run(Addr fn) {
  Addr pc = fn;
  while (pc != kSentinel) {
    stub_hit_ = false;
    const uc_err err = uc_emu_start(uc_, pc, kSentinel, 0, 0);
    if (pending_stop_) {
      MachineStop stop = std::move(*pending_stop_);
      pending_stop_.reset();
      fault_ = Fault{};
      throw stop;
    }
    if (fault_.what != Fault::What::None) {
      Fault f = std::move(fault_);
      fault_ = Fault{};
      ThrowFault(f);
    }
    pc = ReadPc();
    if (err != UC_ERR_OK) StopFault(std::string("fault: ") + uc_strerror(err) + " at " + Describe(pc));
    if (pc == kSentinel) break;
    if (!stub_hit_) StopFault("fault: module code stopped at " + Describe(pc) + " without returning");
    pc = HandleStub(pc);
  }
  return mode64_ ? ReadReg(UC_X86_REG_RAX) : ReadReg(UC_X86_REG_EAX);
}

void ImageMachine::NoteRead(uint16_t port, Addr pc) {
  if (last_read_ == nullptr || last_read_port_ != port) {
    last_read_ = &port_reads_[port];
    last_read_port_ = port;
  }
  PortRead& r = *last_read_;
  r.pc = pc;
  const Addr sp = ReadReg(mode64_ ? UC_X86_REG_RSP : UC_X86_REG_ESP);
  const unsigned p = PointerSize();
  r.words = 0;
  // The stack's bytes are the machine's own: no emulator call.
  if (sp < kStackBase || sp >= kStackBase + kStackSize) return;
  const uint64_t offset = sp - kStackBase;
  const unsigned fit = static_cast<unsigned>(std::min<uint64_t>(PortRead::kWords, (kStackSize - offset) / p));
  std::memcpy(r.bytes.data(), stack_bytes_.get() + offset, size_t{fit} * p);
  r.words = fit;
}

ImageMachine::CodeContext ImageMachine::ContextAt(Addr pc) {
  constexpr unsigned kStackWords = 32;
  CodeContext at;
  at.pc = pc;
  at.pointerSize = PointerSize();
  const Addr sp = ReadReg(mode64_ ? UC_X86_REG_RSP : UC_X86_REG_ESP);
  for (unsigned i = 0; i < kStackWords; ++i) {
    uint64_t word = 0;
    if (!ReadBytes(sp + uint64_t{i} * at.pointerSize, &word, at.pointerSize)) break;
    at.stack.push_back(word);
  }
  at.read = [this](Addr addr, void* out, size_t size) { return ReadBytes(addr, out, size); };
  return at;
}

// With a locator, a fault's diagnosis ends naming the started module and the code at the pc.
void ImageMachine::StopFaultAt(Addr pc, std::string reason) {
  if (locator_) reason += " in " + stack_->Top() + ", " + locator_(ContextAt(pc), stack_->Top());
  StopFault(std::move(reason));
}

void ImageMachine::ThrowFault(const Fault& f) {
  auto from = [&] {
    return last_block_ == 0 ? std::string("called from the host") : "from " + Describe(last_block_);
  };
  switch (f.what) {
    case Fault::What::Memory:
      switch (f.memType) {
        case UC_MEM_READ_UNMAPPED:
        case UC_MEM_WRITE_UNMAPPED:
          StopFaultAt(f.pc, std::string("fault: ") + (f.memType == UC_MEM_READ_UNMAPPED ? "read" : "write") + " of " +
                    std::to_string(f.size) + " bytes at unmapped address " + Hex(f.address) +
                    " (instruction at " + Describe(f.pc) + ")");
        case UC_MEM_WRITE_PROT:
          StopFaultAt(f.pc, std::string("fault: write to read-only ") +
                    (ModuleAt(f.address).empty() ? "" : "image ") + "memory at " + Describe(f.address) +
                    " (instruction at " + Describe(f.pc) + ")");
        case UC_MEM_READ_PROT:
          StopFaultAt(f.pc, "fault: read of protected memory at " + Describe(f.address) + " (instruction at " +
                    Describe(f.pc) + ")");
        case UC_MEM_FETCH_UNMAPPED:
          StopFaultAt(f.pc, "fault: jump to unmapped address " + Hex(f.address) + " (" + from() + ")");
        case UC_MEM_FETCH_PROT:
          StopFaultAt(f.pc, "fault: jump to non-executable memory at " + Describe(f.address) + " (" + from() + ")");
        default:
          StopFaultAt(f.pc, "fault: bad memory access at " + Hex(f.address) + " (instruction at " + Describe(f.pc) +
                    ")");
      }
    case Fault::What::Invalid:
      StopFaultAt(f.pc, "fault: invalid instruction at " + Describe(f.pc));
    case Fault::What::Exception:
      StopFaultAt(f.pc, "fault: CPU exception " + std::to_string(f.vector) + " (" + ExceptionName(f.vector) +
                ") at " + Describe(f.pc));
    case Fault::What::Hang: {
      MachineStop stop{MachineStop::Kind::Hang,
                       "hang: " + ModuleOrTop(f.pc) + " ran " + std::to_string(block_limit_) +
                           " blocks of code without finishing or touching a port (at " + Describe(f.pc) + ")"};
      stop.placeAt = stop.reason.size();
      stop.reason += "; watchdog: " + std::to_string(block_limit_) + " blocks";
      if (locator_) stop.Place(locator_(ContextAt(f.pc), stack_->Top()));
      throw stop;
    }
    case Fault::What::Internal:
      StopFaultAt(f.pc, "fault: " + f.message);
    case Fault::What::None:
      break;
  }
  StopFaultAt(f.pc, "fault: module code stopped at " + Describe(f.pc));
}

// ---- hooks --------------------------------------------------------------------------------

void ImageMachine::StopWith(Fault fault) {
  if (fault_.what == Fault::What::None && !pending_stop_) fault_ = std::move(fault);
  uc_emu_stop(uc_);
}

// An in/out instruction: the board sees it, credited to the module whose code made it (or, for
// code in no module, to the module the core last called). A stop the board throws (power off,
// watchdog) ends the run; the instructions left in the block before the emulator stops see no
// board at all.
uint32_t ImageMachine::PortAccess(bool write, uint32_t port, int size, uint32_t value) {
  if (pending_stop_ || fault_.what != Fault::What::None) return 0;
  // From here on the board's watchdog bounds the run; the block count bounds only code that
  // touches nothing.
  blocks_ = 0;
  const unsigned width = size == 1 || size == 2 || size == 4 ? static_cast<unsigned>(size) : 1u;
  const Addr pc = ReadPc();
  if (locator_ && !write) NoteRead(static_cast<uint16_t>(port), pc);
  try {
    return board_->Io(write, static_cast<uint16_t>(port), width, value, ModuleOrTop(pc));
  } catch (MachineStop& stop) {
    if (locator_) {
      CodeContext at = ContextAt(ReadPc());
      // A hang on a port that was polled is placed at the code that read it last.
      if (auto read = stop.port ? port_reads_.find(*stop.port) : port_reads_.end(); read != port_reads_.end()) {
        at.pc = read->second.pc;
        const PortRead& r = read->second;
        at.stack.clear();
        for (unsigned i = 0; i < r.words; ++i) {
          uint64_t word = 0;
          std::memcpy(&word, r.bytes.data() + size_t{i} * at.pointerSize, at.pointerSize);
          at.stack.push_back(word);
        }
      }
      stop.Place(locator_(at, stack_->Top()));
    }
    pending_stop_ = std::move(stop);
    uc_emu_stop(uc_);
  } catch (const std::exception& e) {
    Fault f;
    f.what = Fault::What::Internal;
    f.message = std::string("port access failed: ") + e.what();
    StopWith(f);
  } catch (...) {
    Fault f;
    f.what = Fault::What::Internal;
    f.message = "port access failed";
    StopWith(f);
  }
  return 0;
}

}  // namespace corvanix
