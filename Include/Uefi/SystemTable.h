// DXE interfaces of the UEFI standard that this package uses: the
// system table, the boot and runtime services tables, events, the device
// path and loaded-image protocols, the ready-to-boot event group and the
// status-code runtime protocol.
//
// DXE drivers are x64 with EFIAPI = ms_abi. The layouts also compile in the
// 32-bit build, where every pointer slot is 4 bytes.

#ifndef CORVANIX_UEFI_SYSTEM_TABLE_H_
#define CORVANIX_UEFI_SYSTEM_TABLE_H_

#include <Uefi/BaseTypes.h>
#include <Uefi/SharedTables.h>

struct EFI_SYSTEM_TABLE;
struct EFI_BOOT_SERVICES;
struct EFI_RUNTIME_SERVICES;
struct EFI_DEVICE_PATH_PROTOCOL;

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

inline constexpr UINT32 EVT_TIMER = 0x80000000;
inline constexpr UINT32 EVT_RUNTIME = 0x40000000;
inline constexpr UINT32 EVT_NOTIFY_WAIT = 0x00000100;
inline constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200;
inline constexpr UINT32 EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201;
inline constexpr UINT32 EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202;

// Notification function of an event; runs at the event's notify TPL with the
// context given when the event was created.
typedef VOID(EFIAPI* EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID* Context);

// Event group signalled by the boot manager before it boots a boot option.
inline constexpr EFI_GUID gEfiEventReadyToBootGuid = {
    0x7CE88FB3, 0x4BD7, 0x4679, {0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B}};

// ---------------------------------------------------------------------------
// Protocol interfaces
// ---------------------------------------------------------------------------

enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE = 0 };

static_assert(sizeof(EFI_INTERFACE_TYPE) == 4, "EFI_INTERFACE_TYPE is 32-bit");

// Standard DXE driver and application entry point.
typedef EFI_STATUS(EFIAPI* EFI_IMAGE_ENTRY_POINT)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// ---------------------------------------------------------------------------
// Boot services
// ---------------------------------------------------------------------------

// Raises the task priority level to NewTpl and returns the previous level.
typedef EFI_TPL(EFIAPI* EFI_RAISE_TPL)(EFI_TPL NewTpl);

// Restores the task priority level to OldTpl; pending notifications above it
// run before the call returns.
typedef VOID(EFIAPI* EFI_RESTORE_TPL)(EFI_TPL OldTpl);

// Allocates Size bytes of PoolType memory, 8-byte aligned.
// EFI_SUCCESS; EFI_OUT_OF_RESOURCES; EFI_INVALID_PARAMETER (bad type,
// Buffer NULL).
typedef EFI_STATUS(EFIAPI* EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);

// Frees pool memory. EFI_SUCCESS; EFI_INVALID_PARAMETER (not pool memory).
typedef EFI_STATUS(EFIAPI* EFI_FREE_POOL)(VOID* Buffer);

// Creates an event of Type (EVT_*). NotifyFunction and NotifyContext are
// used for EVT_NOTIFY_SIGNAL and EVT_NOTIFY_WAIT.
// EFI_SUCCESS; EFI_INVALID_PARAMETER (bad type or TPL, Event NULL);
// EFI_OUT_OF_RESOURCES.
typedef EFI_STATUS(EFIAPI* EFI_CREATE_EVENT)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                             VOID* NotifyContext, EFI_EVENT* Event);

// Creates an event that belongs to the event group EventGroup (optional);
// signalling any member signals the whole group.
// EFI_SUCCESS; EFI_INVALID_PARAMETER; EFI_OUT_OF_RESOURCES.
typedef EFI_STATUS(EFIAPI* EFI_CREATE_EVENT_EX)(UINT32 Type, EFI_TPL NotifyTpl,
                                                EFI_EVENT_NOTIFY NotifyFunction, CONST VOID* NotifyContext,
                                                CONST EFI_GUID* EventGroup, EFI_EVENT* Event);

