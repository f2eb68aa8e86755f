#include "Dxe/DxeCore.h"

#include <algorithm>
#include <functional>
#include <utility>

#include <Uefi/SystemTable.h>

#include <cstddef>

#include "Core/Depex.h"

namespace corvanix {

using nlohmann::ordered_json;

// The core builds its tables from byte offsets; they must be where the drivers' own structures
// put each field, or a driver calls the wrong service.
namespace {
using namespace dxe;
#define CORVANIX_AT(type, field, offset) \
  static_assert(offsetof(type, field) == (offset), #type "." #field " is not where the core writes it")
static_assert(sizeof(EFI_TABLE_HEADER) == kTableHeaderSize);
static_assert(EFI_SYSTEM_TABLE_SIGNATURE == kSystemTableSignature);
static_assert(EFI_BOOT_SERVICES_SIGNATURE == kBootServicesSignature);
static_assert(EFI_RUNTIME_SERVICES_SIGNATURE == kRuntimeServicesSignature);
static_assert(EFI_LOADED_IMAGE_PROTOCOL_REVISION == li::kRevision);
CORVANIX_AT(EFI_SYSTEM_TABLE, FirmwareVendor, st::kFirmwareVendor);
CORVANIX_AT(EFI_SYSTEM_TABLE, FirmwareRevision, st::kFirmwareRevision);
CORVANIX_AT(EFI_SYSTEM_TABLE, ConsoleInHandle, st::kConsoleInHandle);
CORVANIX_AT(EFI_SYSTEM_TABLE, ConIn, st::kConIn);
CORVANIX_AT(EFI_SYSTEM_TABLE, ConsoleOutHandle, st::kConsoleOutHandle);
CORVANIX_AT(EFI_SYSTEM_TABLE, ConOut, st::kConOut);
CORVANIX_AT(EFI_SYSTEM_TABLE, StandardErrorHandle, st::kStandardErrorHandle);
CORVANIX_AT(EFI_SYSTEM_TABLE, StdErr, st::kStdErr);
CORVANIX_AT(EFI_SYSTEM_TABLE, RuntimeServices, st::kRuntimeServices);
CORVANIX_AT(EFI_SYSTEM_TABLE, BootServices, st::kBootServices);
CORVANIX_AT(EFI_SYSTEM_TABLE, NumberOfTableEntries, st::kNumberOfTableEntries);
CORVANIX_AT(EFI_SYSTEM_TABLE, ConfigurationTable, st::kConfigurationTable);
static_assert(sizeof(EFI_SYSTEM_TABLE) == st::kSize);
CORVANIX_AT(EFI_BOOT_SERVICES, RaiseTPL, bs::kRaiseTpl);
CORVANIX_AT(EFI_BOOT_SERVICES, RestoreTPL, bs::kRestoreTpl);
CORVANIX_AT(EFI_BOOT_SERVICES, AllocatePages, bs::kAllocatePages);
CORVANIX_AT(EFI_BOOT_SERVICES, FreePages, bs::kFreePages);
CORVANIX_AT(EFI_BOOT_SERVICES, GetMemoryMap, bs::kGetMemoryMap);
CORVANIX_AT(EFI_BOOT_SERVICES, AllocatePool, bs::kAllocatePool);
CORVANIX_AT(EFI_BOOT_SERVICES, FreePool, bs::kFreePool);
CORVANIX_AT(EFI_BOOT_SERVICES, CreateEvent, bs::kCreateEvent);
CORVANIX_AT(EFI_BOOT_SERVICES, SetTimer, bs::kSetTimer);
CORVANIX_AT(EFI_BOOT_SERVICES, WaitForEvent, bs::kWaitForEvent);
CORVANIX_AT(EFI_BOOT_SERVICES, SignalEvent, bs::kSignalEvent);
CORVANIX_AT(EFI_BOOT_SERVICES, CloseEvent, bs::kCloseEvent);
CORVANIX_AT(EFI_BOOT_SERVICES, CheckEvent, bs::kCheckEvent);
CORVANIX_AT(EFI_BOOT_SERVICES, InstallProtocolInterface, bs::kInstallProtocolInterface);
CORVANIX_AT(EFI_BOOT_SERVICES, ReinstallProtocolInterface, bs::kReinstallProtocolInterface);
CORVANIX_AT(EFI_BOOT_SERVICES, UninstallProtocolInterface, bs::kUninstallProtocolInterface);
CORVANIX_AT(EFI_BOOT_SERVICES, HandleProtocol, bs::kHandleProtocol);
CORVANIX_AT(EFI_BOOT_SERVICES, Reserved, bs::kReserved);
CORVANIX_AT(EFI_BOOT_SERVICES, RegisterProtocolNotify, bs::kRegisterProtocolNotify);
CORVANIX_AT(EFI_BOOT_SERVICES, LocateHandle, bs::kLocateHandle);
CORVANIX_AT(EFI_BOOT_SERVICES, LocateDevicePath, bs::kLocateDevicePath);
CORVANIX_AT(EFI_BOOT_SERVICES, InstallConfigurationTable, bs::kInstallConfigurationTable);
CORVANIX_AT(EFI_BOOT_SERVICES, LoadImage, bs::kLoadImage);
CORVANIX_AT(EFI_BOOT_SERVICES, StartImage, bs::kStartImage);
CORVANIX_AT(EFI_BOOT_SERVICES, Exit, bs::kExit);
CORVANIX_AT(EFI_BOOT_SERVICES, UnloadImage, bs::kUnloadImage);
CORVANIX_AT(EFI_BOOT_SERVICES, ExitBootServices, bs::kExitBootServices);
CORVANIX_AT(EFI_BOOT_SERVICES, GetNextMonotonicCount, bs::kGetNextMonotonicCount);
CORVANIX_AT(EFI_BOOT_SERVICES, Stall, bs::kStall);
CORVANIX_AT(EFI_BOOT_SERVICES, SetWatchdogTimer, bs::kSetWatchdogTimer);
CORVANIX_AT(EFI_BOOT_SERVICES, ConnectController, bs::kConnectController);
CORVANIX_AT(EFI_BOOT_SERVICES, DisconnectController, bs::kDisconnectController);
CORVANIX_AT(EFI_BOOT_SERVICES, OpenProtocol, bs::kOpenProtocol);
CORVANIX_AT(EFI_BOOT_SERVICES, CloseProtocol, bs::kCloseProtocol);
CORVANIX_AT(EFI_BOOT_SERVICES, OpenProtocolInformation, bs::kOpenProtocolInformation);
CORVANIX_AT(EFI_BOOT_SERVICES, ProtocolsPerHandle, bs::kProtocolsPerHandle);
CORVANIX_AT(EFI_BOOT_SERVICES, LocateHandleBuffer, bs::kLocateHandleBuffer);
CORVANIX_AT(EFI_BOOT_SERVICES, LocateProtocol, bs::kLocateProtocol);
CORVANIX_AT(EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces, bs::kInstallMultipleProtocolInterfaces);
CORVANIX_AT(EFI_BOOT_SERVICES, UninstallMultipleProtocolInterfaces, bs::kUninstallMultipleProtocolInterfaces);
CORVANIX_AT(EFI_BOOT_SERVICES, CalculateCrc32, bs::kCalculateCrc32);
CORVANIX_AT(EFI_BOOT_SERVICES, CopyMem, bs::kCopyMem);
CORVANIX_AT(EFI_BOOT_SERVICES, SetMem, bs::kSetMem);
CORVANIX_AT(EFI_BOOT_SERVICES, CreateEventEx, bs::kCreateEventEx);
static_assert(sizeof(EFI_BOOT_SERVICES) == bs::kSize);
CORVANIX_AT(EFI_RUNTIME_SERVICES, GetTime, rt::kGetTime);
CORVANIX_AT(EFI_RUNTIME_SERVICES, ResetSystem, rt::kResetSystem);
CORVANIX_AT(EFI_RUNTIME_SERVICES, QueryVariableInfo, rt::kQueryVariableInfo);
static_assert(sizeof(EFI_RUNTIME_SERVICES) == rt::kSize);
CORVANIX_AT(EFI_LOADED_IMAGE_PROTOCOL, Revision, li::kRevisionOffset);
CORVANIX_AT(EFI_LOADED_IMAGE_PROTOCOL, ParentHandle, li::kParentHandle);
CORVANIX_AT(EFI_LOADED_IMAGE_PROTOCOL, SystemTable, li::kSystemTable);
CORVANIX_AT(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle, li::kDeviceHandle);
CORVANIX_AT(EFI_LOADED_IMAGE_PROTOCOL, FilePath, li::kFilePath);
CORVANIX_AT(EFI_LOADED_IMAGE_PROTOCOL, Reserved, li::kReserved);
CORVANIX_AT(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize, li::kLoadOptionsSize);
CORVANIX_AT(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions, li::kLoadOptions);
CORVANIX_AT(EFI_LOADED_IMAGE_PROTOCOL, ImageBase, li::kImageBase);
CORVANIX_AT(EFI_LOADED_IMAGE_PROTOCOL, ImageSize, li::kImageSize);
CORVANIX_AT(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType, li::kImageCodeType);
CORVANIX_AT(EFI_LOADED_IMAGE_PROTOCOL, ImageDataType, li::kImageDataType);
CORVANIX_AT(EFI_LOADED_IMAGE_PROTOCOL, Unload, li::kUnload);
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == li::kSize);
#undef CORVANIX_AT
}  // namespace

Guid ReadyToBootGroupGuid() { return KnownGuid("gEfiEventReadyToBootGuid"); }
Guid LoadedImageProtocolGuid() { return KnownGuid("gEfiLoadedImageProtocolGuid"); }
Guid DevicePathProtocolGuid() { return KnownGuid("gEfiDevicePathProtocolGuid"); }
Guid SimulatorFirmwareVolumeGuid() {
  return Guid::FromFields(0x4C8A2E61, 0x93D5, 0x4F0B, {0xA7, 0x1E, 0x5B, 0x62, 0xC0, 0x94, 0x3D, 0x17});
}

namespace {

uint32_t TableCrc32(const std::vector<uint8_t>& bytes) { return Crc32(bytes.data(), bytes.size()); }

// Restores the TPL when a notification returns or a MachineStop unwinds through it.
class TplGuard {
 public:
  TplGuard(uint64_t& tpl, uint64_t raised) : tpl_(tpl), saved_(tpl) { tpl_ = raised; }
  ~TplGuard() { tpl_ = saved_; }
  TplGuard(const TplGuard&) = delete;
  TplGuard& operator=(const TplGuard&) = delete;

