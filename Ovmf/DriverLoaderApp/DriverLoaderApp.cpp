// DriverLoaderApp (\EFI\BOOT\BOOTX64.EFI of the OVMF run): the package's DXE drivers under a UEFI
// core that is not ours.
//
// \CORVANIX\RUN.TXT on the drive it was loaded from says how the run goes (one KEY=VALUE a line):
//   dispatch=ovmf|plan|reverse    who picks the drivers and their order (default ovmf); reverse is
//                                 the plan dispatch trying the files last to first
//   ec_register_protocol=early|late|absent, token_registry=early|late|absent
//                                 when the run's two outside components arrive (default early)
// With `ovmf`, the application reads the firmware volume \CORVANIX\Corvanix4500.fv into memory and
// hands it to OVMF's own DXE dispatcher (the DXE services' ProcessFirmwareVolume, then Dispatch):
// the core evaluates every DEPEX and chooses the order. What ran, and in which order, is learnt
// from the core: a notification on each loaded image whose path names a file of the volume. With
// `plan`, it loads the drivers' .efi files from \CORVANIX\ itself, pass after pass in plan order,
// each driver whose DEPEX holds. An outside component that arrives late is installed once the
// first dispatch is over, and the drivers are dispatched again, as a core does when new
// interfaces arrive.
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
#include "SameGuid.h"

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
  EFI_HANDLE Image;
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
  mImages[mImageCount++] = {Name, Image, reinterpret_cast<UINT64>(Loaded->ImageBase), Loaded->ImageSize};
}