// Signals an event (and its group). A notification whose TPL is above the
// caller's runs before the call returns. EFI_SUCCESS.
typedef EFI_STATUS(EFIAPI* EFI_SIGNAL_EVENT)(EFI_EVENT Event);

// Closes an event and removes it from its group. EFI_SUCCESS.
typedef EFI_STATUS(EFIAPI* EFI_CLOSE_EVENT)(EFI_EVENT Event);

// Adds a protocol interface to *Handle, creating a new handle when *Handle
// is NULL, and signals the events registered for the protocol. Interface is
// const here (the UEFI headers leave it non-const) so that constant module
// data can be installed as it is; the ABI is the same.
// EFI_SUCCESS; EFI_INVALID_PARAMETER (already on the handle, bad type);
// EFI_OUT_OF_RESOURCES.
typedef EFI_STATUS(EFIAPI* EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE* Handle, CONST EFI_GUID* Protocol,
                                                           EFI_INTERFACE_TYPE InterfaceType,
                                                           CONST VOID* Interface);

// Returns the interface of Protocol on Handle.
// EFI_SUCCESS; EFI_UNSUPPORTED (not on the handle); EFI_INVALID_PARAMETER.
typedef EFI_STATUS(EFIAPI* EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, CONST EFI_GUID* Protocol,
                                                VOID** Interface);

// Signals Event whenever an interface of Protocol is installed; *Registration
// receives the key for LocateHandle/LocateProtocol.
// EFI_SUCCESS; EFI_OUT_OF_RESOURCES; EFI_INVALID_PARAMETER.
typedef EFI_STATUS(EFIAPI* EFI_REGISTER_PROTOCOL_NOTIFY)(CONST EFI_GUID* Protocol, EFI_EVENT Event,
                                                         VOID** Registration);

// Returns the first installed interface of Protocol, or with Registration
// the next one installed since the last call with that key.
// EFI_SUCCESS; EFI_NOT_FOUND; EFI_INVALID_PARAMETER (Interface NULL).
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_PROTOCOL)(CONST EFI_GUID* Protocol, VOID* Registration,
                                                VOID** Interface);

// Copies Length bytes; the ranges may overlap.
typedef VOID(EFIAPI* EFI_COPY_MEM)(VOID* Destination, CONST VOID* Source, UINTN Length);

// Fills Size bytes with Value.
typedef VOID(EFIAPI* EFI_SET_MEM)(VOID* Buffer, UINTN Size, UINT8 Value);

// Waits at least Microseconds. EFI_SUCCESS.
typedef EFI_STATUS(EFIAPI* EFI_STALL)(UINTN Microseconds);

inline constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544F4F42ULL;  // "BOOTSERV"

// The boot services table. Services this package and the simulator do not
// call are kept as untyped slots; slot order is that of the standard.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;

  // Task priority services
  EFI_RAISE_TPL RaiseTPL;
  EFI_RESTORE_TPL RestoreTPL;

  // Memory services
  VOID* AllocatePages;
  VOID* FreePages;
  VOID* GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;

  // Event and timer services
  EFI_CREATE_EVENT CreateEvent;
  VOID* SetTimer;
  VOID* WaitForEvent;
  EFI_SIGNAL_EVENT SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  VOID* CheckEvent;

  // Protocol handler services
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  VOID* ReinstallProtocolInterface;
  VOID* UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  VOID* Reserved;
  EFI_REGISTER_PROTOCOL_NOTIFY RegisterProtocolNotify;
  VOID* LocateHandle;
  VOID* LocateDevicePath;
  VOID* InstallConfigurationTable;

  // Image services
  VOID* LoadImage;
  VOID* StartImage;
  VOID* Exit;
  VOID* UnloadImage;
  VOID* ExitBootServices;

  // Miscellaneous services
  VOID* GetNextMonotonicCount;
  EFI_STALL Stall;
  VOID* SetWatchdogTimer;

  // Driver support services
  VOID* ConnectController;
  VOID* DisconnectController;

  // Open and close protocol services
  VOID* OpenProtocol;
  VOID* CloseProtocol;
  VOID* OpenProtocolInformation;

  // Library services
  VOID* ProtocolsPerHandle;
  VOID* LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  VOID* InstallMultipleProtocolInterfaces;
  VOID* UninstallMultipleProtocolInterfaces;

  // 32-bit CRC services
  VOID* CalculateCrc32;

  // Miscellaneous services
  EFI_COPY_MEM CopyMem;
  EFI_SET_MEM SetMem;
  EFI_CREATE_EVENT_EX CreateEventEx;
};

