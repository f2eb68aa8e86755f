// The DXE core of the simulator: the x64 system table with its boot and runtime service tables,
// handles and the protocol database, events, event groups and task priority levels, pool memory,
// loaded images and the driver dispatcher.
//
// Everything a driver sees lies in module memory and is reached only through the Machine, so the
// same core serves the native engine (drivers are host shared objects) and the image engine
// (drivers are PE32+ images under emulation). Handles, events and registration keys are small
// blocks of module memory, so they are distinct non-NULL pointers in both engines.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/DispatchOrder.h"
#include "Core/Machine.h"
#include "Trace/Trace.h"
#include "Core/ModuleStack.h"
#include "Core/ServiceFailures.h"

namespace corvanix {

namespace dxe {

// Task priority levels.
constexpr uint64_t kTplApplication = 4;
constexpr uint64_t kTplCallback = 8;
constexpr uint64_t kTplNotify = 16;
constexpr uint64_t kTplHighLevel = 31;

// Event types.
constexpr uint32_t kEvtNotifyWait = 0x00000100;
constexpr uint32_t kEvtNotifySignal = 0x00000200;

constexpr uint64_t kNativeInterface = 0;  // EFI_NATIVE_INTERFACE

// LocateHandle search types.
constexpr uint64_t kAllHandles = 0;
constexpr uint64_t kByRegisterNotify = 1;
constexpr uint64_t kByProtocol = 2;

// Memory types of the loaded-image record.
constexpr uint32_t kBootServicesCode = 3;
constexpr uint32_t kBootServicesData = 4;

// Table signatures ("IBI SYST", "BOOTSERV", "RUNTSERV") and the revision they carry (2.70).
constexpr uint64_t kSystemTableSignature = 0x5453595320494249ull;
constexpr uint64_t kBootServicesSignature = 0x56524553544F4F42ull;
constexpr uint64_t kRuntimeServicesSignature = 0x56524553544E5552ull;
constexpr uint32_t kTableRevision = (2u << 16) | 70u;

// Table header: Signature (8), Revision (4), HeaderSize (4), CRC32 (4), Reserved (4).
constexpr size_t kTableHeaderSize = 24;

// x64 EFI_SYSTEM_TABLE.
namespace st {
constexpr size_t kFirmwareVendor = 24;
constexpr size_t kFirmwareRevision = 32;
constexpr size_t kConsoleInHandle = 40;
constexpr size_t kConIn = 48;
constexpr size_t kConsoleOutHandle = 56;
constexpr size_t kConOut = 64;
constexpr size_t kStandardErrorHandle = 72;
constexpr size_t kStdErr = 80;
constexpr size_t kRuntimeServices = 88;
constexpr size_t kBootServices = 96;
constexpr size_t kNumberOfTableEntries = 104;
constexpr size_t kConfigurationTable = 112;
constexpr size_t kSize = 120;
}  // namespace st

// x64 EFI_BOOT_SERVICES: the header, then one pointer per service in this order.
namespace bs {
constexpr size_t Slot(size_t index) { return kTableHeaderSize + 8 * index; }
constexpr size_t kRaiseTpl = Slot(0);
constexpr size_t kRestoreTpl = Slot(1);
constexpr size_t kAllocatePages = Slot(2);
constexpr size_t kFreePages = Slot(3);
constexpr size_t kGetMemoryMap = Slot(4);
constexpr size_t kAllocatePool = Slot(5);
constexpr size_t kFreePool = Slot(6);
constexpr size_t kCreateEvent = Slot(7);
constexpr size_t kSetTimer = Slot(8);
constexpr size_t kWaitForEvent = Slot(9);
constexpr size_t kSignalEvent = Slot(10);
constexpr size_t kCloseEvent = Slot(11);
constexpr size_t kCheckEvent = Slot(12);
constexpr size_t kInstallProtocolInterface = Slot(13);
constexpr size_t kReinstallProtocolInterface = Slot(14);
constexpr size_t kUninstallProtocolInterface = Slot(15);
constexpr size_t kHandleProtocol = Slot(16);
constexpr size_t kReserved = Slot(17);
constexpr size_t kRegisterProtocolNotify = Slot(18);
constexpr size_t kLocateHandle = Slot(19);
constexpr size_t kLocateDevicePath = Slot(20);
constexpr size_t kInstallConfigurationTable = Slot(21);
constexpr size_t kLoadImage = Slot(22);
constexpr size_t kStartImage = Slot(23);
constexpr size_t kExit = Slot(24);
constexpr size_t kUnloadImage = Slot(25);
constexpr size_t kExitBootServices = Slot(26);
constexpr size_t kGetNextMonotonicCount = Slot(27);
constexpr size_t kStall = Slot(28);
constexpr size_t kSetWatchdogTimer = Slot(29);
constexpr size_t kConnectController = Slot(30);
constexpr size_t kDisconnectController = Slot(31);
constexpr size_t kOpenProtocol = Slot(32);
constexpr size_t kCloseProtocol = Slot(33);
constexpr size_t kOpenProtocolInformation = Slot(34);
constexpr size_t kProtocolsPerHandle = Slot(35);
constexpr size_t kLocateHandleBuffer = Slot(36);
constexpr size_t kLocateProtocol = Slot(37);
constexpr size_t kInstallMultipleProtocolInterfaces = Slot(38);
constexpr size_t kUninstallMultipleProtocolInterfaces = Slot(39);
constexpr size_t kCalculateCrc32 = Slot(40);
constexpr size_t kCopyMem = Slot(41);
constexpr size_t kSetMem = Slot(42);
constexpr size_t kCreateEventEx = Slot(43);
constexpr size_t kSlots = 44;
constexpr size_t kSize = Slot(kSlots);
static_assert(kLocateProtocol == 320 && kCreateEventEx == 368 && kSize == 376);
}  // namespace bs

// x64 EFI_RUNTIME_SERVICES.
namespace rt {
constexpr size_t Slot(size_t index) { return kTableHeaderSize + 8 * index; }
constexpr size_t kGetTime = Slot(0);
constexpr size_t kResetSystem = Slot(10);
constexpr size_t kQueryVariableInfo = Slot(13);
constexpr size_t kSlots = 14;
constexpr size_t kSize = Slot(kSlots);
static_assert(kResetSystem == 104 && kSize == 136);
}  // namespace rt

// x64 EFI_LOADED_IMAGE_PROTOCOL.
namespace li {
constexpr uint32_t kRevision = 0x1000;
constexpr size_t kRevisionOffset = 0;
constexpr size_t kParentHandle = 8;
constexpr size_t kSystemTable = 16;
constexpr size_t kDeviceHandle = 24;
constexpr size_t kFilePath = 32;
constexpr size_t kReserved = 40;
constexpr size_t kLoadOptionsSize = 48;
constexpr size_t kLoadOptions = 56;
constexpr size_t kImageBase = 64;
constexpr size_t kImageSize = 72;
constexpr size_t kImageCodeType = 80;
constexpr size_t kImageDataType = 84;
constexpr size_t kUnload = 88;
constexpr size_t kSize = 96;
}  // namespace li

// Device path node types used by the core.
namespace dp {
constexpr uint8_t kMediaType = 0x04;
constexpr uint8_t kMediaFilePath = 0x04;
constexpr uint8_t kMediaFirmwareVolume = 0x07;
constexpr uint8_t kEndType = 0x7F;
constexpr uint8_t kEndEntire = 0xFF;
constexpr uint16_t kEndLength = 4;
}  // namespace dp

}  // namespace dxe

// Well-known GUIDs the core itself uses.
Guid ReadyToBootGroupGuid();         // {7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B}
Guid LoadedImageProtocolGuid();      // {5B1B31A1-9562-11D2-8E3F-00A0C969723B}
Guid DevicePathProtocolGuid();       // {09576E91-6D3F-11D2-8E39-00A0C969723B}
Guid SimulatorFirmwareVolumeGuid();  // name of the volume the drivers come from

// Where trace events go: a kind ("protocol", "event", "module", "stall") and its fields in order.
using DxeTraceSink = std::function<void(std::string_view kind, std::initializer_list<TraceField> fields)>;

// A driver for the dispatcher: its entry point, where its image lies, and its DEPEX program.
struct DxeDriver {
  std::string name;
  Addr entry = 0;
  Addr imageBase = 0;
  uint64_t imageSize = 0;
  std::vector<uint8_t> depex;
  Guid fileGuid{};  // what BEFORE and AFTER of other drivers name
};

struct DriverRun {
  std::string name;
  Addr imageHandle = 0;
  uint64_t status = 0;              // meaningless when `stop` is set
  std::optional<MachineStop> stop;  // the driver never returned
};

// A driver whose DEPEX never held.
struct BlockedDriver {
  std::string name;
  std::string depex;                 // the whole program, readable
  std::vector<std::string> missing;  // pushed GUIDs that are not installed, by name
  std::string error;                 // set when the program itself is malformed
};

struct DispatchReport {
  std::vector<DriverRun> runs;         // in dispatch order
  std::vector<BlockedDriver> blocked;  // only filled when the dispatch was not stopped
  std::optional<MachineStop> stop;     // a driver stopped the machine; dispatch ended there
};

struct InstalledProtocol {
  Guid guid;
  Addr handle = 0;
  Addr interface = 0;
};

// An event as CreateEvent or CreateEventEx made it: what a reviewer checks a driver asked for.
struct CreatedEvent {
  uint32_t type = 0;
  uint64_t notifyTpl = 0;
  Addr notifyFunction = 0;
  Addr notifyContext = 0;
  std::optional<Guid> group;  // CreateEventEx's event group, if one was given
};

class DxeCore {
 public:
  struct Options {
    DxeTraceSink trace;                      // may be empty
    std::function<void(uint64_t us)> stall;  // advances simulated time; may be empty
    // Called when a run of module code begins that nothing else started: a driver's entry, or a
    // notification the host's signal runs. The board restarts its watchdog there. May be empty.
    std::function<void(const std::string& module)> startRun;
    uint64_t poolLimit = 256ull * 1024 * 1024;  // bytes AllocatePool may hand out in all
  };