 private:
  uint64_t& tpl_;
  uint64_t saved_;
};

}  // namespace

DxeCore::DxeCore(Machine& machine, ModuleStack& modules, Options options)
    : machine_(machine), modules_(modules), options_(std::move(options)) {
  BuildTables();
}

// --- Tables ---

Addr DxeCore::MakeService(const std::string& name, Service service) {
  return machine_.MakeHostFunction("BootServices." + name, [this, service](const HostCall& call) {
    // A service is credited to the module it returns to.
    ModuleStack::Scope scope(modules_, modules_.Caller(machine_, call.returnAddress));
    return (this->*service)(call);
  });
}

void DxeCore::BuildTables() {
  using namespace dxe;
  const uint64_t unsupportedStatus = Err(status::kUnsupported);
  Addr unsupported = machine_.MakeHostFunction(
      "BootServices.Unsupported", [unsupportedStatus](const HostCall&) { return unsupportedStatus; });

  auto header = [&](Addr table, uint64_t signature, uint32_t size) {
    machine_.Write64(table, signature);
    machine_.Write32(table + 8, kTableRevision);
    machine_.Write32(table + 12, size);
  };
  auto sealHeader = [&](Addr table, uint32_t size) {
    machine_.Write32(table + 16, 0);
    machine_.Write32(table + 16, TableCrc32(machine_.ReadVector(table, size)));
  };

  bootServices_ = machine_.Allocate(bs::kSize, 16);
  header(bootServices_, kBootServicesSignature, bs::kSize);
  for (size_t i = 0; i < bs::kSlots; ++i) machine_.Write64(bootServices_ + bs::Slot(i), unsupported);
  machine_.Write64(bootServices_ + bs::kReserved, 0);
  const std::pair<size_t, std::pair<const char*, Service>> services[] = {
      {bs::kRaiseTpl, {"RaiseTPL", &DxeCore::RaiseTpl}},
      {bs::kRestoreTpl, {"RestoreTPL", &DxeCore::RestoreTpl}},
      {bs::kAllocatePool, {"AllocatePool", &DxeCore::AllocatePool}},
      {bs::kFreePool, {"FreePool", &DxeCore::FreePool}},
      {bs::kCreateEvent, {"CreateEvent", &DxeCore::CreateEvent}},
      {bs::kSignalEvent, {"SignalEvent", &DxeCore::SignalEvent}},
      {bs::kCloseEvent, {"CloseEvent", &DxeCore::CloseEvent}},
      {bs::kInstallProtocolInterface, {"InstallProtocolInterface", &DxeCore::InstallProtocolInterface}},
      {bs::kUninstallProtocolInterface, {"UninstallProtocolInterface", &DxeCore::UninstallProtocolInterface}},
      {bs::kHandleProtocol, {"HandleProtocol", &DxeCore::HandleProtocol}},
      {bs::kRegisterProtocolNotify, {"RegisterProtocolNotify", &DxeCore::RegisterProtocolNotify}},
      {bs::kLocateHandle, {"LocateHandle", &DxeCore::LocateHandle}},
      {bs::kStall, {"Stall", &DxeCore::Stall}},
      {bs::kLocateHandleBuffer, {"LocateHandleBuffer", &DxeCore::LocateHandleBuffer}},
      {bs::kLocateProtocol, {"LocateProtocol", &DxeCore::LocateProtocolService}},
      {bs::kCopyMem, {"CopyMem", &DxeCore::CopyMem}},
      {bs::kSetMem, {"SetMem", &DxeCore::SetMem}},
      {bs::kCreateEventEx, {"CreateEventEx", &DxeCore::CreateEventEx}},
  };
  for (const auto& [offset, service] : services) {
    machine_.Write64(bootServices_ + offset, MakeService(service.first, service.second));
  }
  sealHeader(bootServices_, bs::kSize);

  runtimeServices_ = machine_.Allocate(rt::kSize, 16);
  header(runtimeServices_, kRuntimeServicesSignature, rt::kSize);
  for (size_t i = 0; i < rt::kSlots; ++i) machine_.Write64(runtimeServices_ + rt::Slot(i), unsupported);
  sealHeader(runtimeServices_, rt::kSize);

  static const char kVendor[] = "Corvanix board simulator";
  std::vector<uint8_t> vendor;
  for (const char* p = kVendor;; ++p) {
    vendor.push_back(static_cast<uint8_t>(*p));
    vendor.push_back(0);
    if (*p == 0) break;
  }
  Addr vendorAddr = machine_.AllocateCopy(vendor.data(), vendor.size(), 8);

  systemTable_ = machine_.Allocate(st::kSize, 16);
  header(systemTable_, kSystemTableSignature, st::kSize);
  machine_.Write64(systemTable_ + st::kFirmwareVendor, vendorAddr);
  machine_.Write32(systemTable_ + st::kFirmwareRevision, 1);
  machine_.Write64(systemTable_ + st::kRuntimeServices, runtimeServices_);
  machine_.Write64(systemTable_ + st::kBootServices, bootServices_);
  sealHeader(systemTable_, st::kSize);
}

// --- Helpers ---

std::optional<uint64_t> DxeCore::Injected(const std::string& service) { return failures_.Take(service); }

bool DxeCore::FailNext(const std::string& service, uint64_t status, int count) {
  return failures_.Fail(service, status, count);
}

void DxeCore::Trace(std::string_view kind, std::initializer_list<TraceField> fields) {
  if (options_.trace) options_.trace(kind, fields);
}

DxeCore::GuidText DxeCore::GuidJson(const std::optional<Guid>& group) {
  return group ? GuidText{group->ToString(), false} : GuidText{std::string(), true};
}

bool DxeCore::IsHandle(Addr handle) const {
  return handle != 0 && std::find(handles_.begin(), handles_.end(), handle) != handles_.end();
}

Addr DxeCore::NewHandle() {
  Addr handle = machine_.Allocate(16, 16);
  handles_.push_back(handle);
  return handle;
}

const DxeCore::ProtocolEntry* DxeCore::FindEntry(Addr handle, const Guid& guid) const {
  for (const auto& e : entries_) {
    if (e.handle == handle && e.guid == guid) return &e;
  }
  return nullptr;
}

DxeCore::Registration* DxeCore::FindRegistration(Addr key) {
  for (auto& r : registrations_) {
    if (r.key == key) return &r;
  }
  return nullptr;
}

const DxeCore::ProtocolEntry* DxeCore::NextForRegistration(Registration& reg) {
  for (const auto& e : entries_) {
    if (e.seq > reg.lastSeq && e.guid == reg.guid) {
      reg.lastSeq = e.seq;
      return &e;
    }
  }
  return nullptr;
}

DxeCore::EventRec* DxeCore::FindEvent(Addr addr) {
  if (addr == 0) return nullptr;
  for (auto& e : events_) {
    if (e.addr == addr) return &e;
  }
  return nullptr;
}

// --- Protocol database ---

uint64_t DxeCore::AddInterface(const Guid& guid, uint64_t type, Addr iface, Addr* handle) {
  if (type != dxe::kNativeInterface) return Err(status::kInvalidParameter);
  if (*handle != 0) {
    if (!IsHandle(*handle)) return Err(status::kInvalidParameter);
    if (FindEntry(*handle, guid) != nullptr) return Err(status::kInvalidParameter);
  } else {
    *handle = NewHandle();
  }
  entries_.push_back(ProtocolEntry{++installSeq_, guid, *handle, iface});
  return status::kSuccess;
}

void DxeCore::NotifyInstalled(const Guid& guid) {
  std::vector<Addr> events;
  for (const auto& r : registrations_) {
    if (r.guid == guid) events.push_back(r.event);
  }
  for (Addr addr : events) {
    if (EventRec* e = FindEvent(addr)) {
      Trace("event", {{"op", "signal"}, {"group", GuidJson(e->group)}});
      if (e->group) {
        SignalGroupMembers(*e->group);
      } else {
        QueueNotify(*e);
      }
    }
  }
  DispatchNotifies();
}

uint64_t DxeCore::InstallProtocol(const Guid& guid, Addr iface, Addr* handle) {
  Addr h = *handle;
  uint64_t st = AddInterface(guid, dxe::kNativeInterface, iface, &h);
  if (st == status::kSuccess) *handle = h;
  Trace("protocol", {{"op", "install"}, {"guid", guid.ToString()}, {"status", st}});
  if (st == status::kSuccess) NotifyInstalled(guid);
  return st;
}

Addr DxeCore::LocateProtocol(const Guid& guid) const {
  for (const auto& e : entries_) {
    if (e.guid == guid) return e.iface;
  }
  return 0;
}

bool DxeCore::IsInstalled(const Guid& guid) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const ProtocolEntry& e) { return e.guid == guid; });
}