// x64 offsets are those of the UEFI standard; IA32 has 4-byte slots.
#define CORVANIX_BS_OFFSET(x64, ia32) (sizeof(VOID*) == 8 ? (x64) : (ia32))
static_assert(offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 0x18, "RaiseTPL");
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == CORVANIX_BS_OFFSET(0x40, 0x2C), "AllocatePool");
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == CORVANIX_BS_OFFSET(0x50, 0x34), "CreateEvent");
static_assert(offsetof(EFI_BOOT_SERVICES, SignalEvent) == CORVANIX_BS_OFFSET(0x68, 0x40), "SignalEvent");
static_assert(offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == CORVANIX_BS_OFFSET(0x80, 0x4C),
              "InstallProtocolInterface");
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == CORVANIX_BS_OFFSET(0x98, 0x58),
              "HandleProtocol");
static_assert(offsetof(EFI_BOOT_SERVICES, RegisterProtocolNotify) == CORVANIX_BS_OFFSET(0xA8, 0x60),
              "RegisterProtocolNotify");
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == CORVANIX_BS_OFFSET(0xF8, 0x88), "Stall");
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == CORVANIX_BS_OFFSET(0x140, 0xAC),
              "LocateProtocol");
static_assert(offsetof(EFI_BOOT_SERVICES, CopyMem) == CORVANIX_BS_OFFSET(0x160, 0xBC), "CopyMem");
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == CORVANIX_BS_OFFSET(0x170, 0xC4), "CreateEventEx");
static_assert(sizeof(EFI_BOOT_SERVICES) == CORVANIX_BS_OFFSET(0x178, 0xC8),
              "EFI_BOOT_SERVICES: header and 44 slots");

// ---------------------------------------------------------------------------
// Runtime services
// ---------------------------------------------------------------------------

inline constexpr UINT64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544E5552ULL;  // "RUNTSERV"

// The runtime services table; no service is called by this package.
struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  VOID* GetTime;
  VOID* SetTime;
  VOID* GetWakeupTime;
  VOID* SetWakeupTime;
  VOID* SetVirtualAddressMap;
  VOID* ConvertPointer;
  VOID* GetVariable;
  VOID* GetNextVariableName;
  VOID* SetVariable;
  VOID* GetNextHighMonotonicCount;
  VOID* ResetSystem;
  VOID* UpdateCapsule;
  VOID* QueryCapsuleCapabilities;
  VOID* QueryVariableInfo;
};

static_assert(offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == CORVANIX_BS_OFFSET(0x68, 0x40), "ResetSystem");
static_assert(sizeof(EFI_RUNTIME_SERVICES) == CORVANIX_BS_OFFSET(0x88, 0x50),
              "EFI_RUNTIME_SERVICES: header and 14 slots");

// ---------------------------------------------------------------------------
// System table
// ---------------------------------------------------------------------------

inline constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ULL;  // "IBI SYST"

struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  VOID* VendorTable;
};

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16* FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  VOID* ConIn;  // EFI_SIMPLE_TEXT_INPUT_PROTOCOL (unused)
  EFI_HANDLE ConsoleOutHandle;
  VOID* ConOut;  // EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL (unused)
  EFI_HANDLE StandardErrorHandle;
  VOID* StdErr;  // EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL (unused)
  EFI_RUNTIME_SERVICES* RuntimeServices;
  EFI_BOOT_SERVICES* BootServices;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* ConfigurationTable;
};