// An image the core unloaded (its entry failed): its memory may hold a later image.
VOID ForgetImage(EFI_HANDLE Image) {
  for (UINT32 i = 0; i < mImageCount; ++i)
    if (mImages[i].Image == Image) mImages[i].Size = 0;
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
EFI_HANDLE mDrive = nullptr;                            // the drive this application came from
const EFI_DEVICE_PATH_PROTOCOL* mDevicePath = nullptr;  // and its device path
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
  mDrive = Device;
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

UINT32 mRound = 0;  // the dispatch under way: 1, then 2 after late outside components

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
    if (EFI_ERROR(Status)) ForgetImage(Image);
    Number("status", Status);
    Number("handles", After >= Before ? After - Before : 0);
    Number("round", mRound);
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
      case 0x00:  // BEFORE
      case 0x01:  // AFTER: placed next to its file by Dispatch, never run on its own
        *Malformed = Driver.Before < 0 && Driver.After < 0;
        return false;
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

// The plan's dispatch state, kept between the rounds.
bool mPlanStarted[kPlannedDriverCount] = {};
bool mPlanMalformed[kPlannedDriverCount] = {};

bool mPlanReverse = false;

// Runs driver i with the drivers placed before and after it (a DEPEX of BEFORE or AFTER it).
VOID RunPlaced(EFI_HANDLE Parent, UINT32 i) {
  mPlanStarted[i] = true;
  for (UINT32 j = 0; j < kPlannedDriverCount; ++j)
    if (!mPlanStarted[j] && kPlannedDrivers[j].Before == static_cast<INT32>(i)) RunPlaced(Parent, j);
  RunDriver(Parent, "driver", kPlannedDrivers[i].Name, kPlannedDrivers[i].FileName);
  for (UINT32 j = 0; j < kPlannedDriverCount; ++j)
    if (!mPlanStarted[j] && kPlannedDrivers[j].After == static_cast<INT32>(i)) RunPlaced(Parent, j);
}

VOID DispatchPlan(EFI_HANDLE Parent) {
  for (bool Progress = true; Progress;) {
    Progress = false;
    for (UINT32 n = 0; n < kPlannedDriverCount; ++n) {
      UINT32 i = mPlanReverse ? kPlannedDriverCount - 1 - n : n;
      if (mPlanStarted[i] || !DepexHolds(kPlannedDrivers[i], &mPlanMalformed[i])) continue;
      Progress = true;
      RunPlaced(Parent, i);
    }
  }
}

VOID ReportPlanBlocked() {
  for (UINT32 i = 0; i < kPlannedDriverCount; ++i) {
    if (mPlanStarted[i]) continue;
    Begin("blocked");
    Text("name", kPlannedDrivers[i].Name);
    Text("why", mPlanMalformed[i] ? "malformed DEPEX" : "DEPEX never held");
    End();
  }
}

// ---- The drive's files ----

EFI_FILE_PROTOCOL* mRoot = nullptr;

bool OpenDrive(EFI_HANDLE Device) {
  VOID* Interface = nullptr;
  if (EFI_ERROR(mBootServices->HandleProtocol(Device, &gEfiSimpleFileSystemProtocolGuid, &Interface)) ||
      Interface == nullptr)
    return false;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* FileSystem = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(Interface);
  return !EFI_ERROR(FileSystem->OpenVolume(FileSystem, &mRoot)) && mRoot != nullptr;
}

// Reads the rest of File into Buffer. EFI_BUFFER_TOO_SMALL when more than Capacity bytes follow.
EFI_STATUS ReadAll(EFI_FILE_PROTOCOL* File, UINT8* Buffer, UINTN Capacity, UINTN* Size) {
  *Size = 0;
  for (;;) {
    UINT8 Spare;
    UINTN Chunk = Capacity - *Size;
    UINT8* Into = Buffer + *Size;
    if (Chunk == 0) {  // full: one more byte tells whether the file ends here
      Chunk = 1;
      Into = &Spare;
    }
    EFI_STATUS Status = File->Read(File, &Chunk, Into);
    if (EFI_ERROR(Status)) return Status;
    if (Chunk == 0) return EFI_SUCCESS;
    if (Into == &Spare) return EFI_BUFFER_TOO_SMALL;
    *Size += Chunk;
  }
}

// ---- The run's settings (RUN.TXT) ----

enum class Arrival : UINT8 { Early, Late, Absent };

struct OutsideComponent {
  const char* Setting;  // its key in RUN.TXT, the simulator's outside.NAME
  const char* Name;
  const CHAR16* FileName;
  Arrival When;
};

OutsideComponent mOutside[] = {
    {"ec_register_protocol", "EcRegisterRecorderDxe", u"EcRegisterRecorderDxe", Arrival::Early},
    {"token_registry", "TokenRegistryDxe", u"TokenRegistryDxe", Arrival::Early},
};
bool mPlanDispatch = false;

constexpr UINTN kSettingsCapacity = 512;
char mSettingsText[kSettingsCapacity];

// Whether Text[0, Length) is Word.
bool IsWord(const char* Text, UINTN Length, const char* Word) {
  UINTN i = 0;
  for (; i < Length && Word[i] != '\0'; ++i)
    if (Text[i] != Word[i]) return false;
  return i == Length && Word[i] == '\0';
}

// Reads RUN.TXT; nullptr when it was read, else what is wrong with it.
const char* ReadSettings() {
  EFI_FILE_PROTOCOL* File = nullptr;
  if (EFI_ERROR(mRoot->Open(mRoot, &File, u"\\CORVANIX\\RUN.TXT", EFI_FILE_MODE_READ, 0)) || File == nullptr)
    return "cannot open CORVANIX/RUN.TXT on the drive";
  UINTN Size = 0;
  EFI_STATUS Status = ReadAll(File, reinterpret_cast<UINT8*>(mSettingsText), kSettingsCapacity, &Size);
  (VOID) File->Close(File);
  if (Status == EFI_BUFFER_TOO_SMALL) return "CORVANIX/RUN.TXT is longer than 512 bytes";
  if (EFI_ERROR(Status)) return "cannot read CORVANIX/RUN.TXT";
  for (UINTN Line = 0; Line < Size;) {
    UINTN End = Line;
    while (End < Size && mSettingsText[End] != '\n') ++End;
    UINTN Last = End;
    if (Last > Line && mSettingsText[Last - 1] == '\r') --Last;
    if (Last > Line) {
      UINTN Equals = Line;
      while (Equals < Last && mSettingsText[Equals] != '=') ++Equals;
      if (Equals == Last) return "a line of CORVANIX/RUN.TXT is not KEY=VALUE";
      const char* Key = mSettingsText + Line;
      const char* Value = mSettingsText + Equals + 1;
      UINTN KeyLength = Equals - Line, ValueLength = Last - Equals - 1;
      bool Known = false;
      if (IsWord(Key, KeyLength, "dispatch")) {
        mPlanReverse = IsWord(Value, ValueLength, "reverse");
        mPlanDispatch = mPlanReverse || IsWord(Value, ValueLength, "plan");
        if (!mPlanDispatch && !IsWord(Value, ValueLength, "ovmf"))
          return "dispatch in CORVANIX/RUN.TXT is not ovmf, plan or reverse";
        Known = true;
      }
      for (OutsideComponent& c : mOutside) {
        if (!IsWord(Key, KeyLength, c.Setting)) continue;
        if (IsWord(Value, ValueLength, "early"))
          c.When = Arrival::Early;
        else if (IsWord(Value, ValueLength, "late"))
          c.When = Arrival::Late;
        else if (IsWord(Value, ValueLength, "absent"))
          c.When = Arrival::Absent;
        else
          return "an outside component in CORVANIX/RUN.TXT is not early, late or absent";
        Known = true;
      }
      if (!Known) return "CORVANIX/RUN.TXT names a setting this loader does not have";
    }
    Line = End + 1;
  }
  return nullptr;
}

// Loads the outside components that arrive When; true when there was one.
bool InstallOutside(EFI_HANDLE Parent, Arrival When) {
  bool Any = false;
  for (const OutsideComponent& c : mOutside) {
    if (c.When != When) continue;
    RunDriver(Parent, "outside", c.Name, c.FileName);
    Any = true;
  }
  return Any;
}

// ---- The volume, as OVMF's dispatcher is given it ----

UINT16 Get16(const UINT8* p) { return static_cast<UINT16>(p[0] | p[1] << 8); }
UINT32 Get24(const UINT8* p) { return static_cast<UINT32>(p[0] | p[1] << 8 | p[2] << 16); }
UINT32 Get32(const UINT8* p) { return Get24(p) | static_cast<UINT32>(p[3]) << 24; }
UINT64 Get64(const UINT8* p) { return Get32(p) | static_cast<UINT64>(Get32(p + 4)) << 32; }

constexpr UINT64 kMaxVolumeBytes = 16u * 1024 * 1024;
constexpr UINT32 kMaxVolumeFiles = 64;
constexpr UINT32 kNameCapacity = 48;
constexpr UINT8 kFileTypeDriver = 0x07;
constexpr UINT8 kFileTypeCombinedSmmDxe = 0x0C;
constexpr UINT8 kSectionDxeDepex = 0x13;
constexpr UINT8 kSectionUserInterface = 0x15;
constexpr UINT32 kFfsHeaderSize = 24;

// A file of the volume that the DXE dispatcher may run: its GUID, its name (from its
// user-interface section) and its DEPEX section.
struct VolumeFile {
  UINT8 Guid[16];
  char Name[kNameCapacity];
  const UINT8* Depex;
  UINT32 DepexSize;
  bool Seen;  // the core loaded it
};

VolumeFile mFiles[kMaxVolumeFiles];
UINT32 mFileCount = 0;

VOID ReadSections(VolumeFile& File, const UINT8* Data, UINT32 Size) {
  for (UINT32 At = 0; At + 4 <= Size;) {
    UINT32 SectionSize = Get24(Data + At);
    if (SectionSize < 4 || SectionSize > Size - At) return;
    const UINT8* Body = Data + At + 4;
    UINT32 BodySize = SectionSize - 4;
    if (Data[At + 3] == kSectionDxeDepex) {
      File.Depex = Body;
      File.DepexSize = BodySize;
    } else if (Data[At + 3] == kSectionUserInterface) {
      UINT32 n = 0;
      for (UINT32 i = 0; i + 1 < BodySize && n + 1 < kNameCapacity && Body[i] != 0; i += 2) {
        char c = static_cast<char>(Body[i]);
        File.Name[n++] = (c == '"' || c == '\\' || c < ' ' || Body[i + 1] != 0) ? '?' : c;
      }
      File.Name[n] = '\0';
    }
    At += (SectionSize + 3) & ~3u;
  }
}

// Lists the volume's DXE files; nullptr, or what is wrong with the volume.
const char* ListVolumeFiles(const UINT8* Fv, UINT64 Size) {
  if (Size < 0x40) return "the volume is shorter than its header";
  UINT64 Length = Get64(Fv + 0x20);
  UINT16 HeaderLength = Get16(Fv + 0x30);
  UINT16 ExtHeader = Get16(Fv + 0x34);
  if (Get32(Fv + 0x28) != 0x4856465F) return "the volume has no _FVH signature";
  if (Length > Size || HeaderLength < 0x40 || HeaderLength > Length)
    return "the volume's lengths do not fit its file";
  UINT8 Erased = (Get32(Fv + 0x2C) & 0x800) != 0 ? 0xFF : 0x00;
  UINT64 At = HeaderLength;
  if (ExtHeader != 0) {
    if (ExtHeader + 20u > Length) return "the volume's extended header lies outside it";
    At = ExtHeader + Get32(Fv + ExtHeader + 16);
  }
  for (;;) {
    At = (At + 7) & ~7ull;
    if (At + kFfsHeaderSize > Length) break;
    const UINT8* Header = Fv + At;
    bool Free = true;
    for (UINT32 i = 0; i < kFfsHeaderSize; ++i) Free = Free && Header[i] == Erased;
    if (Free) break;
    UINT32 FileSize = Get24(Header + 20);
    if (FileSize < kFfsHeaderSize || FileSize > Length - At) return "a file runs past the end of the volume";
    UINT8 Type = Header[18];
    if ((Type == kFileTypeDriver || Type == kFileTypeCombinedSmmDxe) && mFileCount < kMaxVolumeFiles) {
      VolumeFile& File = mFiles[mFileCount++];
      for (UINT32 i = 0; i < 16; ++i) File.Guid[i] = Header[i];
      File.Name[0] = '\0';
      File.Depex = nullptr;
      File.DepexSize = 0;
      File.Seen = false;
      ReadSections(File, Header + kFfsHeaderSize, FileSize - kFfsHeaderSize);
    }
    At += FileSize;
  }
  return nullptr;
}

// One image the core loaded from the volume, in the order it loaded them: how many handles there
// were once it was loaded, how many its entry made, and whether the core unloaded it again (its
// entry returned an error).
struct CoreDispatched {
  UINT32 File;
  EFI_HANDLE Image;
  UINT32 Round;
  UINT64 HandlesAtLoad;
  UINT64 Made;
  bool Unloaded;
  bool Closed;
};

CoreDispatched mDispatched[kMaxVolumeFiles];
UINT32 mDispatchedCount = 0;
VOID* mImageRegistration = nullptr;

// Settles the last loaded image once its entry is over (the core loads the next one, or the
// dispatch returns): NextImage is the image just loaded, or nullptr.
VOID SettleLast(EFI_HANDLE NextImage) {
  if (mDispatchedCount == 0 || mDispatched[mDispatchedCount - 1].Closed) return;
  CoreDispatched& Last = mDispatched[mDispatchedCount - 1];
  VOID* Interface = nullptr;
  // A handle the core freed may come back as the next image's handle.
  Last.Unloaded = Last.Image == NextImage || EFI_ERROR(mBootServices->HandleProtocol(
                                                 Last.Image, &gEfiLoadedImageProtocolGuid, &Interface));
  UINT64 Now = CountHandles() - (NextImage != nullptr ? 1 : 0) + (Last.Unloaded ? 1 : 0);
  Last.Made = Now >= Last.HandlesAtLoad ? Now - Last.HandlesAtLoad : 0;
  Last.Closed = true;
  if (Last.Unloaded) ForgetImage(Last.Image);
}

// The volume file a loaded image's path names, or -1.
INT32 FileOfPath(const EFI_DEVICE_PATH_PROTOCOL* Path) {
  if (Path == nullptr || Path->Type != MEDIA_DEVICE_PATH || Path->SubType != MEDIA_FV_FILE_DP ||
      NodeLength(Path) != MEDIA_FV_FILE_DP_LENGTH)
    return -1;
  const UINT8* Guid = reinterpret_cast<const UINT8*>(Path) + 4;
  for (UINT32 i = 0; i < mFileCount; ++i)
    if (SameGuid(mFiles[i].Guid, Guid)) return static_cast<INT32>(i);
  return -1;
}

// Runs (at TPL_CALLBACK) each time the core installs a loaded image: while it dispatches, that
// is when it has loaded the next driver and not yet started it.
VOID EFIAPI OnImageLoaded(EFI_EVENT Event, VOID* Context) {
  (VOID) Event;
  (VOID) Context;
  EFI_LOCATE_HANDLE LocateHandle = reinterpret_cast<EFI_LOCATE_HANDLE>(mBootServices->LocateHandle);
  for (;;) {
    EFI_HANDLE Image = nullptr;
    UINTN Size = sizeof(Image);
    if (EFI_ERROR(LocateHandle(ByRegisterNotify, nullptr, mImageRegistration, &Size, &Image))) return;
    VOID* Interface = nullptr;
    if (EFI_ERROR(mBootServices->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, &Interface))) continue;
    INT32 File = FileOfPath(static_cast<const EFI_LOADED_IMAGE_PROTOCOL*>(Interface)->FilePath);
    if (File < 0 || mFiles[File].Seen || mDispatchedCount == kMaxVolumeFiles) continue;
    SettleLast(Image);
    mFiles[File].Seen = true;
    mDispatched[mDispatchedCount++] = {
        static_cast<UINT32>(File), Image, mRound, CountHandles(), 0, false, false};
    RememberImage(mFiles[File].Name, Image);
  }
}

