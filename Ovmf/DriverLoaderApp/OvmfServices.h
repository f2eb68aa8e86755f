// The boot and runtime services the loader application calls that no module of the package
// calls: image loading and starting, handle search and the machine's shutdown. The shared
// tables keep these as untyped slots; these are their prototypes.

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

#endif  // CORVANIX_OVMF_SERVICES_H_
