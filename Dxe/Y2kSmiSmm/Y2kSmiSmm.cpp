// Y2kSmiSmm: loads its own image into SMRAM and there registers an empty handler for the ICHn
// Y2K-rollover SMI source. It links no support library: SmmDriverInit keeps the same table
// pointers DxeLibInit would, plus the SMM ones, and registers no status-code notification.

#include "Y2kSmiSmm.h"

#include <ModuleEntry.h>
#include <Protocol/AuxServices.h>
#include <Protocol/SmmAuxServices.h>

EFI_SYSTEM_TABLE* gSystemTable = nullptr;
EFI_BOOT_SERVICES* gBootServices = nullptr;
EFI_RUNTIME_SERVICES* gRuntimeServices = nullptr;
EFI_SMM_BASE_PROTOCOL* gSmmBase = nullptr;
EFI_SMM_SYSTEM_TABLE* gSmst = nullptr;
VOID* gAuxServices = nullptr;
SMM_LOCATOR_PROTOCOL* gSmmLocator = nullptr;
VOID* gSmmAuxServices = nullptr;

namespace {

// The type bit that marks a node as of the type above, without changing the end test.
constexpr UINT8 kDevicePathTypeMask = 0x7F;

UINT16 NodeLength(CONST EFI_DEVICE_PATH_PROTOCOL* Node) {
  return static_cast<UINT16>(Node->Length[0] | (Node->Length[1] << 8));
}

bool IsEndOfEntirePath(CONST EFI_DEVICE_PATH_PROTOCOL* Node) {
  return (Node->Type & kDevicePathTypeMask) == END_DEVICE_PATH_TYPE &&
         Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

// Walks Path to its end-of-entire-path node. TRUE with *Size the bytes up to and including that
// node (0 for a NULL path); FALSE when a node other than the end node is shorter than a node
// header, since stepping by such a length would loop on the node or read into it as a header.
bool MeasureDevicePath(CONST EFI_DEVICE_PATH_PROTOCOL* Path, UINTN* Size) {
  *Size = 0;
  if (Path == nullptr) {
    return true;
  }
  CONST UINT8* Start = reinterpret_cast<CONST UINT8*>(Path);
  CONST UINT8* Node = Start;
  while (!IsEndOfEntirePath(reinterpret_cast<CONST EFI_DEVICE_PATH_PROTOCOL*>(Node))) {
    UINT16 Length = NodeLength(reinterpret_cast<CONST EFI_DEVICE_PATH_PROTOCOL*>(Node));
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return false;
    }
    Node += Length;
  }
  *Size = static_cast<UINTN>(Node - Start) + END_DEVICE_PATH_LENGTH;
  return true;
}

// The full path of AppendDevicePath with the reason when there is none.
// EFI_SUCCESS: *Result is the new path.
// EFI_INVALID_PARAMETER: First or Second is malformed.
// EFI_OUT_OF_RESOURCES, or AllocatePool's error: no pool for it.
EFI_STATUS BuildAppendedPath(CONST EFI_DEVICE_PATH_PROTOCOL* First, CONST EFI_DEVICE_PATH_PROTOCOL* Second,
                             EFI_DEVICE_PATH_PROTOCOL** Result) {
  *Result = nullptr;
  UINTN FirstSize = 0;
  UINTN SecondSize = 0;
  if (!MeasureDevicePath(First, &FirstSize) || !MeasureDevicePath(Second, &SecondSize)) {
    return EFI_INVALID_PARAMETER;
  }
  // One of the two end nodes is dropped when both paths are there. Two NULL paths give the empty
  // path, the end node alone: a caller walks the result to its end node, whatever it was given.
  UINTN Total = FirstSize + SecondSize;
  if (FirstSize != 0 && SecondSize != 0) {
    Total -= END_DEVICE_PATH_LENGTH;
  }
  if (Total == 0) {
    Total = END_DEVICE_PATH_LENGTH;
  }
  VOID* Buffer = nullptr;
  EFI_STATUS Status = gBootServices->AllocatePool(EfiBootServicesData, Total, &Buffer);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  *Result = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(Buffer);
  if (FirstSize == 0 && SecondSize == 0) {
    (*Result)->Type = END_DEVICE_PATH_TYPE;
    (*Result)->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
    (*Result)->Length[0] = static_cast<UINT8>(END_DEVICE_PATH_LENGTH);
    (*Result)->Length[1] = 0;
    return EFI_SUCCESS;
  }
  gBootServices->CopyMem(Buffer, First, FirstSize);
  // Second overwrites First's end node and brings its own.
  UINTN SecondOffset = FirstSize != 0 ? FirstSize - END_DEVICE_PATH_LENGTH : 0;
  gBootServices->CopyMem(static_cast<UINT8*>(Buffer) + SecondOffset, Second, SecondSize);
  return EFI_SUCCESS;
}

// The boot-services half of SmmDriverInit: the image's full path, handed to the SMM base.
// EFI_SUCCESS: ImageHandle NULL, or Register succeeded. Otherwise the error of either
// HandleProtocol, of building the path (see BuildAppendedPath) or of Register.
EFI_STATUS LoadIntoSmram(EFI_HANDLE ImageHandle) {
  if (ImageHandle == nullptr) {
    return EFI_SUCCESS;
  }
  VOID* Interface = nullptr;
  EFI_STATUS Status = gBootServices->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, &Interface);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_LOADED_IMAGE_PROTOCOL* LoadedImage = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(Interface);
  Interface = nullptr;
  Status = gBootServices->HandleProtocol(LoadedImage->DeviceHandle, &gEfiDevicePathProtocolGuid, &Interface);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_DEVICE_PATH_PROTOCOL* FullPath = nullptr;
  Status =
      BuildAppendedPath(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(Interface), LoadedImage->FilePath, &FullPath);
  if (EFI_ERROR(Status)) {
    // Register never sees a NULL or truncated path.
    return Status;
  }
  // The SMM base may keep the path for the image it loads, so the buffer is not freed.
  EFI_HANDLE SmmImageHandle = nullptr;
  Status = gSmmBase->Register(gSmmBase, FullPath, nullptr, 0, &SmmImageHandle, FALSE);
  return EFI_ERROR(Status) ? Status : EFI_SUCCESS;
}

}  // namespace

