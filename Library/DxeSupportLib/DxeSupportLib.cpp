// The DXE driver support library: module globals for the system tables, the status-code
// notification, and the FillBytes / MoveBytes primitives.
//
// The store widths of FillBytes and MoveBytes are part of their behaviour, so every access goes
// through a volatile pointer: the compiler may not widen, merge, vectorise or turn the loops into
// memset/memcpy calls (the images have only BaseMemLib's byte loops). The word types are declared
// with byte alignment because neither routine aligns its pointers first; x64 allows the unaligned
// accesses. Checked with `objdump -d build/modules/DxeSupportLibTestDxe.so` (gcc) and
// `llvm-objdump -d build/fw/DxeSupportLibTestDxe.efi` (clang, which unrolls the loops): FillBytes
// is one `movl` of the replicated word per word, then one `movb` per tail byte; MoveBytes is one
// `movq` load/store pair per word upwards, then one byte pair per tail byte, and one byte pair per
// byte in the downward loop; every access in address order, with no xmm register, `rep` string
// instruction or call in either routine.

#include "DxeSupportLib.h"

EFI_SYSTEM_TABLE* gSystemTable = nullptr;
EFI_BOOT_SERVICES* gBootServices = nullptr;
EFI_RUNTIME_SERVICES* gRuntimeServices = nullptr;
EFI_REPORT_STATUS_CODE gReportStatusCode = nullptr;

namespace {

typedef UINT32 __attribute__((aligned(1))) UNALIGNED_UINT32;
typedef UINT64 __attribute__((aligned(1))) UNALIGNED_UINT64;

// Value in all four bytes of a word.
constexpr UINT32 kByteToWord = 0x01010101u;

}  // namespace

EFI_STATUS DxeLibInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  (VOID) ImageHandle;
  gSystemTable = SystemTable;
  gBootServices = SystemTable->BootServices;
  gRuntimeServices = SystemTable->RuntimeServices;

  // The event and the registration key are not needed after this: the event stays open for the
  // life of the driver, so every later installation of the protocol runs the lookup again.
  VOID* Registration = nullptr;
  (VOID) CreateProtocolNotifyEvent(&gEfiStatusCodeRuntimeProtocolGuid, TPL_CALLBACK, OnStatusCodeProtocol,
                                   nullptr, &Registration);
  return EFI_SUCCESS;
}

EFI_EVENT CreateProtocolNotifyEvent(CONST EFI_GUID* ProtocolGuid, EFI_TPL NotifyTpl,
                                    EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                                    VOID** Registration) {
  EFI_EVENT Event = nullptr;
  if (EFI_ERROR(
          gBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, NotifyTpl, NotifyFunction, NotifyContext, &Event))) {
    return nullptr;
  }
  (VOID) gBootServices->RegisterProtocolNotify(ProtocolGuid, Event, Registration);
  // Signalling once covers a protocol installed before the registration: the notification runs
  // as soon as the TPL is below NotifyTpl (before SignalEvent returns when called from the entry).
  (VOID) gBootServices->SignalEvent(Event);
  return Event;
}

VOID EFIAPI OnStatusCodeProtocol(EFI_EVENT Event, VOID* Context) {
  (VOID) Event;
  (VOID) Context;
  VOID* Interface = nullptr;
  if (EFI_ERROR(gBootServices->LocateProtocol(&gEfiStatusCodeRuntimeProtocolGuid, nullptr, &Interface))) {
    return;
  }
  // The function pointer itself, not the interface, in one pointer store.
  gReportStatusCode = static_cast<CONST EFI_STATUS_CODE_RUNTIME_PROTOCOL*>(Interface)->ReportStatusCode;
}

VOID* FillBytes(VOID* Buffer, UINT8 Value, UINTN Length) {
  if (Length == 0) {
    return Buffer;
  }
  CONST UINT32 Word = Value * kByteToWord;
  volatile UNALIGNED_UINT32* Words = static_cast<volatile UNALIGNED_UINT32*>(Buffer);
  for (UINTN Index = 0; Index < Length / sizeof(UINT32); Index++) {
    Words[Index] = Word;
  }
  volatile UINT8* Tail = static_cast<volatile UINT8*>(Buffer) + (Length & ~(UINTN)(sizeof(UINT32) - 1));
  for (UINTN Index = 0; Index < Length % sizeof(UINT32); Index++) {
    Tail[Index] = Value;
  }
  return Buffer;
}

VOID MoveBytes(VOID* Destination, CONST VOID* Source, UINTN Length) {
  CONST UINTN To = reinterpret_cast<UINTN>(Destination);
  CONST UINTN From = reinterpret_cast<UINTN>(Source);
  if (From == To || Length == 0) {
    return;
  }
  if (From < To && From + Length - 1 >= To) {
    // The destination overlaps the end of the source: copying downwards reads every source byte
    // before it is overwritten.
    volatile UINT8* ToBytes = static_cast<volatile UINT8*>(Destination);
    CONST volatile UINT8* FromBytes = static_cast<CONST volatile UINT8*>(Source);
    for (UINTN Index = Length; Index != 0; Index--) {
      ToBytes[Index - 1] = FromBytes[Index - 1];
    }
    return;
  }
  // Disjoint ranges, or the destination below the source: a word written upwards never lands on
  // source bytes that are still to be read.
  volatile UNALIGNED_UINT64* ToWords = static_cast<volatile UNALIGNED_UINT64*>(Destination);
  CONST volatile UNALIGNED_UINT64* FromWords = static_cast<CONST volatile UNALIGNED_UINT64*>(Source);
  CONST UINTN WordCount = Length / sizeof(UINT64);
  for (UINTN Index = 0; Index < WordCount; Index++) {
    ToWords[Index] = FromWords[Index];
  }
  volatile UINT8* ToBytes = static_cast<volatile UINT8*>(Destination) + WordCount * sizeof(UINT64);
  CONST volatile UINT8* FromBytes = static_cast<CONST volatile UINT8*>(Source) + WordCount * sizeof(UINT64);
  for (UINTN Index = 0; Index < Length % sizeof(UINT64); Index++) {
    ToBytes[Index] = FromBytes[Index];
  }
}