Addr DxeCore::InterfaceOn(Addr handle, const Guid& guid) const {
  const ProtocolEntry* e = FindEntry(handle, guid);
  return e ? e->iface : 0;
}

std::vector<InstalledProtocol> DxeCore::InstalledProtocols() const {
  std::vector<InstalledProtocol> out;
  for (const auto& e : entries_) out.push_back(InstalledProtocol{e.guid, e.handle, e.iface});
  return out;
}

// InstallProtocolInterface(Handle*, Protocol*, InterfaceType, Interface)
uint64_t DxeCore::InstallProtocolInterface(const HostCall& c) {
  Addr handlePtr = c.Arg(0), guidPtr = c.Arg(1), iface = c.Arg(3);
  std::optional<Guid> guid;
  if (guidPtr != 0) guid = ReadGuid(machine_, guidPtr);
  uint64_t st;
  if (auto injected = Injected("InstallProtocolInterface")) {
    st = *injected;
  } else if (handlePtr == 0 || !guid) {
    st = Err(status::kInvalidParameter);
  } else {
    Addr handle = machine_.Read64(handlePtr);
    st = AddInterface(*guid, c.Arg(2), iface, &handle);
    if (st == status::kSuccess) machine_.Write64(handlePtr, handle);
  }
  Trace("protocol", {{"op", "install"}, {"guid", GuidJson(guid)}, {"status", st}});
  if (st == status::kSuccess) NotifyInstalled(*guid);
  return st;
}