const EFI_DXE_SERVICES* FindDxeServices(const EFI_SYSTEM_TABLE* SystemTable) {
  for (UINTN i = 0; i < SystemTable->NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE& Entry = SystemTable->ConfigurationTable[i];
    if (!SameGuid(&Entry.VendorGuid, &gDxeServicesTableGuid)) continue;
    const EFI_DXE_SERVICES* Services = static_cast<const EFI_DXE_SERVICES*>(Entry.VendorTable);
    if (Services != nullptr && Services->Hdr.Signature == DXE_SERVICES_SIGNATURE) return Services;
  }
  return nullptr;
}

// Reads the volume into pages of its own (the core keeps using them), lists its files and gives
// it to the core. nullptr, or why the volume could not be given.
const char* HandOverVolume(const EFI_DXE_SERVICES* Services) {
  EFI_FILE_PROTOCOL* File = nullptr;
  if (EFI_ERROR(mRoot->Open(mRoot, &File, u"\\CORVANIX\\Corvanix4500.fv", EFI_FILE_MODE_READ, 0)) ||
      File == nullptr)
    return "cannot open CORVANIX/Corvanix4500.fv on the drive";
  UINT64 Size = 0;
  EFI_STATUS Status = File->SetPosition(File, EFI_FILE_POSITION_END);
  if (!EFI_ERROR(Status)) Status = File->GetPosition(File, &Size);
  if (!EFI_ERROR(Status)) Status = File->SetPosition(File, 0);
  EFI_PHYSICAL_ADDRESS Pages = 0;
  EFI_ALLOCATE_PAGES AllocatePages = reinterpret_cast<EFI_ALLOCATE_PAGES>(mBootServices->AllocatePages);
  const char* Error = nullptr;
  UINTN Read = 0;
  if (EFI_ERROR(Status))
    Error = "cannot find the size of CORVANIX/Corvanix4500.fv";
  else if (Size == 0 || Size > kMaxVolumeBytes)
    Error = "CORVANIX/Corvanix4500.fv is empty or larger than 16 MiB";
  else if (EFI_ERROR(AllocatePages(AllocateAnyPages, EfiBootServicesData, (Size + 0xFFF) >> 12, &Pages)))
    Error = "no pages for the volume";
  else if (EFI_ERROR(ReadAll(File, reinterpret_cast<UINT8*>(Pages), Size, &Read)) || Read != Size)
    Error = "cannot read CORVANIX/Corvanix4500.fv";
  (VOID) File->Close(File);
  if (Error != nullptr) return Error;
  const UINT8* Volume = reinterpret_cast<const UINT8*>(Pages);
  if ((Error = ListVolumeFiles(Volume, Size)) != nullptr) return Error;

  EFI_EVENT Event = nullptr;
  if (EFI_ERROR(
          mBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnImageLoaded, nullptr, &Event)) ||
      EFI_ERROR(
          mBootServices->RegisterProtocolNotify(&gEfiLoadedImageProtocolGuid, Event, &mImageRegistration)))
    return "cannot register for the loaded images";
  EFI_HANDLE VolumeHandle = nullptr;
  Status = Services->ProcessFirmwareVolume(Volume, Size, &VolumeHandle);
  Begin("volume");
  Number("status", Status);
  Number("size", Size);
  Number("files", mFileCount);
  End();
  return EFI_ERROR(Status) ? "OVMF did not take the volume (see the volume record)" : nullptr;
}

