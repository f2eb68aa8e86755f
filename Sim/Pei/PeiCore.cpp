#include "Pei/PeiCore.h"

#include <nlohmann/json.hpp>

#include "Board/Board.h"
#include "Core/Depex.h"

namespace corvanix {

namespace {

// Descriptor flags.
constexpr uint64_t kPpiFlag = 0x00000010;
constexpr uint64_t kNotifyCallback = 0x00000020;
constexpr uint64_t kNotifyDispatch = 0x00000040;
constexpr uint64_t kNotifyTypes = kNotifyCallback | kNotifyDispatch;
constexpr uint64_t kTerminateList = 0x80000000;
// A list longer than this has lost its terminator.
constexpr size_t kMaxListEntries = 256;

// Slots of the services table after its header, in the order of the PI standard.
enum ServiceSlot : unsigned {
  kInstallPpi,
  kReInstallPpi,
  kLocatePpi,
  kNotifyPpi,
  kGetBootMode,
  kSetBootMode,
  kGetHobList,
  kCreateHob,
  kFfsFindNextVolume,
  kFfsFindNextFile,
  kFfsFindSectionData,
  kInstallPeiMemory,
  kAllocatePages,
  kAllocatePool,
  kCopyMem,
  kSetMem,
  kReportStatusCode,
  kResetSystem,
  kCpuIo,
  kPciCfg,
  kFfsFindFileByName,
  kFfsGetFileInfo,
  kFfsGetVolumeInfo,
  kRegisterForShadow,
  kFindSectionData3,
  kFfsGetFileInfo2,
  kResetSystem2,
  kFreePages,
  kServiceSlots
};
constexpr uint64_t kTableHeaderSize = 24;
constexpr uint64_t kPeiServicesSignature = 0x5652455320494550ull;  // "PEI SERV"
constexpr uint32_t kPeiServicesRevision = (1u << 16) | 70u;

const char* const kServiceNames[kServiceSlots] = {"InstallPpi",
                                                  "ReInstallPpi",
                                                  "LocatePpi",
                                                  "NotifyPpi",
                                                  "GetBootMode",
                                                  "SetBootMode",
                                                  "GetHobList",
                                                  "CreateHob",
                                                  "FfsFindNextVolume",
                                                  "FfsFindNextFile",
                                                  "FfsFindSectionData",
                                                  "InstallPeiMemory",
                                                  "AllocatePages",
                                                  "AllocatePool",
                                                  "CopyMem",
                                                  "SetMem",
                                                  "ReportStatusCode",
                                                  "ResetSystem",
                                                  "CpuIo",
                                                  "PciCfg",
                                                  "FfsFindFileByName",
                                                  "FfsGetFileInfo",
                                                  "FfsGetVolumeInfo",
                                                  "RegisterForShadow",
                                                  "FindSectionData3",
                                                  "FfsGetFileInfo2",
                                                  "ResetSystem2",
                                                  "FreePages"};

// Reads a host call's argument slots in order. On IA32 a UINT64 takes two slots.
class Args {
 public:
  Args(const HostCall& call, unsigned pointerSize) : call_(call), narrow_(pointerSize == 4) {}
  uint64_t Next() { return call_.Arg(i_++); }
  uint64_t Next64() {
    if (!narrow_) return call_.Arg(i_++);
    uint64_t lo = call_.Arg(i_++) & 0xFFFFFFFFu;
    uint64_t hi = call_.Arg(i_++) & 0xFFFFFFFFu;
    return lo | (hi << 32);
  }