static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareRevision) == CORVANIX_BS_OFFSET(0x20, 0x1C),
              "FirmwareRevision");
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == CORVANIX_BS_OFFSET(0x58, 0x38),
              "RuntimeServices");
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == CORVANIX_BS_OFFSET(0x60, 0x3C), "BootServices");
static_assert(sizeof(EFI_SYSTEM_TABLE) == CORVANIX_BS_OFFSET(0x78, 0x48), "EFI_SYSTEM_TABLE");

// ---------------------------------------------------------------------------
// Device path protocol
// ---------------------------------------------------------------------------

inline constexpr EFI_GUID gEfiDevicePathProtocolGuid = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// Header of every device path node. Length (little-endian, split in two
// bytes so that nodes need no alignment) covers the whole node.
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];
};

static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4 && alignof(EFI_DEVICE_PATH_PROTOCOL) == 1,
              "device path node header: 4 bytes, byte-aligned");

inline constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;
inline constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;
inline constexpr UINT8 END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;
inline constexpr UINT16 END_DEVICE_PATH_LENGTH = 4;  // the end node is a bare header

// ---------------------------------------------------------------------------
// Loaded image protocol
// ---------------------------------------------------------------------------

inline constexpr EFI_GUID gEfiLoadedImageProtocolGuid = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

inline constexpr UINT32 EFI_LOADED_IMAGE_PROTOCOL_REVISION = 0x1000;

// Unloads the image. EFI_SUCCESS; an error from the image's unload handler.
typedef EFI_STATUS(EFIAPI* EFI_IMAGE_UNLOAD)(EFI_HANDLE ImageHandle);

// Installed by the core on every loaded image's handle.
struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE* SystemTable;

  // Source of the image
  EFI_HANDLE DeviceHandle;             // device the image was loaded from
  EFI_DEVICE_PATH_PROTOCOL* FilePath;  // file path of the image on that device
  VOID* Reserved;

  // Load options
  UINT32 LoadOptionsSize;
  VOID* LoadOptions;

  // Where the image was loaded
  VOID* ImageBase;
  alignas(8) UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  EFI_IMAGE_UNLOAD Unload;
};

static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == CORVANIX_BS_OFFSET(0x18, 0x0C),
              "DeviceHandle");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, FilePath) == CORVANIX_BS_OFFSET(0x20, 0x10), "FilePath");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == CORVANIX_BS_OFFSET(0x40, 0x20), "ImageBase");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == CORVANIX_BS_OFFSET(0x48, 0x28), "ImageSize");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == CORVANIX_BS_OFFSET(0x58, 0x38), "Unload");
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == CORVANIX_BS_OFFSET(0x60, 0x40),
              "EFI_LOADED_IMAGE_PROTOCOL");

// ---------------------------------------------------------------------------
// Status-code runtime protocol
// ---------------------------------------------------------------------------

inline constexpr EFI_GUID gEfiStatusCodeRuntimeProtocolGuid = {
    0xD2B2B828, 0x0826, 0x48A7, {0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0}};

// Reports a status code to the firmware's listeners. CallerId and Data are
// optional. EFI_SUCCESS; EFI_DEVICE_ERROR (no listener could take it).
typedef EFI_STATUS(EFIAPI* EFI_REPORT_STATUS_CODE)(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                                   UINT32 Instance, CONST EFI_GUID* CallerId,
                                                   CONST EFI_STATUS_CODE_DATA* Data);

struct EFI_STATUS_CODE_RUNTIME_PROTOCOL {
  EFI_REPORT_STATUS_CODE ReportStatusCode;  // first member: copied by DxeLibInit's notify
};

static_assert(offsetof(EFI_STATUS_CODE_RUNTIME_PROTOCOL, ReportStatusCode) == 0 &&
                  sizeof(EFI_STATUS_CODE_RUNTIME_PROTOCOL) == sizeof(VOID*),
              "status-code runtime protocol is one function pointer");

#undef CORVANIX_BS_OFFSET

#endif  // CORVANIX_UEFI_SYSTEM_TABLE_H_
