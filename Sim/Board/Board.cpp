#include "Board/Board.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <tuple>

#include "Board/Settings.h"
#include "Core/Output.h"
#include "Trace/Trace.h"

namespace corvanix {

namespace {
uint32_t PciKey(uint8_t bus, uint8_t dev, uint8_t fn) {
  return (uint32_t{bus} << 16) | (uint32_t{dev} << 8) | fn;
}
uint64_t Mask(unsigned width) { return width >= 8 ? ~0ull : (1ull << (8 * width)) - 1; }

// The POST-code port: the bus forwards it to the board's POST display, and firmware also writes it
// for a short delay. It keeps the last byte written.
constexpr uint16_t kPostCodePort = 0x80;
}  // namespace

void Board::RegisterKeys(SettingsSchema& s) {
  using S = SettingType;
  auto must = [](Result<void> r) {
    if (!r) {
      std::fprintf(stderr, "Board: %s\n", r.error().c_str());
      std::abort();
    }
  };
  const std::string board = "Board";
  // Ports that no device claims are byte storage of the board.
  SettingPlaceholder port{"0xNNN", 0xFFFF, true};
  must(s.AddPattern("ports.0xNNN", {port}, S::Byte(0, "initial byte behind I/O port 0xNNN"), board));
  // Simulated cost and the watchdog.
  must(s.AddKey("cost.io_ns", S::Count(1000, "simulated time of one port access, ns"), board));
  // At least one access and one microsecond: a zero bound would call every module hung. The time
  // bound is kept in nanoseconds, so it must not pass 2^64 ns.
  must(s.AddKey("watchdog.accesses",
                S::Count(1000000, "accesses a module may make before it counts as hung", std::nullopt, 1),
                board));
  must(s.AddKey("watchdog.time_us",
                S::Count(10000000, "simulated time a module may run before it counts as hung, us",
                         UINT64_MAX / 1000, 1),
                board));
}

Board::Board(const Settings& settings, Trace& trace)
    : settings_(settings),
      trace_(trace),
      io_cost_ns_(settings.Uint("cost.io_ns")),
      watchdog_accesses_(settings.Uint("watchdog.accesses")),
      watchdog_ns_(settings.Uint("watchdog.time_us") * 1000) {
  for (const SettingValue& v : settings.ExplicitUnder("ports")) {
    const uint16_t port = static_cast<uint16_t>(v.indices.at(0));
    port_bytes_[port] = static_cast<uint8_t>(settings.Uint(v.key));
    wired_ports_.insert(port);
  }
  wired_ports_.insert(kPostCodePort);
}

Board::~Board() { PublishActivity(); }

void Board::PublishActivity() {
  if (unpublished_accesses_ == 0) return;
  gBoardActivity.Add(unpublished_accesses_, now_ns_);
  unpublished_accesses_ = 0;
}

TracePhase Board::CurrentTracePhase() const {
  return phase_ == Phase::Pei ? TracePhase::Pei : phase_ == Phase::Dxe ? TracePhase::Dxe : TracePhase::Smm;
}

void Board::AttachIo(uint16_t first, uint16_t last, IoDevice* device) {
  io_.push_back({first, last, device});
}
void Board::AttachMmio(uint64_t first, uint64_t last, MmioDevice* device) {
  mmio_.push_back({first, last, device});
}
void Board::AttachPci(uint8_t bus, uint8_t dev, uint8_t fn, PciDevice* device) {
  pci_[PciKey(bus, dev, fn)] = device;
}
void Board::DetachIo(const IoDevice* device) {
  std::erase_if(io_, [&](const IoRange& r) { return r.device == device; });
}
void Board::DetachMmio(const MmioDevice* device) {
  std::erase_if(mmio_, [&](const MmioRange& r) { return r.device == device; });
}
void Board::DetachPci(const PciDevice* device) {
  std::erase_if(pci_, [&](const auto& entry) { return entry.second == device; });
}
void Board::AddState(StatefulDevice* device) { stateful_.push_back(device); }

std::vector<std::string> Board::PowerOffNotes() const {
  std::vector<std::string> notes;
  for (const StatefulDevice* d : stateful_) {
    std::string note = d->PowerOffNote();
    if (!note.empty()) notes.push_back(std::move(note));
  }
  return notes;
}
void Board::NamePort(uint16_t port, std::string name, bool polled, std::function<std::string()> pending) {
  port_names_[port] = std::move(name);
  if (polled) polled_ports_.insert(port);
  if (pending) port_pending_[port] = std::move(pending);
}

static_assert(std::atomic<uint64_t>::is_always_lock_free && sizeof(ActivityBlock) == 88 &&
                  alignof(ActivityBlock) == 8,
              "the PEI helper and its parent must see the same activity page");

void BoardActivity::SetModule(const std::string& name) {
  WriteModule(block_.load(std::memory_order_relaxed), name);
}

void BoardActivity::WriteModule(ActivityBlock* b, const std::string& name) {
  uint64_t words[8] = {};
  std::memcpy(words, name.data(), std::min(name.size(), sizeof words - 1));
  const uint64_t version = b->moduleVersion.load(std::memory_order_relaxed);
  b->moduleVersion.store(version + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  for (size_t i = 0; i < 8; ++i) b->module[i].store(words[i], std::memory_order_relaxed);
  b->moduleVersion.store(version + 2, std::memory_order_release);
}

std::string BoardActivity::Module() const {
  const ActivityBlock* b = block_.load(std::memory_order_acquire);
  // A writer killed halfway leaves the version odd: after a while the name is given up.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const uint64_t version = b->moduleVersion.load(std::memory_order_acquire);
    if (version & 1) continue;
    char words[sizeof(uint64_t) * 8];
    for (size_t i = 0; i < 8; ++i) {
      const uint64_t word = b->module[i].load(std::memory_order_relaxed);
      std::memcpy(words + i * sizeof word, &word, sizeof word);
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    if (b->moduleVersion.load(std::memory_order_relaxed) != version) continue;
    words[sizeof words - 1] = 0;
    return words;
  }
  return {};
}

int BoardActivity::ShareableDescriptor() {
  if (sharedFd_ >= 0 && sharedPid_ == static_cast<long>(::getpid())) return sharedFd_;
  const int fd = CreateAnonymousFile();
  if (fd < 0) return -1;
  void* page = MAP_FAILED;
  if (::ftruncate(fd, sizeof(ActivityBlock)) == 0)
    page = ::mmap(nullptr, sizeof(ActivityBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (page == MAP_FAILED) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  // The page is never unmapped: the progress thread may still read the block it replaces, and a
  // fork's child would otherwise count into its parent's page.
  ActivityBlock* shared = new (page) ActivityBlock;
  const ActivityBlock* now = block_.load(std::memory_order_relaxed);
  shared->accesses.store(now->accesses.load(std::memory_order_relaxed), std::memory_order_relaxed);
  shared->nowNs.store(now->nowNs.load(std::memory_order_relaxed), std::memory_order_relaxed);
  shared->moduleVersion.store(0, std::memory_order_relaxed);
  for (auto& word : shared->module) word.store(0, std::memory_order_relaxed);
  WriteModule(shared, Module());
  block_.store(shared, std::memory_order_release);
  sharedFd_ = fd;
  sharedPid_ = static_cast<long>(::getpid());
  return fd;
}

bool BoardActivity::UseShared(int fd) {
  void* page = ::mmap(nullptr, sizeof(ActivityBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (page == MAP_FAILED) return false;
  block_.store(std::launder(static_cast<ActivityBlock*>(page)), std::memory_order_release);
  return true;
}

constinit BoardActivity gBoardActivity;

void Board::StartRun(const std::string& module) {
  PublishActivity();
  run_accesses_ = 0;
  run_start_ns_ = now_ns_;
  run_module_ = module;
  streaks_.clear();
  gBoardActivity.SetModule(module);
}

void Board::Count(const std::string& module) {
  ++run_accesses_;
  if (++unpublished_accesses_ == 64) PublishActivity();
  // When both bounds pass at the same access, the simulated time is named.
  if (run_accesses_ > watchdog_accesses_ || now_ns_ - run_start_ns_ > watchdog_ns_)
    Hang(module, now_ns_ - run_start_ns_ <= watchdog_ns_);
}

void Board::NoteRead(uint16_t port, uint32_t value) {
  ReadStreak& s = streaks_[port];
  if (s.count != 0 && s.value == value) {
    ++s.count;
  } else {
    s.value = value;
    s.count = 1;
  }
}

namespace {

// "1 s", "250 ms", "1500 us": the largest unit the time is a whole number of.
std::string SimulatedTime(uint64_t ns) {
  if (ns != 0 && ns % 1'000'000'000 == 0) return std::to_string(ns / 1'000'000'000) + " s";
  if (ns != 0 && ns % 1'000'000 == 0) return std::to_string(ns / 1'000'000) + " ms";
  if (ns % 1000 == 0) return std::to_string(ns / 1000) + " us";
  return std::to_string(ns) + " ns";
}

}  // namespace

void Board::Hang(const std::string& module, bool byAccesses) {
  // The port that kept reading the same value the longest is what the module was waiting for. A
  // polling loop often reads the delay port in step with the port it polls, so a tie goes to a
  // status port that loops wait on (the EC status), then to a named port, and the delay port is the answer
  // only when nothing else was read over and over.
  constexpr uint16_t kDelayPort = 0x80;
  auto rank = [&](const std::pair<const uint16_t, ReadStreak>& e) {
    return std::make_tuple(e.first != kDelayPort, e.second.count, polled_ports_.count(e.first) != 0,
                           port_names_.count(e.first) != 0);
  };
  const std::pair<const uint16_t, ReadStreak>* worst = nullptr;
  for (const auto& entry : streaks_) {
    if (entry.second.count <= 1) continue;
    if (worst == nullptr || rank(entry) > rank(*worst)) worst = &entry;
  }
  // Name the module that was started (the one dispatched, or whose function was called): the
  // access itself may come from code of a PPI it called.
  std::string who = !run_module_.empty() ? run_module_ : module;
  std::string reason;
  if (worst != nullptr && worst->second.count > 1) {
    auto name = port_names_.find(worst->first);
    std::string what = name != port_names_.end() ? name->second + " at " + Hex(worst->first, 4)
                                                 : "port " + Hex(worst->first, 4);
    auto pending = port_pending_.find(worst->first);
    const std::string owed = pending != port_pending_.end() ? pending->second() : "";
    reason = "hang: " + what + " stayed " + Hex(worst->second.value, 2) + " for " +
             std::to_string(worst->second.count) + " polls" + (owed.empty() ? "" : " (" + owed + ")") +
             " in " + who;
  } else {
    reason = "hang: " + who + " made " + std::to_string(run_accesses_) + " accesses in " +
             std::to_string((now_ns_ - run_start_ns_) / 1000) + " us without finishing";
  }
  // An engine that knows the code names it after the module; then which bound ended the run.
  const size_t placeAt = reason.size();
  reason += "; watchdog: " + (byAccesses ? std::to_string(watchdog_accesses_) + " accesses"
                                         : SimulatedTime(watchdog_ns_) + " simulated");
  MachineStop stop{MachineStop::Kind::Hang, reason, placeAt};
  if (worst != nullptr && worst->second.count > 1) stop.port = worst->first;
  throw stop;
}

IoDevice* Board::IoDeviceAt(uint16_t port) const {
  for (auto it = io_.rbegin(); it != io_.rend(); ++it)
    if (port >= it->first && port <= it->last) return it->device;
  return nullptr;
}

// A wide access is cut where the device that decodes the ports changes: each device sees the
// bytes it decodes as one access, lowest port first, and unclaimed bytes are the board's storage.
uint32_t Board::IoPass(bool write, uint16_t port, unsigned width, uint32_t value) {
  uint32_t result = 0;
  bool stray = false;
  for (unsigned i = 0; i < width;) {
    const uint16_t at = static_cast<uint16_t>(port + i);
    IoDevice* device = IoDeviceAt(at);
    unsigned n = 1;
    while (i + n < width && IoDeviceAt(static_cast<uint16_t>(at + n)) == device && device != nullptr) ++n;
    const uint32_t part = (value >> (8 * i)) & static_cast<uint32_t>(Mask(n));
    if (device != nullptr) {
      if (write) {
        device->IoWrite(at, n, part);
      } else {
        result |= (device->IoRead(at, n) & static_cast<uint32_t>(Mask(n))) << (8 * i);
      }
    } else if (write) {
      port_bytes_[at] = static_cast<uint8_t>(part);
    } else {
      auto it = port_bytes_.find(at);
      result |= uint32_t{it == port_bytes_.end() ? uint8_t{0} : it->second} << (8 * i);
    }
    // A port that no device decodes and the board wires to nothing (no `ports.0xNNN` input).
    if (device == nullptr && !wired_ports_.contains(at)) stray = true;
    i += n;
  }
  if (stray)
    GuestError(write ? "write of a port no device decodes" : "read of a port no device decodes", true, port,
               width, write ? value : result);
  return result;
}

void Board::GuestError(std::string_view what, bool ioPort, uint64_t where, unsigned width, uint64_t value) {
  trace_.Record(CurrentTracePhase(), access_module_, now_ns_, "guest_error",
                {{"what", what}, {ioPort ? "port" : "addr", where}, {"width", width}, {"value", value}});
}

uint32_t Board::Io(bool write, uint16_t port, unsigned width, uint32_t value, const std::string& module) {
  now_ns_ += io_cost_ns_;
  access_module_ = module;
  value &= static_cast<uint32_t>(Mask(width));
  auto emit = [&](uint32_t v) {
    if (!trace_.Wants(Trace::kIo)) return trace_.Pass(CurrentTracePhase(), now_ns_);
    trace_.Record(CurrentTracePhase(), module, now_ns_, Trace::kIo,
                  {{"dir", write ? "out" : "in"}, {"port", port}, {"width", width}, {"value", v}});
  };
  if (write) {
    emit(value);
    IoPass(true, port, width, value);
    Count(module);
    return 0;
  }
  const uint32_t result = IoPass(false, port, width, 0);
  emit(result);
  NoteRead(port, result);
  Count(module);
  return result;
}

uint64_t Board::Mmio(bool write, uint64_t addr, unsigned width, uint64_t value, const std::string& module) {
  now_ns_ += io_cost_ns_;
  access_module_ = module;
  value &= Mask(width);
  MmioDevice* device = nullptr;
  for (auto it = mmio_.rbegin(); it != mmio_.rend(); ++it) {
    if (addr >= it->first && addr <= it->last) {
      device = it->device;
      break;
    }
  }
  auto emit = [&](uint64_t v) {
    trace_.Record(CurrentTracePhase(), module, now_ns_, Trace::kMmio,
                  {{"dir", write ? "write" : "read"}, {"addr", addr}, {"width", width}, {"value", v}});
  };
  if (write) {
    emit(value);
    if (device != nullptr) device->MmioWrite(addr, width, value);
    if (device == nullptr) GuestError("write of memory no device decodes", false, addr, width, value);
    Count(module);
    return 0;
  }
  // Nothing decodes the address: the bus floats high.
  uint64_t result = device != nullptr ? device->MmioRead(addr, width) & Mask(width) : Mask(width);
  emit(result);
  if (device == nullptr) GuestError("read of memory no device decodes", false, addr, width, result);
  Count(module);
  return result;
}

uint32_t Board::Pci(bool write, uint8_t bus, uint8_t dev, uint8_t fn, uint16_t reg, unsigned width,
                    uint32_t value, const std::string& module) {
  now_ns_ += io_cost_ns_;
  access_module_ = module;
  value &= static_cast<uint32_t>(Mask(width));
  auto it = pci_.find(PciKey(bus, dev, fn));
  PciDevice* device = it == pci_.end() ? nullptr : it->second;
  auto emit = [&](uint32_t v) {
    trace_.Record(CurrentTracePhase(), module, now_ns_, Trace::kPci,
                  {{"dir", write ? "write" : "read"},
                   {"bus", bus},
                   {"dev", dev},
                   {"fn", fn},
                   {"reg", reg},
                   {"width", width},
                   {"value", v}});
  };
  if (write) {
    emit(value);
    if (device != nullptr) device->ConfigWrite(reg, width, value);
    // A read of an absent function is how firmware finds that it is absent; a write is a mistake.
    if (device == nullptr)
      GuestError("write to an absent PCI function", false,
                 (uint64_t{bus} << 24) | (uint64_t{dev} << 16) | (uint64_t{fn} << 8) | (reg & 0xFF), width,
                 value);
    Count(module);
    return 0;
  }
  // An absent function reads as all ones, as on a real bus.
  uint32_t result = device != nullptr ? device->ConfigRead(reg, width) & static_cast<uint32_t>(Mask(width))
                                      : static_cast<uint32_t>(Mask(width));
  emit(result);
  Count(module);
  return result;
}

void Board::Emit(std::string_view kind, const std::string& module, std::initializer_list<TraceField> fields) {
  trace_.Record(CurrentTracePhase(), module, now_ns_, kind, fields);
}

void Board::Emit(std::string_view kind, const std::string& module, const nlohmann::ordered_json& fields) {
  trace_.Record(CurrentTracePhase(), module, now_ns_, kind, fields);
}

void Board::Stall(uint64_t microseconds, const std::string& module) {
  trace_.Record(CurrentTracePhase(), module, now_ns_, Trace::kStall, {{"us", microseconds}});
  now_ns_ += microseconds * 1000;
  Count(module);
}

void Board::PowerOff(const std::string& state, const std::string& module) {
  Emit("power", module, {{"state", state}});
  powered_off_ = true;
  // As for a hang, name the module that was started: the access may come from a PPI it called.
  std::string who = !run_module_.empty() ? run_module_ : module;
  throw MachineStop{MachineStop::Kind::PoweredOff, "powered off (" + state + ") in " + who};
}

nlohmann::json Board::SaveState() const {
  nlohmann::json state;
  state["t_ns"] = now_ns_;
  state["powered_off"] = powered_off_;
  nlohmann::json ports = nlohmann::json::object();
  for (const auto& [port, value] : port_bytes_) ports[std::to_string(port)] = value;
  state["ports"] = ports;
  for (const StatefulDevice* d : stateful_) state["devices"][d->StateName()] = d->SaveState();
  return state;
}

void Board::LoadState(const nlohmann::json& state) {
  now_ns_ = state.value("t_ns", uint64_t{0});
  powered_off_ = state.value("powered_off", false);
  if (state.contains("ports")) {
    for (const auto& [port, value] : state["ports"].items()) {
      port_bytes_[static_cast<uint16_t>(std::stoul(port))] = value.get<uint8_t>();
    }
  }
  if (state.contains("devices")) {
    for (StatefulDevice* d : stateful_) {
      if (state["devices"].contains(d->StateName())) d->LoadState(state["devices"][d->StateName()]);
    }
  }
}

}  // namespace corvanix