 private:
  const HostCall& call_;
  bool narrow_;
  size_t i_ = 0;
};

unsigned WidthBytes(uint64_t width) { return width <= 3 ? 1u << width : 0; }

}  // namespace

PeiCore::PeiCore(Machine& machine, Board& board, ModuleStack& stack, uint32_t bootMode)
    : machine_(machine), board_(board), stack_(stack), boot_mode_(bootMode) {
  BuildCpuIo();
  BuildPciCfg();
  BuildServices();
  BuildStall();
}

Addr PeiCore::Host(const std::string& name, HostFunction fn) {
  return machine_.MakeHostFunction(name, std::move(fn));
}

void PeiCore::BuildServices() {
  const unsigned p = machine_.PointerSize();
  const uint64_t size = kTableHeaderSize + uint64_t{kServiceSlots} * p;
  services_ = machine_.Allocate(size, 16);
  machine_.Write64(services_, kPeiServicesSignature);
  machine_.Write32(services_ + 8, kPeiServicesRevision);
  machine_.Write32(services_ + 12, static_cast<uint32_t>(size));
  auto slot = [&](unsigned s) { return services_ + kTableHeaderSize + uint64_t{s} * p; };

  for (unsigned s = 0; s < kServiceSlots; ++s) {
    if (s == kCpuIo || s == kPciCfg) continue;
    std::string name = kServiceNames[s];
    // Services the package does not need answer EFI_UNSUPPORTED, so a module that tries one sees
    // a clear failure instead of a crash.
    machine_.WriteNative(slot(s), Host("PeiServices." + name, [this](const HostCall&) {
                           return machine_.Error(status::kUnsupported);
                         }));
  }
  machine_.WriteNative(slot(kCpuIo), cpu_io_);
  machine_.WriteNative(slot(kPciCfg), pci_cfg_);

  machine_.WriteNative(slot(kInstallPpi), Host("PeiServices.InstallPpi", [this](const HostCall& c) {
                         Args a(c, machine_.PointerSize());
                         a.Next();  // PeiServices
                         Addr list = a.Next();
                         if (auto injected = failures_.Take("InstallPpi")) {
                           TraceFailedList("install", list, *injected, Caller(c));
                           return *injected;
                         }
                         return InstallPpi(list, Caller(c));
                       }));
  machine_.WriteNative(slot(kLocatePpi), Host("PeiServices.LocatePpi", [this](const HostCall& c) {
                         Args a(c, machine_.PointerSize());
                         a.Next();
                         Addr guid = a.Next();
                         uint64_t instance = a.Next();
                         Addr descOut = a.Next();
                         Addr ppiOut = a.Next();
                         if (auto injected = failures_.Take("LocatePpi")) {
                           if (guid != 0) TracePpi("locate", ReadGuid(machine_, guid), *injected, Caller(c));
                           return *injected;
                         }
                         if (guid == 0 || ppiOut == 0) return machine_.Error(status::kInvalidParameter);
                         Addr desc = 0, ppi = 0;
                         uint64_t st = LocatePpi(ReadGuid(machine_, guid), instance, &desc, &ppi, Caller(c));
                         if (!machine_.IsError(st)) {
                           if (descOut != 0) machine_.WriteNative(descOut, desc);
                           machine_.WriteNative(ppiOut, ppi);
                         }
                         return st;
                       }));
  machine_.WriteNative(slot(kNotifyPpi), Host("PeiServices.NotifyPpi", [this](const HostCall& c) {
                         Args a(c, machine_.PointerSize());
                         a.Next();
                         Addr list = a.Next();
                         if (auto injected = failures_.Take("NotifyPpi")) {
                           TraceFailedList("notify", list, *injected, Caller(c));
                           return *injected;
                         }
                         return NotifyPpi(list, Caller(c));
                       }));
  machine_.WriteNative(slot(kGetBootMode), Host("PeiServices.GetBootMode", [this](const HostCall& c) {
                         Args a(c, machine_.PointerSize());
                         a.Next();
                         Addr out = a.Next();
                         if (auto injected = failures_.Take("GetBootMode")) return *injected;
                         if (out == 0) return machine_.Error(status::kInvalidParameter);
                         machine_.Write32(out, boot_mode_);
                         return status::kSuccess;
                       }));
  machine_.WriteNative(slot(kSetBootMode), Host("PeiServices.SetBootMode", [this](const HostCall& c) {
                         Args a(c, machine_.PointerSize());
                         a.Next();
                         if (auto injected = failures_.Take("SetBootMode")) return *injected;
                         boot_mode_ = static_cast<uint32_t>(a.Next());
                         return status::kSuccess;
                       }));
  machine_.WriteNative(slot(kAllocatePool), Host("PeiServices.AllocatePool", [this](const HostCall& c) {
                         Args a(c, machine_.PointerSize());
                         a.Next();
                         uint64_t size = a.Next();
                         Addr out = a.Next();
                         if (auto injected = failures_.Take("AllocatePool")) return *injected;
                         if (out == 0) return machine_.Error(status::kInvalidParameter);
                         machine_.WriteNative(out, machine_.Allocate(size, 8));
                         return status::kSuccess;
                       }));
  machine_.WriteNative(slot(kCopyMem), Host("PeiServices.CopyMem", [this](const HostCall& c) {
                         Args a(c, machine_.PointerSize());
                         Addr dst = a.Next(), src = a.Next();
                         uint64_t len = a.Next();
                         auto bytes = machine_.ReadVector(src, len);
                         if (len != 0) machine_.Write(dst, bytes.data(), len);
                         return 0;
                       }));
  machine_.WriteNative(slot(kSetMem), Host("PeiServices.SetMem", [this](const HostCall& c) {
                         Args a(c, machine_.PointerSize());
                         Addr dst = a.Next();
                         uint64_t len = a.Next();
                         std::vector<uint8_t> bytes(len, static_cast<uint8_t>(a.Next()));
                         if (len != 0) machine_.Write(dst, bytes.data(), len);
                         return 0;
                       }));
  machine_.WriteNative(slot(kReportStatusCode), Host("PeiServices.ReportStatusCode", [this](const HostCall&) {
                         return failures_.Take("ReportStatusCode").value_or(status::kSuccess);
                       }));

  services_ptr_ = machine_.Allocate(p, p);
  machine_.WriteNative(services_ptr_, services_);
}

// EFI_PEI_CPU_IO_PPI: Mem {Read, Write}, Io {Read, Write}, IoRead8..64, IoWrite8..64,
// MemRead8..64, MemWrite8..64.
void PeiCore::BuildCpuIo() {
  const unsigned p = machine_.PointerSize();
  cpu_io_ = machine_.Allocate(20 * p, 16);
  auto put = [&](unsigned index, const std::string& name, HostFunction fn) {
    machine_.WriteNative(cpu_io_ + uint64_t{index} * p, Host("CpuIo." + name, std::move(fn)));
  };
  // Io.Read / Io.Write / Mem.Read / Mem.Write (PeiServices, This, Width, Address, Count, Buffer).
  auto block = [this](bool io, bool write) {
    return [this, io, write](const HostCall& c) -> uint64_t {
      Args a(c, machine_.PointerSize());
      a.Next();
      a.Next();
      uint64_t width = a.Next();
      uint64_t address = a.Next64();
      uint64_t count = a.Next();
      Addr buffer = a.Next();
      unsigned bytes = WidthBytes(width);
      if (bytes == 0 || buffer == 0) return machine_.Error(status::kInvalidParameter);
      std::string who = Caller(c);
      for (uint64_t i = 0; i < count; ++i) {
        Addr at = buffer + i * bytes;
        uint64_t target = address + i * bytes;
        uint64_t value = 0;
        if (write) machine_.Read(at, &value, bytes);
        if (io) {
          if (bytes == 8) return machine_.Error(status::kInvalidParameter);
          value = board_.Io(write, static_cast<uint16_t>(target), bytes, static_cast<uint32_t>(value), who);
        } else {
          value = board_.Mmio(write, target, bytes, value, who);
        }
        if (!write) machine_.Write(at, &value, bytes);
      }
      return status::kSuccess;
    };
  };
  put(0, "Mem.Read", block(false, false));
  put(1, "Mem.Write", block(false, true));
  put(2, "Io.Read", block(true, false));
  put(3, "Io.Write", block(true, true));
  for (unsigned w = 0; w < 4; ++w) {
    unsigned bytes = 1u << w;
    std::string bits = std::to_string(8 * bytes);
    put(4 + w, "IoRead" + bits, [this, bytes](const HostCall& c) -> uint64_t {
      Args a(c, machine_.PointerSize());
      a.Next();
      a.Next();
      uint64_t port = a.Next64();
      if (bytes == 8) return 0;
      return board_.Io(false, static_cast<uint16_t>(port), bytes, 0, Caller(c));
    });
    put(8 + w, "IoWrite" + bits, [this, bytes](const HostCall& c) -> uint64_t {
      Args a(c, machine_.PointerSize());
      a.Next();
      a.Next();
      uint64_t port = a.Next64();
      uint64_t value = bytes == 8 ? a.Next64() : a.Next();
      if (bytes != 8)
        board_.Io(true, static_cast<uint16_t>(port), bytes, static_cast<uint32_t>(value), Caller(c));
      return 0;
    });
    put(12 + w, "MemRead" + bits, [this, bytes](const HostCall& c) -> uint64_t {
      Args a(c, machine_.PointerSize());
      a.Next();
      a.Next();
      uint64_t address = a.Next64();
      return board_.Mmio(false, address, bytes, 0, Caller(c));
    });
    put(16 + w, "MemWrite" + bits, [this, bytes](const HostCall& c) -> uint64_t {
      Args a(c, machine_.PointerSize());
      a.Next();
      a.Next();
      uint64_t address = a.Next64();
      uint64_t value = bytes == 8 ? a.Next64() : a.Next();
      board_.Mmio(true, address, bytes, value, Caller(c));
      return 0;
    });
  }
}

// EFI_PEI_PCI_CFG2_PPI: Read, Write, Modify (PeiServices, This, Width, Address, ...), Segment.
// Address: bus 31:24, device 23:16, function 15:8, register 7:0, extended register 63:32.
void PeiCore::BuildPciCfg() {
  const unsigned p = machine_.PointerSize();
  pci_cfg_ = machine_.Allocate(4 * p, 16);
  auto decode = [](uint64_t address, uint8_t* bus, uint8_t* dev, uint8_t* fn, uint16_t* reg) {
    *bus = static_cast<uint8_t>(address >> 24);
    *dev = static_cast<uint8_t>(address >> 16);
    *fn = static_cast<uint8_t>(address >> 8);
    uint32_t ext = static_cast<uint32_t>(address >> 32);
    *reg = static_cast<uint16_t>(ext != 0 ? ext : (address & 0xFF));
  };
  auto access = [this, decode](bool write) {
    return [this, decode, write](const HostCall& c) -> uint64_t {
      Args a(c, machine_.PointerSize());
      a.Next();
      a.Next();
      uint64_t width = a.Next();
      uint64_t address = a.Next64();
      Addr buffer = a.Next();
      unsigned bytes = WidthBytes(width);
      if (bytes == 0 || bytes == 8 || buffer == 0) return machine_.Error(status::kInvalidParameter);
      // A failing read (`pei.fail.PciCfgRead`) makes no access and leaves the buffer alone.
      if (!write)
        if (auto injected = failures_.Take("PciCfgRead")) return *injected;
      uint8_t bus, dev, fn;
      uint16_t reg;
      decode(address, &bus, &dev, &fn, &reg);
      uint32_t value = 0;
      if (write) machine_.Read(buffer, &value, bytes);
      value = board_.Pci(write, bus, dev, fn, reg, bytes, value, Caller(c));
      if (!write) machine_.Write(buffer, &value, bytes);
      return status::kSuccess;
    };
  };
  machine_.WriteNative(pci_cfg_, Host("PciCfg.Read", access(false)));
  machine_.WriteNative(pci_cfg_ + p, Host("PciCfg.Write", access(true)));
  machine_.WriteNative(pci_cfg_ + 2 * p, Host("PciCfg.Modify", [this, decode](const HostCall& c) -> uint64_t {
                         Args a(c, machine_.PointerSize());
                         a.Next();
                         a.Next();
                         uint64_t width = a.Next();
                         uint64_t address = a.Next64();
                         Addr setBits = a.Next();
                         Addr clearBits = a.Next();
                         unsigned bytes = WidthBytes(width);
                         if (bytes == 0 || bytes == 8 || setBits == 0 || clearBits == 0) {
                           return machine_.Error(status::kInvalidParameter);
                         }
                         uint8_t bus, dev, fn;
                         uint16_t reg;
                         decode(address, &bus, &dev, &fn, &reg);
                         uint32_t set = 0, clear = 0;
                         machine_.Read(setBits, &set, bytes);
                         machine_.Read(clearBits, &clear, bytes);
                         std::string who = Caller(c);
                         uint32_t v = board_.Pci(false, bus, dev, fn, reg, bytes, 0, who);
                         board_.Pci(true, bus, dev, fn, reg, bytes, (v & ~clear) | set, who);
                         return status::kSuccess;
                       }));
  // Segment (UINT16) stays 0.
}

// EFI_PEI_STALL_PPI: Resolution (UINTN, microseconds), Stall (PeiServices, This, Microseconds).
void PeiCore::BuildStall() {
  const unsigned p = machine_.PointerSize();
  Addr stall = machine_.Allocate(2 * p, 16);
  machine_.WriteNative(stall, 1);
  machine_.WriteNative(stall + p, Host("Stall.Stall", [this](const HostCall& c) -> uint64_t {
                         Args a(c, machine_.PointerSize());
                         a.Next();
                         a.Next();
                         board_.Stall(a.Next(), Caller(c));
                         return status::kSuccess;
                       }));
  InstallHostPpi(KnownGuid("gEfiPeiStallPpiGuid"), stall, "core");
}

void PeiCore::TracePpi(const char* op, const Guid& guid, uint64_t st, const std::string& module) {
  board_.Emit("ppi", module, {{"op", op}, {"guid", guid.ToString()}, {"status", st}});
}

void PeiCore::TraceFailedList(const char* op, Addr list, uint64_t st, const std::string& module) {
  const unsigned p = machine_.PointerSize();
  for (size_t i = 0; list != 0 && i < kMaxListEntries; ++i) {
    Addr d = list + i * 3 * p;
    uint8_t raw[16] = {};
    if (!machine_.ReadBytes(d, raw, 2 * p)) return;
    uint64_t flags = 0;
    Addr guid = 0;
    for (unsigned b = 0; b < p; ++b) {
      flags |= uint64_t{raw[b]} << (8 * b);
      guid |= Addr{raw[p + b]} << (8 * b);
    }
    Guid g;
    if (guid == 0 || !machine_.ReadBytes(guid, g.bytes.data(), 16)) return;
    TracePpi(op, g, st, module);
    if (flags & kTerminateList) return;
  }
}

uint64_t PeiCore::InstallPpi(Addr list, const std::string& caller) {
  const unsigned p = machine_.PointerSize();
  if (list == 0) return machine_.Error(status::kInvalidParameter);
  // Check the whole list first, so that a bad entry installs nothing.
  std::vector<InstalledPpi> batch;
  for (size_t i = 0;; ++i) {
    if (i == kMaxListEntries) return machine_.Error(status::kInvalidParameter);
    Addr d = list + i * 3 * p;
    uint64_t flags = machine_.ReadNative(d);
    Addr guid = machine_.ReadNative(d + p);
    Addr ppi = machine_.ReadNative(d + 2 * p);
    if ((flags & kPpiFlag) == 0 || guid == 0) return machine_.Error(status::kInvalidParameter);
    batch.push_back({ReadGuid(machine_, guid), d, ppi, caller});
    if (flags & kTerminateList) break;
  }
  for (const InstalledPpi& ppi : batch) {
    ppis_.push_back(ppi);
    TracePpi("install", ppi.guid, status::kSuccess, caller);
  }
  for (const InstalledPpi& ppi : batch) RunCallbacks(ppi);
  return status::kSuccess;
}

uint64_t PeiCore::InstallHostPpi(const Guid& guid, Addr interface, const std::string& caller) {
  const unsigned p = machine_.PointerSize();
  Addr d = machine_.Allocate(3 * p + 16, 16);
  Addr g = d + 3 * p;
  machine_.Write(g, guid.bytes.data(), 16);
  machine_.WriteNative(d, kPpiFlag | kTerminateList);
  machine_.WriteNative(d + p, g);
  machine_.WriteNative(d + 2 * p, interface);
  return InstallPpi(d, caller);
}

bool PeiCore::IsInstalled(const Guid& guid) const {
  for (const InstalledPpi& ppi : ppis_) {
    if (ppi.guid == guid) return true;
  }
  return false;
}

uint64_t PeiCore::LocatePpi(const Guid& guid, uint64_t instance, Addr* descriptor, Addr* ppi,
                            const std::string& caller) {
  uint64_t seen = 0;
  for (const InstalledPpi& entry : ppis_) {
    if (entry.guid != guid) continue;
    if (seen++ == instance) {
      if (descriptor != nullptr) *descriptor = entry.descriptor;
      if (ppi != nullptr) *ppi = entry.ppi;
      TracePpi("locate", guid, status::kSuccess, caller);
      return status::kSuccess;
    }
  }
  uint64_t st = machine_.Error(status::kNotFound);
  TracePpi("locate", guid, st, caller);
  return st;
}

uint64_t PeiCore::NotifyPpi(Addr list, const std::string& caller) {
  const unsigned p = machine_.PointerSize();
  if (list == 0) return machine_.Error(status::kInvalidParameter);
  std::vector<Notify> batch;
  for (size_t i = 0;; ++i) {
    if (i == kMaxListEntries) return machine_.Error(status::kInvalidParameter);
    Addr d = list + i * 3 * p;
    uint64_t flags = machine_.ReadNative(d);
    Addr guid = machine_.ReadNative(d + p);
    Addr fn = machine_.ReadNative(d + 2 * p);
    if ((flags & kNotifyTypes) == 0 || guid == 0 || fn == 0) return machine_.Error(status::kInvalidParameter);
    std::string owner = machine_.ModuleAt(fn);
    batch.push_back({ReadGuid(machine_, guid), d, fn, flags, owner.empty() ? caller : owner});
    if (flags & kTerminateList) break;
  }
  for (const Notify& n : batch) {
    notifies_.push_back(n);
    TracePpi("notify", n.guid, status::kSuccess, caller);
  }
  // A notification also covers the PPIs installed before it was registered.
  for (const Notify& n : batch) {
    std::vector<InstalledPpi> present;
    for (const InstalledPpi& ppi : ppis_) {
      if (ppi.guid == n.guid) present.push_back(ppi);
    }
    for (const InstalledPpi& ppi : present) {
      if (n.flags & kNotifyCallback) {
        RunNotify(n, ppi.ppi);
      } else {
        pending_dispatch_.push_back({n, ppi.ppi});
      }
    }
  }
  return status::kSuccess;
}

void PeiCore::RunCallbacks(const InstalledPpi& ppi) {
  std::vector<Notify> matching;
  for (const Notify& n : notifies_) {
    if (n.guid == ppi.guid) matching.push_back(n);
  }
  for (const Notify& n : matching) {
    if (n.flags & kNotifyCallback) {
      RunNotify(n, ppi.ppi);
    } else {
      pending_dispatch_.push_back({n, ppi.ppi});
    }
  }
}

void PeiCore::RunNotify(const Notify& n, Addr ppi) {
  if (stack_.Depth() == 0) board_.StartRun(n.owner);
  ModuleStack::Scope scope(stack_, n.owner, /*run=*/true);
  machine_.CallModule(n.function, {services_ptr_, n.descriptor, ppi});
}

void PeiCore::RunPendingDispatchNotifies() {
  while (!pending_dispatch_.empty()) {
    auto [n, ppi] = pending_dispatch_.front();
    pending_dispatch_.erase(pending_dispatch_.begin());
    RunNotify(n, ppi);
  }
}

DispatchResult PeiCore::Dispatch(const std::vector<PeiModule>& modules, const DispatchHooks& hooks) {
  DispatchResult result;
  for (const PeiModule& m : modules) {
    auto done = dispatched_.find(m.name);
    bool ran = done != dispatched_.end();
    result.modules.push_back({m.name, ran, ran ? done->second : 0, ""});
  }
  auto installed = [this](const Guid& g) { return IsInstalled(g); };
  auto ready = [&](size_t i) {
    if (result.modules[i].ran) return false;
    const PeiModule& m = modules[i];
    if (m.depex.empty()) return true;
    Result<bool> holds = EvaluateDepex(m.depex, installed, DepexPhase::Pei);
    if (!holds.ok()) {
      result.modules[i].unmet = holds.error();
      return false;
    }
    return *holds;
  };
  DispatchPicker picker(hooks.order, modules.size());
  for (;;) {
    std::optional<size_t> next = picker.Next(ready);
    if (!next) {
      if (hooks.whenStuck && hooks.whenStuck()) continue;
      break;
    }
    const size_t i = *next;
    const PeiModule& m = modules[i];
    result.modules[i].ran = true;
    dispatched_[m.name] = 0;
    board_.Emit("module", "core", {{"op", "dispatch"}, {"name", m.name}});
    try {
      board_.StartRun(m.name);
      Addr fileHandle = machine_.AllocateCopy(m.fileGuid.bytes.data(), 16);
      uint64_t st;
      {
        ModuleStack::Scope scope(stack_, m.name, /*run=*/true);
        st = machine_.CallModule(m.entry, {fileHandle, services_ptr_});
        if (machine_.PointerSize() == 4) st &= 0xFFFFFFFFu;
      }
      result.modules[i].status = st;
      dispatched_[m.name] = st;
      board_.Emit("module", "core", {{"op", "return"}, {"name", m.name}, {"status", st}});
      RunPendingDispatchNotifies();
      if (hooks.afterModule) {
        hooks.afterModule(dispatched_.size());
        RunPendingDispatchNotifies();
      }
    } catch (const MachineStop& stop) {
      stack_.Clear();
      result.stop = stop;
      return result;
    }
  }
  for (size_t i = 0; i < modules.size(); ++i) {
    DispatchRecord& r = result.modules[i];
    if (r.ran || !r.unmet.empty()) continue;
    std::string missing;
    for (const Guid& g : PushedGuids(modules[i].depex))
      if (!IsInstalled(g)) missing += (missing.empty() ? "" : ", ") + GuidName(g);
    r.unmet = "dependency never satisfied: " + DescribeDepex(modules[i].depex) +
              (missing.empty() ? "" : " (missing " + missing + ")");
  }
  return result;
}

uint64_t PeiCore::CallPublished(const std::string& module, Addr fn, const std::vector<uint64_t>& args) {
  board_.StartRun(module);
  ModuleStack::Scope scope(stack_, module, /*run=*/true);
  uint64_t st = machine_.CallModule(fn, args);
  return machine_.PointerSize() == 4 ? (st & 0xFFFFFFFFu) : st;
}

}  // namespace corvanix