// UninstallProtocolInterface(Handle, Protocol*, Interface)
uint64_t DxeCore::UninstallProtocolInterface(const HostCall& c) {
  if (auto injected = Injected("UninstallProtocolInterface")) return *injected;
  Addr handle = c.Arg(0), guidPtr = c.Arg(1), iface = c.Arg(2);
  if (guidPtr == 0 || !IsHandle(handle)) return Err(status::kInvalidParameter);
  Guid guid = ReadGuid(machine_, guidPtr);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const ProtocolEntry& e) { return e.handle == handle && e.guid == guid; });
  if (it == entries_.end() || it->iface != iface) return Err(status::kNotFound);
  entries_.erase(it);
  // A handle with no protocol left is gone.
  bool used = std::any_of(entries_.begin(), entries_.end(),
                          [&](const ProtocolEntry& e) { return e.handle == handle; });
  if (!used) handles_.erase(std::find(handles_.begin(), handles_.end(), handle));
  return status::kSuccess;
}

// HandleProtocol(Handle, Protocol*, Interface**)
uint64_t DxeCore::HandleProtocol(const HostCall& c) {
  Addr handle = c.Arg(0), guidPtr = c.Arg(1), out = c.Arg(2);
  std::optional<Guid> guid;
  if (guidPtr != 0) guid = ReadGuid(machine_, guidPtr);
  uint64_t st;
  if (auto injected = Injected("HandleProtocol")) {
    st = *injected;
  } else if (!guid || out == 0) {
    st = Err(status::kInvalidParameter);
  } else {
    machine_.Write64(out, 0);
    if (!IsHandle(handle)) {
      st = Err(status::kInvalidParameter);
    } else if (const ProtocolEntry* e = FindEntry(handle, *guid)) {
      machine_.Write64(out, e->iface);
      st = status::kSuccess;
    } else {
      st = Err(status::kUnsupported);
    }
  }
  Trace("protocol", {{"op", "locate"}, {"guid", GuidJson(guid)}, {"status", st}});
  return st;
}

