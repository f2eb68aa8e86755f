// The board's buses and clock: every port, MMIO and PCI configuration access that module code
// makes goes through here, is traced, costs simulated time and counts against the watchdog.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/Machine.h"
#include "Trace/Trace.h"

namespace corvanix {

class Settings;
class SettingsSchema;

class IoDevice {
 public:
  virtual ~IoDevice() = default;
  virtual uint32_t IoRead(uint16_t port, unsigned width) = 0;
  virtual void IoWrite(uint16_t port, unsigned width, uint32_t value) = 0;
};

class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  virtual uint64_t MmioRead(uint64_t addr, unsigned width) = 0;
  virtual void MmioWrite(uint64_t addr, unsigned width, uint64_t value) = 0;
};

class PciDevice {
 public:
  virtual ~PciDevice() = default;
  virtual uint32_t ConfigRead(uint16_t reg, unsigned width) = 0;
  virtual void ConfigWrite(uint16_t reg, unsigned width, uint32_t value) = 0;
};

// A device that keeps board state which must survive from the PEI process to the DXE process of
// the native engine.
class StatefulDevice {
 public:
  virtual ~StatefulDevice() = default;
  virtual std::string StateName() const = 0;
  virtual nlohmann::json SaveState() const = 0;
  virtual void LoadState(const nlohmann::json& state) = 0;
  // A line for the end of the boot log when the board powered off in PEI: how the device was
  // left (a wake-up armed or not). Empty for most devices.
  virtual std::string PowerOffNote() const { return {}; }
};

// What the boards of this process are doing, for a progress line that another thread shows while
// a long run goes on: the boards add their accesses (64 at a time) with the time of the last, and
// every run names its module. Written without stopping the run (relaxed atomics), read at
// leisure. Every field is 8 bytes wide, so the 32-bit PEI helper and its 64-bit parent lay it out
// the same in the page they share.
struct ActivityBlock {
  std::atomic<uint64_t> accesses;  // all accesses of all boards so far
  std::atomic<uint64_t> nowNs;     // the simulated time of the last access
  // The module whose run the watchdog bounds now: its name, NUL-padded (63 characters at most),
  // under a version that is odd while the name is being written.
  std::atomic<uint64_t> moduleVersion;
  std::atomic<uint64_t> module[8];
};

class BoardActivity {
 public:
  constexpr BoardActivity() : block_(&local_) {}
  // `accesses` more made, the last at `nowNs`. Only the thread that runs the boards calls it.
  void Add(uint64_t accesses, uint64_t nowNs) {
    ActivityBlock* b = block_.load(std::memory_order_relaxed);
    b->accesses.store(b->accesses.load(std::memory_order_relaxed) + accesses, std::memory_order_relaxed);
    b->nowNs.store(nowNs, std::memory_order_relaxed);
  }
  void SetModule(const std::string& name);
  uint64_t Accesses() const {
    return block_.load(std::memory_order_acquire)->accesses.load(std::memory_order_relaxed);
  }
  uint64_t NowNs() const {
    return block_.load(std::memory_order_acquire)->nowNs.load(std::memory_order_relaxed);
  }
  std::string Module() const;

  // For a helper process that runs boards of its own: from now on the counts live in a page it
  // can share (a file without a name, kept for the life of this process). Returns the file's
  // descriptor (close-on-exec: the caller hands the helper a duplicate); -1 with errno.
  int ShareableDescriptor();
  // In the helper: counts on in the page behind `fd` that the parent shares; false with errno.
  bool UseShared(int fd);

 private:
  static void WriteModule(ActivityBlock* block, const std::string& name);

  ActivityBlock local_{};
  std::atomic<ActivityBlock*> block_;
  int sharedFd_ = -1;
  long sharedPid_ = 0;  // the process that made the shared page (a fork makes its own)
};
extern BoardActivity gBoardActivity;

class Board {
 public:
  // The keys the board itself reads: the bytes behind unclaimed ports, the cost of an access and
  // the watchdog's bounds. Its devices register theirs (Device.h).
  static void RegisterKeys(SettingsSchema& schema);

  Board(const Settings& settings, Trace& trace);
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  const Settings& settings() const { return settings_; }
  Trace& trace() { return trace_; }

