// The services the loader application calls that no module of the package calls: image loading
// and starting, handle search, page allocation, the machine's shutdown (the shared tables keep
// these as untyped slots; these are their prototypes), the drive's file system, and the DXE
// services table's dispatcher services.

#ifndef CORVANIX_OVMF_SERVICES_H_
#define CORVANIX_OVMF_SERVICES_H_

#include <Uefi/SystemTable.h>

// Loads an image from DevicePath (SourceBuffer NULL) under ParentImageHandle.
// EFI_SUCCESS; EFI_NOT_FOUND; EFI_LOAD_ERROR; EFI_UNSUPPORTED; EFI_SECURITY_VIOLATION; ...
typedef EFI_STATUS(EFIAPI* EFI_IMAGE_LOAD)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                           EFI_DEVICE_PATH_PROTOCOL* DevicePath, VOID* SourceBuffer,
                                           UINTN SourceSize, EFI_HANDLE* ImageHandle);

// Runs a loaded image's entry point and returns its status. A driver that returns an error is
// unloaded again by the core.
typedef EFI_STATUS(EFIAPI* EFI_IMAGE_START)(EFI_HANDLE ImageHandle, UINTN* ExitDataSize, CHAR16** ExitData);

enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles = 0, ByRegisterNotify = 1, ByProtocol = 2 };

// Fills Buffer with the handles found; EFI_BUFFER_TOO_SMALL with *BufferSize set when it does not
// fit; EFI_NOT_FOUND when there are none.
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_HANDLE)(EFI_LOCATE_SEARCH_TYPE SearchType, CONST EFI_GUID* Protocol,
                                              VOID* SearchKey, UINTN* BufferSize, EFI_HANDLE* Buffer);

// Resets or powers off the machine; does not return.
typedef VOID(EFIAPI* EFI_RESET_SYSTEM)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                                       VOID* ResetData);

inline constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
inline constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;
// A file of a firmware volume: the node carries the file's GUID (the path of every image the
// DXE dispatcher loads from a volume, relative to the volume's handle).
inline constexpr UINT8 MEDIA_FV_FILE_DP = 0x06;
inline constexpr UINT16 MEDIA_FV_FILE_DP_LENGTH = 20;

// Allocates Pages 4 KiB pages anywhere (Type 0), *Memory receiving the first.
// EFI_SUCCESS; EFI_OUT_OF_RESOURCES; EFI_INVALID_PARAMETER.
typedef EFI_STATUS(EFIAPI* EFI_ALLOCATE_PAGES)(UINT32 Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                               EFI_PHYSICAL_ADDRESS* Memory);
inline constexpr UINT32 AllocateAnyPages = 0;

// ---- The drive's file system ----

inline constexpr EFI_GUID gEfiSimpleFileSystemProtocolGuid = {
    0x964E5B22, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

inline constexpr UINT64 EFI_FILE_MODE_READ = 0x1;
// SetPosition to this position moves to the end of the file.
inline constexpr UINT64 EFI_FILE_POSITION_END = ~0ULL;

struct EFI_FILE_PROTOCOL;
// Opens FileName relative to This (a path from the root starts with a backslash).
typedef EFI_STATUS(EFIAPI* EFI_FILE_OPEN)(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** NewHandle,
                                          CONST CHAR16* FileName, UINT64 OpenMode, UINT64 Attributes);
typedef EFI_STATUS(EFIAPI* EFI_FILE_CLOSE)(EFI_FILE_PROTOCOL* This);
// Reads up to *BufferSize bytes from the current position; *BufferSize receives how many came
// (0 at the end of the file).
typedef EFI_STATUS(EFIAPI* EFI_FILE_READ)(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_FILE_GET_POSITION)(EFI_FILE_PROTOCOL* This, UINT64* Position);
typedef EFI_STATUS(EFIAPI* EFI_FILE_SET_POSITION)(EFI_FILE_PROTOCOL* This, UINT64 Position);

struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_FILE_OPEN Open;
  EFI_FILE_CLOSE Close;
  VOID* Delete;
  EFI_FILE_READ Read;
  VOID* Write;
  EFI_FILE_GET_POSITION GetPosition;
  EFI_FILE_SET_POSITION SetPosition;
  VOID* GetInfo;
  VOID* SetInfo;
  VOID* Flush;
};
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 0x20 && offsetof(EFI_FILE_PROTOCOL, SetPosition) == 0x38,
              "EFI_FILE_PROTOCOL slots");

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI* OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* This, EFI_FILE_PROTOCOL** Root);
};

// ---- DXE services: the dispatcher ----

// The system configuration table's entry for the DXE services table.
inline constexpr EFI_GUID gDxeServicesTableGuid = {
    0x05AD34BA, 0x6F02, 0x4214, {0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9}};
inline constexpr UINT64 DXE_SERVICES_SIGNATURE = 0x565245535F455844ULL;  // "DXE_SERV"

// Runs every driver of the known volumes whose DEPEX holds, until none is left that can run.
// EFI_SUCCESS (one or more ran); EFI_NOT_FOUND (none); EFI_ALREADY_STARTED (called from a
// driver the dispatcher is running).
typedef EFI_STATUS(EFIAPI* EFI_DISPATCH)();
// Makes the volume at FirmwareVolumeHeader (Size bytes, memory-mapped, kept for good) known to
// the dispatcher; its drivers run on the next Dispatch. EFI_SUCCESS with the volume's new handle;
// EFI_VOLUME_CORRUPTED; EFI_OUT_OF_RESOURCES; EFI_SECURITY_VIOLATION.
typedef EFI_STATUS(EFIAPI* EFI_PROCESS_FIRMWARE_VOLUME)(CONST VOID* FirmwareVolumeHeader, UINTN Size,
                                                        EFI_HANDLE* FirmwareVolumeHandle);

struct EFI_DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // The global coherency domain services: memory and I/O space (not called here)
  VOID* GcdServices[13];
  // Dispatcher services
  EFI_DISPATCH Dispatch;
  VOID* Schedule;
  VOID* Trust;
  EFI_PROCESS_FIRMWARE_VOLUME ProcessFirmwareVolume;
};
static_assert(offsetof(EFI_DXE_SERVICES, Dispatch) == 0x80 &&
                  offsetof(EFI_DXE_SERVICES, ProcessFirmwareVolume) == 0x98,
              "DXE services: header, 13 memory and I/O services, then the dispatcher's");

#endif  // CORVANIX_OVMF_SERVICES_H_