// RegisterProtocolNotify(Protocol*, Event, Registration**)
uint64_t DxeCore::RegisterProtocolNotify(const HostCall& c) {
  Addr guidPtr = c.Arg(0), event = c.Arg(1), out = c.Arg(2);
  std::optional<Guid> guid;
  if (guidPtr != 0) guid = ReadGuid(machine_, guidPtr);
  uint64_t st;
  if (auto injected = Injected("RegisterProtocolNotify")) {
    st = *injected;
  } else if (!guid || out == 0 || FindEvent(event) == nullptr) {
    st = Err(status::kInvalidParameter);
  } else {
    Addr key = machine_.Allocate(8, 8);
    // Only instances installed from now on are handed out through this key.
    registrations_.push_back(Registration{key, *guid, event, installSeq_});
    machine_.Write64(out, key);
    st = status::kSuccess;
  }
  Trace("protocol", {{"op", "notify"}, {"guid", GuidJson(guid)}, {"status", st}});
  return st;
}

// LocateProtocol(Protocol*, Registration, Interface**)
uint64_t DxeCore::LocateProtocolService(const HostCall& c) {
  Addr guidPtr = c.Arg(0), registration = c.Arg(1), out = c.Arg(2);
  std::optional<Guid> guid;
  if (guidPtr != 0) guid = ReadGuid(machine_, guidPtr);
  uint64_t st;
  if (auto injected = Injected("LocateProtocol")) {
    st = *injected;
  } else if (!guid || out == 0) {
    st = Err(status::kInvalidParameter);
  } else {
    machine_.Write64(out, 0);
    const ProtocolEntry* found = nullptr;
    if (registration != 0) {
      // The next instance installed since this registration's last lookup.
      if (Registration* reg = FindRegistration(registration)) found = NextForRegistration(*reg);
    } else {
      auto it = std::find_if(entries_.begin(), entries_.end(),
                             [&](const ProtocolEntry& e) { return e.guid == *guid; });
      if (it != entries_.end()) found = &*it;
    }
    if (found != nullptr) {
      machine_.Write64(out, found->iface);
      st = status::kSuccess;
    } else {
      st = Err(status::kNotFound);
    }
  }
  Trace("protocol", {{"op", "locate"}, {"guid", GuidJson(guid)}, {"status", st}});
  return st;
}

std::vector<Addr> DxeCore::SearchHandles(uint64_t searchType, Addr guidPtr, Addr searchKey, uint64_t* st) {
  std::vector<Addr> found;
  *st = status::kSuccess;
  switch (searchType) {
    case dxe::kAllHandles:
      found = handles_;
      break;
    case dxe::kByRegisterNotify: {
      Registration* reg = searchKey != 0 ? FindRegistration(searchKey) : nullptr;
      if (reg == nullptr) {
        *st = Err(status::kInvalidParameter);
        break;
      }
      if (const ProtocolEntry* e = NextForRegistration(*reg)) found.push_back(e->handle);
      break;
    }
    case dxe::kByProtocol: {
      if (guidPtr == 0) {
        *st = Err(status::kInvalidParameter);
        break;
      }
      Guid guid = ReadGuid(machine_, guidPtr);
      for (const auto& e : entries_) {
        if (e.guid == guid) found.push_back(e.handle);
      }
      break;
    }
    default:
      *st = Err(status::kInvalidParameter);
  }
  if (*st == status::kSuccess && found.empty()) *st = Err(status::kNotFound);
  return found;
}

// LocateHandle(SearchType, Protocol*, SearchKey, BufferSize*, Buffer)
uint64_t DxeCore::LocateHandle(const HostCall& c) {
  if (auto injected = Injected("LocateHandle")) return *injected;
  Addr sizePtr = c.Arg(3), buffer = c.Arg(4);
  if (sizePtr == 0) return Err(status::kInvalidParameter);
  uint64_t capacity = machine_.Read64(sizePtr);
  uint64_t st;
  std::vector<Addr> found = SearchHandles(c.Arg(0), c.Arg(1), c.Arg(2), &st);
  if (st == Err(status::kNotFound)) machine_.Write64(sizePtr, 0);
  if (st != status::kSuccess) return st;
  uint64_t needed = found.size() * 8;
  machine_.Write64(sizePtr, needed);
  if (capacity < needed) return Err(status::kBufferTooSmall);
  if (buffer == 0) return Err(status::kInvalidParameter);
  for (size_t i = 0; i < found.size(); ++i) machine_.Write64(buffer + 8 * i, found[i]);
  return status::kSuccess;
}

