// DriverLoaderApp (\EFI\BOOT\BOOTX64.EFI of the OVMF run): the package's DXE drivers under a UEFI
// core that is not ours.
//
// It loads the two outside components of the run (the EC route that records writes, the token
// registry), then dispatches the package's drivers from \CORVANIX\ on the drive it was loaded
// from: pass after pass, in plan order, each driver whose DEPEX holds is loaded and started.
// Then it prints every published interface (the pieces of PublishedInterfaces.h), signals the
// ready-to-boot group twice, prints the EC writes recorded, and powers the machine off.
//
// Output: one JSON object per line on COM1 (written straight to the UART at 0x3F8, which OVMF
// has set up for its own console), each line starting with OVMF_LINE_MARKER so the reader can
// pick them out of the firmware's own console output.

#include <Protocol/EcRegister.h>
#include <Protocol/SmmBase.h>
#include <Uefi/SystemTable.h>

#include "DispatchPlan.h"
#include "EcWriteLog.h"
#include "OvmfPlan.h"
#include "OvmfServices.h"
#include "PublishedInterfaces.h"

using namespace corvanix_ovmf;

namespace {

EFI_BOOT_SERVICES* mBootServices = nullptr;

// ---- Console: COM1, polled ----

constexpr UINT16 kCom1 = 0x3F8;
constexpr UINT16 kLineStatus = kCom1 + 5;
constexpr UINT8 kTransmitterEmpty = 0x20;
// A UART that never empties must not hang the run: after this many polls the byte is written
// anyway (QEMU's UART is always ready; the bound only matters on a broken machine).
constexpr UINT32 kTransmitPolls = 100000;

UINT8 In8(UINT16 Port) {
  UINT8 Value;
  __asm__ volatile("inb %1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

VOID Out8(UINT16 Port, UINT8 Value) { __asm__ volatile("outb %0, %1" : : "a"(Value), "Nd"(Port)); }

VOID PutChar(char C) {
  for (UINT32 i = 0; i < kTransmitPolls && (In8(kLineStatus) & kTransmitterEmpty) == 0; ++i) {
  }
  Out8(kCom1, static_cast<UINT8>(C));
}

VOID PutText(const char* Text) {
  while (*Text != '\0') PutChar(*Text++);
}

VOID PutDecimal(UINT64 Value) {
  char Digits[24];
  UINT32 n = 0;
  do {
    Digits[n++] = static_cast<char>('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  while (n != 0) PutChar(Digits[--n]);
}

VOID PutHexByte(UINT8 Value) {
  const char* kDigits = "0123456789abcdef";
  PutChar(kDigits[Value >> 4]);
  PutChar(kDigits[Value & 0xF]);
}

// A JSON line: Begin("driver") ... End(). Names and text values are plain ASCII without quotes.
VOID Begin(const char* Kind) {
  PutText(OVMF_LINE_MARKER "{\"kind\":\"");
  PutText(Kind);
  PutChar('"');
}
VOID Text(const char* Name, const char* Value) {
  PutText(",\"");
  PutText(Name);
  PutText("\":\"");
  PutText(Value);
  PutChar('"');
}
VOID Number(const char* Name, UINT64 Value) {
  PutText(",\"");
  PutText(Name);
  PutText("\":");
  PutDecimal(Value);
}
VOID Bool(const char* Name, bool Value) {
  PutText(",\"");
  PutText(Name);
  PutText(Value ? "\":true" : "\":false");
}
VOID End() { PutText("}\r\n"); }

// ---- Loaded images, for following and printing pointers ----

struct LoadedRange {
  const char* Name;
  UINT64 Base;
  UINT64 Size;
};

constexpr UINT32 kMaxImages = 40;
LoadedRange mImages[kMaxImages];
UINT32 mImageCount = 0;

VOID RememberImage(const char* Name, EFI_HANDLE Image) {
  VOID* Interface = nullptr;
  if (mImageCount == kMaxImages ||
      EFI_ERROR(mBootServices->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, &Interface)))
    return;
  const EFI_LOADED_IMAGE_PROTOCOL* Loaded = static_cast<const EFI_LOADED_IMAGE_PROTOCOL*>(Interface);
  mImages[mImageCount++] = {Name, reinterpret_cast<UINT64>(Loaded->ImageBase), Loaded->ImageSize};
}

// The image that holds [Address, Address + Length), or nullptr.
const LoadedRange* ImageHolding(UINT64 Address, UINT64 Length) {
  for (UINT32 i = 0; i < mImageCount; ++i) {
    const LoadedRange& r = mImages[i];
    if (Address >= r.Base && Length <= r.Size && Address - r.Base <= r.Size - Length) return &r;
  }
  return nullptr;
}

UINT64 ReadPointer(UINT64 Address) {
  const volatile UINT8* p = reinterpret_cast<const volatile UINT8*>(Address);
  UINT64 Value = 0;
  for (UINT32 i = 0; i < kPointerSize; ++i) Value |= static_cast<UINT64>(p[i]) << (8 * i);
  return Value;
}

// ---- Device paths of the driver files ----

constexpr UINT32 kPathBufferSize = 1024;
UINT8 mPathBuffer[kPathBufferSize];
const EFI_DEVICE_PATH_PROTOCOL* mDevicePath = nullptr;  // the drive this application came from
UINTN mDevicePathBytes = 0;                             // without its end node

UINT16 NodeLength(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  return static_cast<UINT16>(Node->Length[0] | (Node->Length[1] << 8));
}

// Finds the device path of the drive this application was loaded from. False when the core
// gives none.
bool FindDrive(EFI_HANDLE ImageHandle) {
  VOID* Interface = nullptr;
  if (EFI_ERROR(mBootServices->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, &Interface)))
    return false;
  EFI_HANDLE Device = static_cast<const EFI_LOADED_IMAGE_PROTOCOL*>(Interface)->DeviceHandle;
  if (EFI_ERROR(mBootServices->HandleProtocol(Device, &gEfiDevicePathProtocolGuid, &Interface))) return false;
  mDevicePath = static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Interface);
  const UINT8* p = reinterpret_cast<const UINT8*>(mDevicePath);
  UINTN Offset = 0;
  for (;;) {
    const EFI_DEVICE_PATH_PROTOCOL* Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(p + Offset);
    if ((Node->Type & 0x7F) == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) break;
    UINT16 Length = NodeLength(Node);
    if (Length < 4 || Offset + Length > kPathBufferSize / 2) return false;
    Offset += Length;
  }
  mDevicePathBytes = Offset;
  return true;
}

// The drive's path with a file-path node \CORVANIX\<Name>.efi and an end node, or nullptr when
// it does not fit.
EFI_DEVICE_PATH_PROTOCOL* DriverPath(const CHAR16* Name) {
  static constexpr CHAR16 kFolder[] = u"\\CORVANIX\\";
  static constexpr CHAR16 kSuffix[] = u".efi";
  CHAR16 File[128];
  UINT32 n = 0;
  for (const CHAR16* s = kFolder; *s != 0; ++s) File[n++] = *s;
  for (const CHAR16* s = Name; *s != 0; ++s) {
    if (n + 8 >= sizeof(File) / sizeof(File[0])) return nullptr;
    File[n++] = *s;
  }
  for (const CHAR16* s = kSuffix; *s != 0; ++s) File[n++] = *s;
  File[n++] = 0;
  UINTN NodeBytes = 4 + n * sizeof(CHAR16);
  if (mDevicePathBytes + NodeBytes + 4 > kPathBufferSize) return nullptr;
  const UINT8* Device = reinterpret_cast<const UINT8*>(mDevicePath);
  for (UINTN i = 0; i < mDevicePathBytes; ++i) mPathBuffer[i] = Device[i];
  UINT8* Node = mPathBuffer + mDevicePathBytes;
  Node[0] = MEDIA_DEVICE_PATH;
  Node[1] = MEDIA_FILEPATH_DP;
  Node[2] = static_cast<UINT8>(NodeBytes);
  Node[3] = static_cast<UINT8>(NodeBytes >> 8);
  for (UINT32 i = 0; i < n; ++i) {
    Node[4 + 2 * i] = static_cast<UINT8>(File[i]);
    Node[5 + 2 * i] = static_cast<UINT8>(File[i] >> 8);
  }
  UINT8* EndNode = Node + NodeBytes;
  EndNode[0] = END_DEVICE_PATH_TYPE;
  EndNode[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  EndNode[2] = END_DEVICE_PATH_LENGTH;
  EndNode[3] = 0;
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(mPathBuffer);
}

// ---- Loading and dispatch ----

UINT64 CountHandles() {
  UINTN Size = 0;
  EFI_LOCATE_HANDLE LocateHandle = reinterpret_cast<EFI_LOCATE_HANDLE>(mBootServices->LocateHandle);
  (VOID) LocateHandle(AllHandles, nullptr, nullptr, &Size, nullptr);
  return Size / sizeof(EFI_HANDLE);
}

bool IsInstalled(const EFI_GUID* Guid) {
  UINTN Size = 0;
  EFI_LOCATE_HANDLE LocateHandle = reinterpret_cast<EFI_LOCATE_HANDLE>(mBootServices->LocateHandle);
  return LocateHandle(ByProtocol, Guid, nullptr, &Size, nullptr) == EFI_BUFFER_TOO_SMALL;
}

// Loads and starts one driver file; prints a `driver` line (or `outside` for the run's own
// components): the LoadImage status, the entry's status and how many handles the entry made.
VOID RunDriver(EFI_HANDLE Parent, const char* Kind, const char* Name, const CHAR16* FileName) {
  EFI_IMAGE_LOAD LoadImage = reinterpret_cast<EFI_IMAGE_LOAD>(mBootServices->LoadImage);
  EFI_IMAGE_START StartImage = reinterpret_cast<EFI_IMAGE_START>(mBootServices->StartImage);
  EFI_DEVICE_PATH_PROTOCOL* Path = DriverPath(FileName);
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Load =
      Path == nullptr ? EFI_BAD_BUFFER_SIZE : LoadImage(FALSE, Parent, Path, nullptr, 0, &Image);
  Begin(Kind);
  Text("name", Name);
  Number("load", Load);
  if (!EFI_ERROR(Load)) {
    RememberImage(Name, Image);
    UINT64 Before = CountHandles();
    EFI_STATUS Status = StartImage(Image, nullptr, nullptr);
    UINT64 After = CountHandles();
    Number("status", Status);
    Number("handles", After >= Before ? After - Before : 0);
  }
  End();
}

constexpr UINT32 kDepexStack = 64;

// Whether a DEPEX program holds now. *Malformed is set for a program this dispatcher cannot
// evaluate (stack overflow or underflow, a PUSH cut short, an unknown opcode, no END); such a
// driver never runs.
bool DepexHolds(const PlannedDriver& Driver, bool* Malformed) {
  bool Stack[kDepexStack];
  UINT32 Depth = 0;
  *Malformed = true;
  for (UINT32 i = 0; i < Driver.DepexSize;) {
    UINT8 Op = Driver.Depex[i++];
    switch (Op) {
      case 0x02: {  // PUSH
        if (i + sizeof(EFI_GUID) > Driver.DepexSize || Depth == kDepexStack) return false;
        EFI_GUID Guid;
        UINT8* g = reinterpret_cast<UINT8*>(&Guid);
        for (UINT32 k = 0; k < sizeof(EFI_GUID); ++k) g[k] = Driver.Depex[i + k];
        i += sizeof(EFI_GUID);
        Stack[Depth++] = IsInstalled(&Guid);
        break;
      }
      case 0x03:  // AND
      case 0x04:  // OR
        if (Depth < 2) return false;
        --Depth;
        Stack[Depth - 1] =
            Op == 0x03 ? (Stack[Depth - 1] && Stack[Depth]) : (Stack[Depth - 1] || Stack[Depth]);
        break;
      case 0x05:  // NOT
        if (Depth < 1) return false;
        Stack[Depth - 1] = !Stack[Depth - 1];
        break;
      case 0x06:  // TRUE
      case 0x07:  // FALSE
        if (Depth == kDepexStack) return false;
        Stack[Depth++] = Op == 0x06;
        break;
      case 0x08:  // END
        if (Depth != 1) return false;
        *Malformed = false;
        return Stack[0];
      default:
        return false;
    }
  }
  return false;
}

VOID Dispatch(EFI_HANDLE Parent) {
  bool Started[kPlannedDriverCount] = {};
  bool Malformed[kPlannedDriverCount] = {};
  for (bool Progress = true; Progress;) {
    Progress = false;
    for (UINT32 i = 0; i < kPlannedDriverCount; ++i) {
      if (Started[i] || !DepexHolds(kPlannedDrivers[i], &Malformed[i])) continue;
      Started[i] = true;
      Progress = true;
      RunDriver(Parent, "driver", kPlannedDrivers[i].Name, kPlannedDrivers[i].FileName);
    }
  }
  for (UINT32 i = 0; i < kPlannedDriverCount; ++i) {
    if (Started[i]) continue;
    Begin("blocked");
    Text("name", kPlannedDrivers[i].Name);
    Text("why", Malformed[i] ? "malformed DEPEX" : "DEPEX never held");
    End();
  }
}

// ---- Published interfaces ----

VOID PrintPiece(const PublishedInterface& Interface, UINT32 Index, UINT64 Root) {
  const InterfacePiece& Piece = Interface.Pieces[Index];
  Begin("piece");
  Text("name", Interface.Name);
  Number("piece", Index);
  UINT64 Address = Root;
  for (UINT32 d = 0; d < Piece.Depth; ++d) {
    if (ImageHolding(Address + Piece.Path[d], kPointerSize) == nullptr) {
      Text("error", "path leads outside the loaded images");
      Number("step", d);
      End();
      return;
    }
    Address = ReadPointer(Address + Piece.Path[d]);
  }
  if (ImageHolding(Address, Piece.Length) == nullptr) {
    Text("error", "bytes lie outside the loaded images");
    End();
    return;
  }
  const volatile UINT8* Bytes = reinterpret_cast<const volatile UINT8*>(Address);
  PutText(",\"targets\":[");
  for (UINT32 k = 0; k < Piece.PointerCount; ++k) {
    const LoadedRange* Target = ImageHolding(ReadPointer(Address + Piece.Pointers[k]), 1);
    PutText(k == 0 ? "\"" : ",\"");
    PutText(Target == nullptr ? "" : Target->Name);
    PutChar('"');
  }
  PutText("],\"bytes\":\"");
  for (UINT32 i = 0; i < Piece.Length;) {
    // A pointer slot is printed as the offset of its target in the image that holds it.
    UINT32 k = 0;
    while (k < Piece.PointerCount && Piece.Pointers[k] != i) ++k;
    if (k < Piece.PointerCount) {
      UINT64 Value = ReadPointer(Address + i);
      const LoadedRange* Target = ImageHolding(Value, 1);
      if (Target != nullptr) Value -= Target->Base;
      for (UINT32 b = 0; b < kPointerSize; ++b) PutHexByte(static_cast<UINT8>(Value >> (8 * b)));
      i += kPointerSize;
    } else {
      PutHexByte(Bytes[i]);
      ++i;
    }
  }
  PutChar('"');
  End();
}

VOID PrintInterfaces() {
  for (const PublishedInterface& Interface : kPublishedInterfaces) {
    VOID* Found = nullptr;
    EFI_STATUS Status = mBootServices->LocateProtocol(Interface.Guid, nullptr, &Found);
    bool Installed = IsInstalled(Interface.Guid);
    Begin("interface");
    Text("name", Interface.Name);
    Bool("installed", Installed);
    Bool("null", Found == nullptr);
    End();
    if (EFI_ERROR(Status) || Found == nullptr) continue;
    for (UINT32 i = 0; i < Interface.PieceCount; ++i)
      PrintPiece(Interface, i, reinterpret_cast<UINT64>(Found));
  }
}

// ---- Ready-to-boot and the EC writes ----

VOID EFIAPI NoNotify(EFI_EVENT Event, VOID* Context) {
  (VOID) Event;
  (VOID) Context;
}

VOID SignalReadyToBoot(UINT32 Times) {
  EFI_EVENT Event = nullptr;
  EFI_STATUS Status = mBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NoNotify, nullptr,
                                                   &gEfiEventReadyToBootGuid, &Event);
  for (UINT32 i = 1; i <= Times; ++i) {
    if (!EFI_ERROR(Status)) Status = mBootServices->SignalEvent(Event);
    Begin("ready_to_boot");
    Number("signal", i);
    Number("status", Status);
    End();
  }
  if (Event != nullptr) (VOID) mBootServices->CloseEvent(Event);
}

VOID PrintEcWrites() {
  VOID* Found = nullptr;
  if (EFI_ERROR(mBootServices->LocateProtocol(&gEcRegisterProtocolGuid, nullptr, &Found)) ||
      Found == nullptr) {
    Begin("ec_log");
    Text("error", "EC_REGISTER_PROTOCOL is not installed");
    End();
    return;
  }
  const EC_WRITE_LOG* Log =
      static_cast<const EC_WRITE_LOG*>(static_cast<const EC_REGISTER_PROTOCOL*>(Found)->Reserved);
  for (UINT32 i = 0; i < Log->Count && i < EC_WRITE_LOG_CAPACITY; ++i) {
    const LoadedRange* Writer = ImageHolding(Log->Writes[i].Caller, 1);
    Begin("ec_write");
    Text("writer", Writer == nullptr ? "" : Writer->Name);
    Number("reg", Log->Writes[i].Register);
    Number("value", Log->Writes[i].Value);
    End();
  }
  Begin("ec_log");
  Number("count", Log->Count);
  Number("lost", Log->Lost);
  End();
}

// The ports the drivers read, as this machine answers them.
constexpr UINT16 kBoardPorts[] = {0xC16, 0xC17, 0xC18, 0xC19, 0xC1A, 0xC4B, 0xC4C,
                                  0xC4D, 0xC4E, 0xC4F, 0xC50, 0xC62, 0xC63};

}  // namespace

// Powers the machine off at the end; returns EFI_SUCCESS only if the shutdown did not happen.
extern "C" EFI_STATUS EFIAPI ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  mBootServices = SystemTable->BootServices;
  Begin("start");
  Number("drivers", kPlannedDriverCount);
  End();
  for (UINT16 Port : kBoardPorts) {
    Begin("port");
    Number("port", Port);
    Number("value", In8(Port));
    End();
  }
  if (!FindDrive(ImageHandle)) {
    Begin("end");
    Text("error", "no device path for the drive of the loader");
    End();
  } else {
    RunDriver(ImageHandle, "outside", "EcRegisterRecorderDxe", u"EcRegisterRecorderDxe");
    RunDriver(ImageHandle, "outside", "TokenRegistryDxe", u"TokenRegistryDxe");
    Dispatch(ImageHandle);
    VOID* SmmBase = nullptr;
    Begin("smm_base");
    Bool("installed", !EFI_ERROR(mBootServices->LocateProtocol(&gEfiSmmBaseProtocolGuid, nullptr, &SmmBase)));
    End();
    PrintInterfaces();
    SignalReadyToBoot(2);
    PrintEcWrites();
    Begin("end");
    End();
  }
  EFI_RESET_SYSTEM ResetSystem =
      reinterpret_cast<EFI_RESET_SYSTEM>(SystemTable->RuntimeServices->ResetSystem);
  ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
