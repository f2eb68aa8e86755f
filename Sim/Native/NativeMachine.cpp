#include "Native/NativeMachine.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "Core/Signals.h"

namespace corvanix {

namespace {

#if defined(__x86_64__)
#define HOST_EFIAPI __attribute__((ms_abi))
#else
#define HOST_EFIAPI
#endif

using Slot = uintptr_t;
using ModuleFunction = Slot(HOST_EFIAPI*)(Slot, Slot, Slot, Slot, Slot, Slot, Slot, Slot, Slot, Slot);
// Calls with more arguments than a host function takes: a variadic list such as the types of
// MFG_MODE_PPI.QueryFlags. The caller pops the arguments in both conventions, so passing more
// slots than the callee reads is harmless.
using WideModuleFunction = Slot(HOST_EFIAPI*)(Slot, Slot, Slot, Slot, Slot, Slot, Slot, Slot, Slot, Slot,
                                              Slot, Slot, Slot, Slot, Slot, Slot, Slot, Slot, Slot, Slot,
                                              Slot, Slot, Slot, Slot, Slot, Slot, Slot, Slot, Slot, Slot,
                                              Slot, Slot, Slot, Slot, Slot, Slot, Slot, Slot, Slot, Slot);
static_assert(Machine::kMaxCallArgs == 40, "WideModuleFunction takes kMaxCallArgs slots");

constexpr size_t kThunks = 512;

// Host functions handed to module code: each slot is a distinct EFIAPI function that forwards
// its argument slots and its return address to the HostFunction stored for it.
struct ThunkSlot {
  HostFunction fn;
  bool used = false;
};
ThunkSlot gSlots[kThunks];

template <size_t I>
Slot HOST_EFIAPI Thunk(Slot a0, Slot a1, Slot a2, Slot a3, Slot a4, Slot a5, Slot a6, Slot a7, Slot a8,
                       Slot a9) {
  HostCall call;
  call.args = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9};
  call.returnAddress = NativeMachine::AddressOf(__builtin_return_address(0));
  return static_cast<Slot>(gSlots[I].fn(call));
}

template <size_t... I>
constexpr std::array<ModuleFunction, sizeof...(I)> MakeThunks(std::index_sequence<I...>) {
  return {&Thunk<I>...};
}
constexpr auto kThunkTable = MakeThunks(std::make_index_sequence<kThunks>{});

}  // namespace

// A fault of module code kills the process (it is host code); it says where before it does.
NativeMachine::NativeMachine(Phase phase) : phase_(phase) { InstallFaultReport(); }

NativeMachine::~NativeMachine() {
  for (size_t i : thunks_) {
    gSlots[i].fn = nullptr;
    gSlots[i].used = false;
  }
}

// Host memory is all mapped; only the first page is refused, so a NULL dereference by a core is
// reported instead of crashing the simulator.
bool NativeMachine::ReadBytes(Addr addr, void* out, size_t size) {
  if (addr < 0x1000) return false;
  std::memcpy(out, reinterpret_cast<const void*>(static_cast<uintptr_t>(addr)), size);
  return true;
}

bool NativeMachine::WriteBytes(Addr addr, const void* in, size_t size) {
  if (addr < 0x1000) return false;
  std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(addr)), in, size);
  return true;
}

bool NativeMachine::ReadModuleMemory(Addr addr, void* out, size_t size) {
  if (addr < 0x1000 || addr + size < addr) return false;
  auto within = [&](Addr first, Addr end) { return addr >= first && addr + size <= end; };
  bool owned = false;
  auto m = modules_.upper_bound(addr);
  if (m != modules_.begin()) {
    --m;
    owned = within(m->first, m->second.end);
  }
  auto b = allocated_.upper_bound(addr);
  if (!owned && b != allocated_.begin()) {
    --b;
    owned = within(b->first, b->first + b->second);
  }
  return owned && ReadBytes(addr, out, size);
}

Addr NativeMachine::Allocate(size_t size, size_t align) {
  if (align == 0) align = 1;
  if (size > (uint64_t{1} << 30) || align > 4096) {
    throw std::runtime_error("module memory request of " + std::to_string(size) + " bytes is absurd");
  }
  auto block = std::make_unique<uint8_t[]>(size + align);
  std::memset(block.get(), 0, size + align);
  uintptr_t p = reinterpret_cast<uintptr_t>(block.get());
  p = (p + align - 1) / align * align;
  blocks_.push_back(std::move(block));
  allocated_[p] = size;
  return p;
}

Addr NativeMachine::MakeHostFunction(const std::string& name, HostFunction fn) {
  for (size_t i = 0; i < kThunks; ++i) {
    if (!gSlots[i].used) {
      gSlots[i].used = true;
      gSlots[i].fn = std::move(fn);
      thunks_.push_back(i);
      return AddressOf(reinterpret_cast<const void*>(kThunkTable[i]));
    }
  }
  throw std::runtime_error("no host function slot left for " + name);
}

uint64_t NativeMachine::CallModule(Addr fn, const std::vector<uint64_t>& args) {
  if (fn < 0x1000) StopFault("fault: call through a NULL function pointer");
  if (args.size() > kMaxCallArgs) {
    StopFault("fault: " + std::to_string(args.size()) + " arguments for one call (at most " +
              std::to_string(kMaxCallArgs) + ")");
  }
  // The name a fault report gives: the module whose code is called, for as long as the call runs
  // (a MachineStop may unwind through it).
  struct Running {
    const char* before;
    ~Running() { SetRunningModule(before); }
  } running{SetRunningModule(NameAt(fn))};
  if (args.size() > HostCall::kSlots) {
    Slot w[kMaxCallArgs] = {};
    for (size_t i = 0; i < args.size(); ++i) w[i] = static_cast<Slot>(args[i]);
    auto f = reinterpret_cast<WideModuleFunction>(static_cast<uintptr_t>(fn));
    return f(w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11], w[12], w[13], w[14],
             w[15], w[16], w[17], w[18], w[19], w[20], w[21], w[22], w[23], w[24], w[25], w[26], w[27], w[28],
             w[29], w[30], w[31], w[32], w[33], w[34], w[35], w[36], w[37], w[38], w[39]);
  }
  Slot a[HostCall::kSlots] = {};
  for (size_t i = 0; i < args.size() && i < HostCall::kSlots; ++i) a[i] = static_cast<Slot>(args[i]);
  auto f = reinterpret_cast<ModuleFunction>(static_cast<uintptr_t>(fn));
  return f(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]);
}

void NativeMachine::AddModuleRange(const std::string& name, Addr first, Addr end) {
  modules_[first] = Range{end, name};
}

const char* NativeMachine::NameAt(Addr addr) const {
  static const char kUnknown[] = "(code in no module)";
  auto it = modules_.upper_bound(addr);
  if (it == modules_.begin()) return kUnknown;
  --it;
  return addr < it->second.end ? it->second.name.c_str() : kUnknown;
}

std::string NativeMachine::ModuleAt(Addr addr) const {
  auto it = modules_.upper_bound(addr);
  if (it == modules_.begin()) return "";
  --it;
  return addr < it->second.end ? it->second.name : "";
}

}  // namespace corvanix