VOID PutGuid(const UINT8* g) {
  static constexpr UINT8 kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (UINT32 i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) PutChar('-');
    PutHexByte(g[kOrder[i]]);
  }
}

// What the core dispatched, in its order, and each DXE file of the volume it left: its DEPEX,
// and for each interface the DEPEX pushes whether it is installed now.
VOID ReportCoreDispatch() {
  for (UINT32 i = 0; i < mDispatchedCount; ++i) {
    const CoreDispatched& d = mDispatched[i];
    Begin("driver");
    Text("name", mFiles[d.File].Name);
    Number("load", EFI_SUCCESS);
    Bool("kept", !d.Unloaded);
    Number("handles", d.Made);
    Number("round", d.Round);
    End();
  }
  for (UINT32 i = 0; i < mFileCount; ++i) {
    const VolumeFile& f = mFiles[i];
    if (f.Seen) continue;
    Begin("blocked");
    Text("name", f.Name);
    Text("why", "OVMF did not dispatch it");
    PutText(",\"depex\":\"");
    for (UINT32 k = 0; k < f.DepexSize; ++k) PutHexByte(f.Depex[k]);
    PutText("\",\"pushed\":[");
    bool First = true;
    for (UINT32 k = 0; k < f.DepexSize;) {
      UINT8 Op = f.Depex[k++];
      bool Operand = Op == 0x00 || Op == 0x01 || Op == 0x02;  // BEFORE, AFTER, PUSH
      if (!Operand) continue;
      if (k + 16 > f.DepexSize) break;
      if (Op == 0x02) {
        EFI_GUID Guid;
        UINT8* g = reinterpret_cast<UINT8*>(&Guid);
        for (UINT32 n = 0; n < 16; ++n) g[n] = f.Depex[k + n];
        PutText(First ? "{\"guid\":\"" : ",{\"guid\":\"");
        PutGuid(g);
        PutText(IsInstalled(&Guid) ? "\",\"installed\":true}" : "\",\"installed\":false}");
        First = false;
      }
      k += 16;
    }
    PutChar(']');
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
    if (mOutside[0].When == Arrival::Absent) {  // the run has no EC route: nothing was written
      Number("count", 0);
      Number("lost", 0);
      End();
      return;
    }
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

// One dispatch round: the core's over the volume, or the plan's.
UINT64 ReadTimeStamp() {
  UINT32 Low, High;
  __asm__ volatile("rdtsc" : "=a"(Low), "=d"(High));
  return static_cast<UINT64>(High) << 32 | Low;
}

// One dispatch round, with the time-stamp ticks it took (the plan's include printing its
// driver lines; the core's are printed after).
VOID DispatchRound(EFI_HANDLE Parent, const EFI_DXE_SERVICES* Services) {
  ++mRound;
  UINT64 Start = ReadTimeStamp();
  if (mPlanDispatch) {
    DispatchPlan(Parent);
  } else {
    EFI_STATUS Status = Services->Dispatch();
    SettleLast(nullptr);
    Begin("dispatch");
    Number("round", mRound);
    Number("status", Status);
    End();
  }
  Begin("dispatch_time");
  Number("round", mRound);
  Number("ticks", ReadTimeStamp() - Start);
  End();
}

VOID EndWithError(const char* Error) {
  Begin("end");
  Text("error", Error);
  End();
}

}  // namespace

// Powers the machine off at the end; returns EFI_SUCCESS only if the shutdown did not happen.
extern "C" EFI_STATUS EFIAPI ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  mBootServices = SystemTable->BootServices;
  for (UINT16 Port : kBoardPorts) {
    Begin("port");
    Number("port", Port);
    Number("value", In8(Port));
    End();
  }
  const EFI_DXE_SERVICES* Services = FindDxeServices(SystemTable);
  const char* Error = nullptr;
  if (!FindDrive(ImageHandle) || !OpenDrive(mDrive))
    Error = "no device path or file system for the drive of the loader";
  else
    Error = ReadSettings();
  if (Error == nullptr) {
    Begin("start");
    Text("dispatch", mPlanReverse ? "reverse" : mPlanDispatch ? "plan" : "ovmf");
    Number("planned", kPlannedDriverCount);
    End();
    InstallOutside(ImageHandle, Arrival::Early);
    if (!mPlanDispatch)
      Error = Services == nullptr ? "no DXE services table in the system configuration table"
                                  : HandOverVolume(Services);
  }
  if (Error != nullptr) {
    EndWithError(Error);
  } else {
    DispatchRound(ImageHandle, Services);
    if (InstallOutside(ImageHandle, Arrival::Late)) DispatchRound(ImageHandle, Services);
    if (mPlanDispatch)
      ReportPlanBlocked();
    else
      ReportCoreDispatch();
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