// LocateHandleBuffer(SearchType, Protocol*, SearchKey, NoHandles*, Buffer**)
uint64_t DxeCore::LocateHandleBuffer(const HostCall& c) {
  if (auto injected = Injected("LocateHandleBuffer")) return *injected;
  Addr countPtr = c.Arg(3), bufferPtr = c.Arg(4);
  if (countPtr == 0 || bufferPtr == 0) return Err(status::kInvalidParameter);
  uint64_t st;
  std::vector<Addr> found = SearchHandles(c.Arg(0), c.Arg(1), c.Arg(2), &st);
  machine_.Write64(countPtr, 0);
  machine_.Write64(bufferPtr, 0);
  if (st != status::kSuccess) return st;
  Addr buffer = machine_.Allocate(found.size() * 8, 8);
  pool_[buffer] = found.size() * 8;
  poolInUse_ += found.size() * 8;
  for (size_t i = 0; i < found.size(); ++i) machine_.Write64(buffer + 8 * i, found[i]);
  machine_.Write64(countPtr, found.size());
  machine_.Write64(bufferPtr, buffer);
  return status::kSuccess;
}

// --- Events and TPL ---

uint64_t DxeCore::NewEvent(uint32_t type, uint64_t notifyTpl, Addr notifyFn, Addr context,
                           std::optional<Guid> group, Addr eventOut) {
  if (eventOut == 0) return Err(status::kInvalidParameter);
  if ((type & (dxe::kEvtNotifySignal | dxe::kEvtNotifyWait)) != 0) {
    if (notifyFn == 0) return Err(status::kInvalidParameter);
    if (notifyTpl < dxe::kTplCallback || notifyTpl >= dxe::kTplHighLevel) {
      return Err(status::kInvalidParameter);
    }
  }
  EventRec e;
  e.addr = machine_.Allocate(16, 16);
  e.seq = ++eventSeq_;
  e.type = type;
  e.notifyTpl = notifyTpl;
  e.notifyFn = notifyFn;
  e.context = context;
  e.group = group;
  events_.push_back(e);
  machine_.Write64(eventOut, e.addr);
  Trace("event", {{"op", "create"}, {"group", GuidJson(group)}});
  return status::kSuccess;
}

std::vector<CreatedEvent> DxeCore::Events() const {
  std::vector<CreatedEvent> out;
  for (const EventRec& e : events_) out.push_back({e.type, e.notifyTpl, e.notifyFn, e.context, e.group});
  return out;
}

// CreateEvent(Type, NotifyTpl, NotifyFunction, NotifyContext, Event*)
uint64_t DxeCore::CreateEvent(const HostCall& c) {
  if (auto injected = Injected("CreateEvent")) return *injected;
  return NewEvent(static_cast<uint32_t>(c.Arg(0)), c.Arg(1), c.Arg(2), c.Arg(3), std::nullopt, c.Arg(4));
}

// CreateEventEx(Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup*, Event*)
uint64_t DxeCore::CreateEventEx(const HostCall& c) {
  if (auto injected = Injected("CreateEventEx")) return *injected;
  std::optional<Guid> group;
  if (c.Arg(4) != 0) group = ReadGuid(machine_, c.Arg(4));
  return NewEvent(static_cast<uint32_t>(c.Arg(0)), c.Arg(1), c.Arg(2), c.Arg(3), group, c.Arg(5));
}

void DxeCore::QueueNotify(EventRec& event) {
  if ((event.type & dxe::kEvtNotifySignal) == 0 || event.pending) return;
  event.pending = true;
  queued_[event.notifyTpl].push_back(event.addr);
}

void DxeCore::SignalGroupMembers(const Guid& group) {
  std::vector<EventRec*> members;
  for (auto& e : events_) {
    if (e.group && *e.group == group) members.push_back(&e);
  }
  std::sort(members.begin(), members.end(),
            [](const EventRec* a, const EventRec* b) { return a->seq < b->seq; });
  for (EventRec* e : members) QueueNotify(*e);
}

void DxeCore::Signal(EventRec& event) {
  Trace("event", {{"op", "signal"}, {"group", GuidJson(event.group)}});
  if (event.group) {
    SignalGroupMembers(*event.group);
  } else {
    QueueNotify(event);
  }
  DispatchNotifies();
}

void DxeCore::DispatchNotifies() {
  for (;;) {
    uint64_t level = 0;
    for (uint64_t l = dxe::kTplHighLevel; l > tpl_; --l) {
      if (!queued_[l].empty()) {
        level = l;
        break;
      }
    }
    if (level == 0) return;
    Addr addr = queued_[level].front();
    queued_[level].pop_front();
    EventRec* e = FindEvent(addr);
    if (e == nullptr) continue;
    // Taken off the queue before the call, so the notification may signal its own event again.
    e->pending = false;
    Addr fn = e->notifyFn, context = e->context;
    std::optional<Guid> group = e->group;

    TplGuard raised(tpl_, level);
    Trace("event", {{"op", "notify"}, {"group", GuidJson(group)}});
    std::string owner = machine_.ModuleAt(fn);
    if (modules_.Depth() == 0 && options_.startRun) options_.startRun(owner.empty() ? "core" : owner);
    std::optional<ModuleStack::Scope> scope;
    if (!owner.empty()) scope.emplace(modules_, owner, /*run=*/true);
    machine_.CallModule(fn, {addr, context});
  }
}