  DxeCore(Machine& machine, ModuleStack& modules, Options options);
  DxeCore(Machine& machine, ModuleStack& modules) : DxeCore(machine, modules, Options{}) {}
  DxeCore(const DxeCore&) = delete;
  DxeCore& operator=(const DxeCore&) = delete;

  Machine& machine() { return machine_; }
  Addr SystemTable() const { return systemTable_; }
  Addr BootServices() const { return bootServices_; }
  Addr RuntimeServices() const { return runtimeServices_; }
  uint64_t Tpl() const { return tpl_; }

  // --- Protocol database, from the host (outside components, the CLI, tests) ---

  // Installs `iface` (already in module memory) under `guid` on *handle, creating a handle when
  // *handle is 0; *handle is written only on success. Registered notifications run as for a
  // driver's install. Returns the status.
  uint64_t InstallProtocol(const Guid& guid, Addr iface, Addr* handle);
  // The first instance in install order, or 0. Not traced.
  Addr LocateProtocol(const Guid& guid) const;
  // Whether any instance of `guid` is installed (its interface may be NULL).
  bool IsInstalled(const Guid& guid) const;
  // The interface of `guid` on `handle`, or 0.
  Addr InterfaceOn(Addr handle, const Guid& guid) const;
  // Every installed instance, in install order.
  std::vector<InstalledProtocol> InstalledProtocols() const;