UINTN GetDevicePathSize(CONST EFI_DEVICE_PATH_PROTOCOL* Path) {
  UINTN Size = 0;
  return MeasureDevicePath(Path, &Size) ? Size : 0;
}

EFI_DEVICE_PATH_PROTOCOL* AppendDevicePath(CONST EFI_DEVICE_PATH_PROTOCOL* First,
                                           CONST EFI_DEVICE_PATH_PROTOCOL* Second) {
  EFI_DEVICE_PATH_PROTOCOL* Result = nullptr;
  (VOID) BuildAppendedPath(First, Second, &Result);
  return Result;
}

EFI_STATUS SmmDriverInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable, BOOLEAN* InSmm) {
  gSystemTable = SystemTable;
  gBootServices = SystemTable->BootServices;
  gRuntimeServices = SystemTable->RuntimeServices;

  (VOID) gBootServices->LocateProtocol(&gAuxServicesProtocolGuid, nullptr, &gAuxServices);

  VOID* Interface = nullptr;
  EFI_STATUS Status = gBootServices->LocateProtocol(&gEfiSmmBaseProtocolGuid, nullptr, &Interface);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Interface == nullptr) {
    // Found, but with no interface to call: as good as missing.
    return EFI_NOT_FOUND;
  }
  gSmmBase = static_cast<EFI_SMM_BASE_PROTOCOL*>(Interface);
  if (InSmm == nullptr) {
    return EFI_SUCCESS;
  }
  (VOID) gSmmBase->InSmm(gSmmBase, InSmm);
  if (!*InSmm) {
    return LoadIntoSmram(ImageHandle);
  }

  (VOID) gSmmBase->GetSmstLocation(gSmmBase, &gSmst);
  Interface = nullptr;
  (VOID) gBootServices->LocateProtocol(&gSmmLocatorProtocolGuid, nullptr, &Interface);
  gSmmLocator = static_cast<SMM_LOCATOR_PROTOCOL*>(Interface);
  if (gSmmLocator != nullptr) {
    (VOID) gSmmLocator->LocateProtocol(&gSmmAuxServicesProtocolGuid, nullptr, &gSmmAuxServices);
  }
  return EFI_SUCCESS;
}

VOID EFIAPI Y2kRolloverHandler(EFI_HANDLE DispatchHandle, EFI_SMM_ICHN_DISPATCH_CONTEXT* DispatchContext) {
  (VOID) DispatchHandle;
  (VOID) DispatchContext;
}

// EFI_SUCCESS: the boot-services copy, whatever SmmDriverInit found (also with no SMM base); the
// SMM copy once the handler is registered. In SMM, the error of LocateProtocol for the ICHn
// dispatch protocol (EFI_NOT_FOUND as well when it gives a NULL interface) or of its Register.
MODULE_ENTRY EFI_STATUS EFIAPI ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_HANDLE DispatchHandle = nullptr;
  BOOLEAN InSmm = FALSE;
  (VOID) SmmDriverInit(ImageHandle, SystemTable, &InSmm);
  if (!InSmm) {
    return EFI_SUCCESS;
  }
  VOID* Interface = nullptr;
  EFI_STATUS Status = gBootServices->LocateProtocol(&gEfiSmmIchnDispatchProtocolGuid, nullptr, &Interface);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Interface == nullptr) {
    return EFI_NOT_FOUND;
  }
  EFI_SMM_ICHN_DISPATCH_PROTOCOL* Ichn = static_cast<EFI_SMM_ICHN_DISPATCH_PROTOCOL*>(Interface);
  EFI_SMM_ICHN_DISPATCH_CONTEXT Context = {IchnY2KRollover};
  Status = Ichn->Register(Ichn, Y2kRolloverHandler, &Context, &DispatchHandle);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return EFI_SUCCESS;
}