// SignalEvent(Event)
uint64_t DxeCore::SignalEvent(const HostCall& c) {
  if (auto injected = Injected("SignalEvent")) return *injected;
  EventRec* e = FindEvent(c.Arg(0));
  if (e == nullptr) return Err(status::kInvalidParameter);
  Signal(*e);
  return status::kSuccess;
}

// CloseEvent(Event)
uint64_t DxeCore::CloseEvent(const HostCall& c) {
  if (auto injected = Injected("CloseEvent")) return *injected;
  Addr addr = c.Arg(0);
  EventRec* e = FindEvent(addr);
  if (e == nullptr) return Err(status::kInvalidParameter);
  if (e->pending) {
    auto& q = queued_[e->notifyTpl];
    q.erase(std::remove(q.begin(), q.end(), addr), q.end());
  }
  std::erase_if(registrations_, [&](const Registration& r) { return r.event == addr; });
  std::erase_if(events_, [&](const EventRec& r) { return r.addr == addr; });
  return status::kSuccess;
}

// RaiseTPL(NewTpl) -> OldTpl
uint64_t DxeCore::RaiseTpl(const HostCall& c) {
  uint64_t old = tpl_;
  tpl_ = c.Arg(0);
  return old;
}

// RestoreTPL(OldTpl)
uint64_t DxeCore::RestoreTpl(const HostCall& c) {
  tpl_ = c.Arg(0);
  DispatchNotifies();
  return 0;
}

size_t DxeCore::SignalEventGroup(const Guid& group) {
  size_t members = 0;
  for (const auto& e : events_) {
    if (e.group && *e.group == group) ++members;
  }
  Trace("event", {{"op", "signal"}, {"group", group.ToString()}});
  SignalGroupMembers(group);
  DispatchNotifies();
  return members;
}

std::optional<MachineStop> DxeCore::SignalReadyToBoot(unsigned times) {
  try {
    for (unsigned i = 0; i < times; ++i) SignalEventGroup(ReadyToBootGroupGuid());
  } catch (const MachineStop& stop) {
    return stop;
  }
  return std::nullopt;
}

// --- Memory ---

// AllocatePool(PoolType, Size, Buffer**)
uint64_t DxeCore::AllocatePool(const HostCall& c) {
  if (auto injected = Injected("AllocatePool")) return *injected;
  uint64_t size = c.Arg(1);
  Addr out = c.Arg(2);
  if (out == 0) return Err(status::kInvalidParameter);
  if (size > options_.poolLimit || poolInUse_ > options_.poolLimit - size) {
    return Err(status::kOutOfResources);
  }
  Addr block = machine_.Allocate(size == 0 ? 1 : size, 16);
  if (block == 0) return Err(status::kOutOfResources);
  pool_[block] = size;
  poolInUse_ += size;
  machine_.Write64(out, block);
  return status::kSuccess;
}

// FreePool(Buffer)
uint64_t DxeCore::FreePool(const HostCall& c) {
  if (auto injected = Injected("FreePool")) return *injected;
  auto it = pool_.find(c.Arg(0));
  if (it == pool_.end()) return Err(status::kInvalidParameter);
  poolInUse_ -= it->second;
  pool_.erase(it);
  return status::kSuccess;
}

// CopyMem(Destination, Source, Length): the source is read whole first, so overlapping ranges
// copy as if through a temporary buffer.
uint64_t DxeCore::CopyMem(const HostCall& c) {
  uint64_t length = c.Arg(2);
  if (length != 0) {
    std::vector<uint8_t> bytes = machine_.ReadVector(c.Arg(1), length);
    machine_.Write(c.Arg(0), bytes.data(), bytes.size());
  }
  return 0;
}

// SetMem(Buffer, Size, Value)
uint64_t DxeCore::SetMem(const HostCall& c) {
  uint64_t size = c.Arg(1);
  if (size != 0) {
    std::vector<uint8_t> bytes(size, static_cast<uint8_t>(c.Arg(2)));
    machine_.Write(c.Arg(0), bytes.data(), bytes.size());
  }
  return 0;
}

// Stall(Microseconds)
uint64_t DxeCore::Stall(const HostCall& c) {
  if (auto injected = Injected("Stall")) return *injected;
  uint64_t us = c.Arg(0);
  Trace("stall", {{"us", us}});
  if (options_.stall) options_.stall(us);
  return status::kSuccess;
}

// --- Images ---

Addr DxeCore::FirmwareVolumeHandle() {
  if (fvHandle_ != 0) return fvHandle_;
  // One firmware-volume node, then the end node.
  std::vector<uint8_t> path = {dxe::dp::kMediaType, dxe::dp::kMediaFirmwareVolume, 20, 0};
  Guid fv = SimulatorFirmwareVolumeGuid();
  path.insert(path.end(), fv.bytes.begin(), fv.bytes.end());
  path.insert(path.end(), {dxe::dp::kEndType, dxe::dp::kEndEntire, dxe::dp::kEndLength, 0});
  Addr pathAddr = machine_.AllocateCopy(path.data(), path.size(), 8);
  Addr handle = 0;
  (void)AddInterface(DevicePathProtocolGuid(), dxe::kNativeInterface, pathAddr, &handle);
  fvHandle_ = handle;
  return fvHandle_;
}