  // --- Events, from the host ---

  // Signals every member of an event group and runs the notifications the TPL allows. Returns
  // how many events are in the group. A MachineStop from a notification passes through.
  size_t SignalEventGroup(const Guid& group);
  // The boot manager step: signals the ready-to-boot group `times` times. Returns the stop if a
  // notification ended the run.
  std::optional<MachineStop> SignalReadyToBoot(unsigned times = 1);
  // The events not closed, in creation order.
  std::vector<CreatedEvent> Events() const;

  // --- Fault injection ---

  // The next `count` calls of boot service `service` ("CreateEventEx", "AllocatePool", ...) fail
  // with `status` (a full status, error bit included) without doing anything. A negative count
  // makes every call fail until ClearFailures; 0 removes the failure. False for a service that
  // cannot be made to fail (not a boot service with behaviour here, or misspelt).
  bool FailNext(const std::string& service, uint64_t status, int count = 1);
  void ClearFailures() { failures_.Clear(); }
  // Every failure rule, also the Nth-call form of the board settings (`dxe.fail.SERVICE`).
  ServiceFailures& Failures() { return failures_; }
  // AllocatePool answers EFI_OUT_OF_RESOURCES once this many bytes are in use.
  void SetPoolLimit(uint64_t bytes) { options_.poolLimit = bytes; }

  // --- Images and dispatch ---

  // Creates an image handle carrying an EFI_LOADED_IMAGE_PROTOCOL for a driver. Its DeviceHandle
  // is the firmware-volume handle (with a device path); its FilePath is a file-path node naming
  // the driver. Returns the image handle.
  Addr LoadDriver(const std::string& name, Addr entry, Addr imageBase, uint64_t imageSize);
  // The handle that carries the device path of the firmware volume.
  Addr FirmwareVolumeHandle();

  // Runs every driver whose DEPEX holds, one at a time in the hooks' order (by default the list
  // order, pass after pass), until none is left that can run and nothing more arrives. A driver
  // whose DEPEX is `BEFORE F` or `AFTER F` runs right before or right after file F, and only then.
  // Each entry runs with (image handle, system table).
  DispatchReport Dispatch(const std::vector<DxeDriver>& drivers, const DispatchHooks& hooks = {});