  // Devices. A later attachment over the same range wins; ports nobody claims are plain byte
  // storage with the initial values of the `ports.*` settings. A port access wider than one byte
  // reaches each device whose ports it covers. An access that nothing decodes is a guest error:
  // a port no device claims and no `ports.*` setting wires (the POST-code port 0x80 is the
  // board's own), memory no device maps (it reads all ones), a write to an absent PCI function
  // (a read of one reads all ones, as firmware probing for it expects).
  void AttachIo(uint16_t first, uint16_t last, IoDevice* device);
  void AttachMmio(uint64_t first, uint64_t last, MmioDevice* device);
  void AttachPci(uint8_t bus, uint8_t dev, uint8_t fn, PciDevice* device);
  // Every range (or function) `device` was attached at stops decoding for it: a device that
  // moves detaches its old place. What the range showed before the device came shows again.
  void DetachIo(const IoDevice* device);
  void DetachMmio(const MmioDevice* device);
  void DetachPci(const PciDevice* device);
  void AddState(StatefulDevice* device);
  // The device of type T on this board, or nullptr (the first, if several).
  template <class T>
  T* Find() const {
    for (StatefulDevice* d : stateful_)
      if (T* t = dynamic_cast<T*>(d)) return t;
    return nullptr;
  }
  // The devices' notes on how the board was left when it powered off (Device::PowerOffNote).
  std::vector<std::string> PowerOffNotes() const;
  // Keeps a device alive as long as the board.
  template <class T, class... A>
  T* Own(A&&... args) {
    auto p = std::make_unique<T>(std::forward<A>(args)...);
    T* raw = p.get();
    owned_.push_back(std::shared_ptr<void>(p.release(), [](void* q) { delete static_cast<T*>(q); }));
    return raw;
  }
  // An access no device implements, or a reserved bit written, by the module making the access
  // now: a `guest_error` event with `what`, the place (`port` on the I/O bus, else `addr`; a
  // PCI configuration register as bus 31:24, device 23:16, function 15:8, register 7:0), the
  // width in bytes and the value written or read.
  void GuestError(std::string_view what, bool ioPort, uint64_t where, unsigned width, uint64_t value);

  // A readable name for a port in diagnoses ("EC status"). A `polled` port is a status that loops
  // wait on: when a hung module read it as often as another port, the diagnosis names it, with
  // what `pending` says the device still owes (empty: nothing).
  void NamePort(uint16_t port, std::string name, bool polled = false,
                std::function<std::string()> pending = nullptr);

  // Accesses by module code, credited to `module`.
  uint32_t Io(bool write, uint16_t port, unsigned width, uint32_t value, const std::string& module);
  uint64_t Mmio(bool write, uint64_t addr, unsigned width, uint64_t value, const std::string& module);
  uint32_t Pci(bool write, uint8_t bus, uint8_t dev, uint8_t fn, uint16_t reg, unsigned width, uint32_t value,
               const std::string& module);
  void Stall(uint64_t microseconds, const std::string& module);

  // Events of devices and outside components, credited to `module`, at the board's phase and
  // time; the fields in output order:
  //   board.Emit("ec", module, {{"dir", "write"}, {"reg", reg}, {"value", value}});
  void Emit(std::string_view kind, const std::string& module, std::initializer_list<TraceField> fields);
  // The same with the fields as a JSON object (slower).
  void Emit(std::string_view kind, const std::string& module, const nlohmann::ordered_json& fields);
  // Whether anything takes events of `kind`: lets a frequent event skip its preparation.
  bool Traces(Trace::KnownKind kind) const { return trace_.Wants(kind); }

  // The module making the access that a device is handling now.
  const std::string& accessModule() const { return access_module_; }

  uint64_t NowNs() const { return now_ns_; }
  void SetNowNs(uint64_t ns) { now_ns_ = ns; }
  void SetPhase(Phase phase) { phase_ = phase; }
  Phase phase() const { return phase_; }

  // The watchdog bounds each run of module code that a core or a caller starts.
  void StartRun(const std::string& module);
  // The board powers off: stops the running module for good.
  [[noreturn]] void PowerOff(const std::string& state, const std::string& module);
  bool poweredOff() const { return powered_off_; }

  // Board state that outlives one process of the native engine.
  nlohmann::json SaveState() const;
  void LoadState(const nlohmann::json& state);

 private:
  TracePhase CurrentTracePhase() const;
  IoDevice* IoDeviceAt(uint16_t port) const;
  uint32_t IoPass(bool write, uint16_t port, unsigned width, uint32_t value);
  void Count(const std::string& module);
  void NoteRead(uint16_t port, uint32_t value);
  [[noreturn]] void Hang(const std::string& module, bool byAccesses);

  const Settings& settings_;
  Trace& trace_;
  Phase phase_ = Phase::Pei;
  uint64_t now_ns_ = 0;
  uint64_t io_cost_ns_;
  uint64_t watchdog_accesses_;
  uint64_t watchdog_ns_;

  struct IoRange {
    uint16_t first, last;
    IoDevice* device;
  };
  struct MmioRange {
    uint64_t first, last;
    MmioDevice* device;
  };
  std::vector<IoRange> io_;
  std::vector<MmioRange> mmio_;
  std::map<uint32_t, PciDevice*> pci_;
  std::vector<StatefulDevice*> stateful_;
  std::vector<std::shared_ptr<void>> owned_;
  std::map<uint16_t, std::string> port_names_;
  std::map<uint16_t, std::function<std::string()>> port_pending_;
  std::set<uint16_t> polled_ports_;
  std::map<uint16_t, uint8_t> port_bytes_;
  std::set<uint16_t> wired_ports_;  // unclaimed ports the board gives a meaning (settings, POST code)

  // Watchdog state of the current run.
  uint64_t run_accesses_ = 0;
  // Accesses not yet added to gBoardActivity: it is told every 64 accesses, at each run's start
  // and when the board goes, which keeps the count of every access off the fast path.
  uint64_t unpublished_accesses_ = 0;
  void PublishActivity();
  uint64_t run_start_ns_ = 0;
  std::string run_module_;
  struct ReadStreak {
    uint32_t value = 0;
    uint64_t count = 0;
  };
  std::map<uint16_t, ReadStreak> streaks_;
  bool powered_off_ = false;
  std::string access_module_;
};

}  // namespace corvanix