Addr DxeCore::BuildFileDevicePath(const std::string& name) {
  // File-path node: header, then the name in UTF-16 with its terminating NUL.
  size_t nodeLength = 4 + 2 * (name.size() + 1);
  std::vector<uint8_t> path = {dxe::dp::kMediaType, dxe::dp::kMediaFilePath, static_cast<uint8_t>(nodeLength),
                               static_cast<uint8_t>(nodeLength >> 8)};
  for (char ch : name) {
    path.push_back(static_cast<uint8_t>(ch));
    path.push_back(0);
  }
  path.insert(path.end(), {0, 0});
  path.insert(path.end(), {dxe::dp::kEndType, dxe::dp::kEndEntire, dxe::dp::kEndLength, 0});
  return machine_.AllocateCopy(path.data(), path.size(), 8);
}

Addr DxeCore::LoadDriver(const std::string& name, Addr entry, Addr imageBase, uint64_t imageSize) {
  (void)entry;  // the dispatcher calls it; the record has no field for it
  Addr device = FirmwareVolumeHandle();
  Addr filePath = BuildFileDevicePath(name);
  Addr image = machine_.Allocate(dxe::li::kSize, 16);
  machine_.Write32(image + dxe::li::kRevisionOffset, dxe::li::kRevision);
  machine_.Write64(image + dxe::li::kParentHandle, 0);
  machine_.Write64(image + dxe::li::kSystemTable, systemTable_);
  machine_.Write64(image + dxe::li::kDeviceHandle, device);
  machine_.Write64(image + dxe::li::kFilePath, filePath);
  machine_.Write64(image + dxe::li::kImageBase, imageBase);
  machine_.Write64(image + dxe::li::kImageSize, imageSize);
  machine_.Write32(image + dxe::li::kImageCodeType, dxe::kBootServicesCode);
  machine_.Write32(image + dxe::li::kImageDataType, dxe::kBootServicesData);
  Addr handle = 0;
  (void)AddInterface(LoadedImageProtocolGuid(), dxe::kNativeInterface, image, &handle);
  return handle;
}

std::vector<std::string> DxeCore::MissingGuids(const std::vector<uint8_t>& depex) const {
  std::vector<std::string> missing;
  for (const Guid& g : PushedGuids(depex))
    if (!IsInstalled(g)) missing.push_back(GuidName(g));
  return missing;
}

DispatchReport DxeCore::Dispatch(const std::vector<DxeDriver>& drivers, const DispatchHooks& hooks) {
  DispatchReport report;
  const size_t count = drivers.size();
  std::vector<bool> done(count, false);
  std::vector<std::optional<DepexAssociation>> placed(count);
  for (size_t i = 0; i < count; ++i) placed[i] = AssociatedFile(drivers[i].depex);
  auto installed = [this](const Guid& g) { return IsInstalled(g); };
  auto ready = [&](size_t i) {
    if (done[i] || placed[i]) return false;
    Result<bool> holds = EvaluateDepex(drivers[i].depex, installed);
    return holds.ok() && holds.value();
  };
  size_t dispatched = 0;
  // Runs driver i with the drivers placed before and after it; false when the machine stopped.
  std::function<bool(size_t)> run = [&](size_t i) {
    done[i] = true;
    auto around = [&](bool before) {
      for (size_t j = 0; j < count; ++j)
        if (!done[j] && placed[j] && placed[j]->before == before && placed[j]->file == drivers[i].fileGuid &&
            !run(j))
          return false;
      return true;
    };
    if (!around(true)) return false;
    const DxeDriver& d = drivers[i];
    DriverRun r;
    r.name = d.name;
    r.imageHandle = LoadDriver(d.name, d.entry, d.imageBase, d.imageSize);
    Trace("module", {{"op", "dispatch"}, {"name", d.name}});
    try {
      if (options_.startRun) options_.startRun(d.name);
      ModuleStack::Scope scope(modules_, d.name, /*run=*/true);
      r.status = machine_.CallModule(d.entry, {r.imageHandle, systemTable_});
    } catch (const MachineStop& stop) {
      r.stop = stop;
      report.stop = stop;
      report.runs.push_back(std::move(r));
      return false;
    }
    Trace("module", {{"op", "return"}, {"name", d.name}, {"status", r.status}});
    report.runs.push_back(std::move(r));
    if (hooks.afterModule) hooks.afterModule(++dispatched);
    return around(false);
  };
  DispatchPicker picker(hooks.order, count);
  for (;;) {
    std::optional<size_t> next = picker.Next(ready);
    if (!next) {
      if (hooks.whenStuck && hooks.whenStuck()) continue;
      break;
    }
    if (!run(*next)) return report;
  }
  for (size_t i = 0; i < count; ++i) {
    if (done[i]) continue;
    BlockedDriver b;
    b.name = drivers[i].name;
    b.depex = DescribeDepex(drivers[i].depex);
    if (placed[i]) {
      std::string file = placed[i]->file.ToString();
      for (const DxeDriver& d : drivers)
        if (d.fileGuid == placed[i]->file) file = d.name;
      b.depex = std::string(placed[i]->before ? "BEFORE " : "AFTER ") + file + ", which was never dispatched";
      b.missing.push_back(file);
    } else {
      Result<bool> holds = EvaluateDepex(drivers[i].depex, installed);
      if (!holds.ok()) b.error = holds.error();
      b.missing = MissingGuids(drivers[i].depex);
    }
    report.blocked.push_back(std::move(b));
  }
  return report;
}

}  // namespace corvanix