 private:
  struct ProtocolEntry {
    uint64_t seq;  // install order
    Guid guid;
    Addr handle;
    Addr iface;
  };
  struct Registration {
    Addr key;
    Guid guid;
    Addr event;
    uint64_t lastSeq;  // instances up to this one have been handed out already
  };
  struct EventRec {
    Addr addr;
    uint64_t seq;  // creation order
    uint32_t type;
    uint64_t notifyTpl;
    Addr notifyFn;
    Addr context;
    std::optional<Guid> group;
    bool pending = false;
  };

  using Service = uint64_t (DxeCore::*)(const HostCall&);
  void BuildTables();
  Addr MakeService(const std::string& name, Service service);

  // Boot services, by argument slots of the UEFI prototypes.
  uint64_t RaiseTpl(const HostCall& c);
  uint64_t RestoreTpl(const HostCall& c);
  uint64_t AllocatePool(const HostCall& c);
  uint64_t FreePool(const HostCall& c);
  uint64_t CreateEvent(const HostCall& c);
  uint64_t CreateEventEx(const HostCall& c);
  uint64_t SignalEvent(const HostCall& c);
  uint64_t CloseEvent(const HostCall& c);
  uint64_t InstallProtocolInterface(const HostCall& c);
  uint64_t UninstallProtocolInterface(const HostCall& c);
  uint64_t HandleProtocol(const HostCall& c);
  uint64_t RegisterProtocolNotify(const HostCall& c);
  uint64_t LocateHandle(const HostCall& c);
  uint64_t LocateHandleBuffer(const HostCall& c);
  uint64_t LocateProtocolService(const HostCall& c);
  uint64_t Stall(const HostCall& c);
  uint64_t CopyMem(const HostCall& c);
  uint64_t SetMem(const HostCall& c);

  std::optional<uint64_t> Injected(const std::string& service);
  uint64_t Err(uint64_t code) const { return machine_.Error(code); }
  void Trace(std::string_view kind, std::initializer_list<TraceField> fields);
  // A GUID field, or null when there is none; holds the text for the emit that uses it.
  struct GuidText {
    std::string text;
    bool none;
    operator TraceValue() const { return none ? TraceValue(nullptr) : TraceValue(text); }
  };
  static GuidText GuidJson(const std::optional<Guid>& guid);

  bool IsHandle(Addr handle) const;
  Addr NewHandle();
  // Adds an instance without notifying anyone. Writes the (new) handle to *handle on success.
  uint64_t AddInterface(const Guid& guid, uint64_t type, Addr iface, Addr* handle);
  // Signals the registrations of `guid` after an install and runs what the TPL allows.
  void NotifyInstalled(const Guid& guid);
  const ProtocolEntry* FindEntry(Addr handle, const Guid& guid) const;
  Registration* FindRegistration(Addr key);
  // The next instance for a registration, advancing it; nullptr when there is none.
  const ProtocolEntry* NextForRegistration(Registration& reg);
  // Handles for LocateHandle and LocateHandleBuffer; sets *status on a bad request.
  std::vector<Addr> SearchHandles(uint64_t searchType, Addr guidPtr, Addr searchKey, uint64_t* status);

  uint64_t NewEvent(uint32_t type, uint64_t notifyTpl, Addr notifyFn, Addr context, std::optional<Guid> group,
                    Addr eventOut);
  EventRec* FindEvent(Addr addr);
  // Queues one event's notification (once while it is pending).
  void QueueNotify(EventRec& event);
  // Signals an event, or every member of its group, and runs what the TPL allows.
  void Signal(EventRec& event);
  void SignalGroupMembers(const Guid& group);
  // Runs queued notifications whose notify TPL is above the current TPL: highest first, FIFO
  // within a level, each at its own notify TPL.
  void DispatchNotifies();

  Addr BuildFileDevicePath(const std::string& name);
  std::vector<std::string> MissingGuids(const std::vector<uint8_t>& depex) const;

  Machine& machine_;
  ModuleStack& modules_;
  Options options_;

  Addr systemTable_ = 0;
  Addr bootServices_ = 0;
  Addr runtimeServices_ = 0;
  Addr fvHandle_ = 0;

  std::vector<Addr> handles_;  // creation order
  std::vector<ProtocolEntry> entries_;
  uint64_t installSeq_ = 0;
  std::vector<Registration> registrations_;

  std::vector<EventRec> events_;
  uint64_t eventSeq_ = 0;
  uint64_t tpl_ = dxe::kTplApplication;
  std::array<std::deque<Addr>, dxe::kTplHighLevel + 1> queued_;

  std::map<Addr, uint64_t> pool_;  // live pool blocks and their sizes
  uint64_t poolInUse_ = 0;

  ServiceFailures failures_{DxeFailableServices()};
};

}  // namespace corvanix
