// MfgModePei: publishes MFG_MODE_PPI, which answers manufacturing-mode flag queries from the flag
// word (token 1281) and counts manufacturing events in the event record (token 1280). All state
// lives in the token store; the module writes no memory of its own.

#include <stdarg.h>

#include <Guid/TokenSpace.h>
#include <ModuleEntry.h>
#include <Ppi/MfgMode.h>
#include <Ppi/TokenStore.h>
#include <Uefi/PeiServices.h>

namespace {

// Finds the token store afresh on every call; nothing keeps a pointer to it.
// EFI_SUCCESS; the LocatePpi error (EFI_NOT_FOUND when the store is not installed).
EFI_STATUS LocateTokenStore(CONST EFI_PEI_SERVICES** PeiServices, CONST TOKEN_STORE_PPI** TokenStore) {
  VOID* Interface = nullptr;
  EFI_STATUS Status = (*PeiServices)->LocatePpi(PeiServices, &gTokenStorePpiGuid, 0, nullptr, &Interface);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *TokenStore = static_cast<CONST TOKEN_STORE_PPI*>(Interface);
  return EFI_SUCCESS;
}

// Reads the flag word. A token with no value yet reads as 0 with EFI_SUCCESS.
// EFI_SUCCESS or a GetToken warning (FlagWord holds the word); the LocatePpi error; any GetToken
// error but EFI_NOT_FOUND (FlagWord untouched).
EFI_STATUS ReadFlagWord(CONST EFI_PEI_SERVICES** PeiServices, UINT32* FlagWord) {
  CONST TOKEN_STORE_PPI* TokenStore = nullptr;
  EFI_STATUS Status = LocateTokenStore(PeiServices, &TokenStore);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT8 Bytes[MFG_TOKEN_FLAG_WORD_SIZE] = {0, 0, 0, 0};
  UINTN Size = MFG_TOKEN_FLAG_WORD_SIZE;
  Status = TokenStore->GetToken(PeiServices, MFG_TOKEN_FLAG_WORD, &gMfgModeTokenSpaceGuid, &Size, Bytes);
  if (Status == EFI_NOT_FOUND) {
    *FlagWord = 0;
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The token holds the word little-endian, byte by byte.
  *FlagWord =
      (UINT32)Bytes[0] | ((UINT32)Bytes[1] << 8) | ((UINT32)Bytes[2] << 16) | ((UINT32)Bytes[3] << 24);
  return Status;
}

// The list of types follows Result: 32-bit integers, ended by 0. Each answer takes one bit of the
// result, in list order, so at most 32 types fit; a 33rd is refused, keeping the 32 answers made.
// EFI_SUCCESS or the warning of the flag-word read; the LocatePpi or GetToken error (Result 0);
// EFI_INVALID_PARAMETER for a 33rd type.
EFI_STATUS EFIAPI QueryFlags(CONST EFI_PEI_SERVICES** PeiServices, UINT32* Result, ...) {
  *Result = 0;
  UINT32 FlagWord = 0;
  EFI_STATUS Status = ReadFlagWord(PeiServices, &FlagWord);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  va_list Types;
  va_start(Types, Result);
  UINT32 Answers = 0;
  UINT32 Bit = 1;
  for (;;) {
    INT32 Type = va_arg(Types, INT32);
    if (Type == 0) {
      break;
    }
    if (Bit == 0) {
      Status = EFI_INVALID_PARAMETER;
      break;
    }
    if ((MfgModeFlagMask(Type) & FlagWord) != 0) {
      Answers |= Bit;
    }
    // A type that stands for no bit still uses up its position.
    Bit <<= 1;
  }
  va_end(Types);
  *Result = Answers;
  return Status;
}

// The record of a token with no value: seven zero bytes.
VOID ClearRecord(MFG_MODE_EVENT_RECORD* Record) {
  Record->Count = 0;
  for (UINTN Slot = 0; Slot < MFG_MODE_EVENT_SLOTS; ++Slot) {
    Record->FirstBytes[Slot] = 0;
    Record->SecondBytes[Slot] = 0;
  }
}

// Counts one event and keeps the bytes of the first three. The count stops at 255: an 8-bit count
// that wrapped to 0 would let later events overwrite the first three, which are the ones kept.
// The status of SetToken; the LocatePpi error; a GetToken error other than EFI_NOT_FOUND (nothing
// is written then).
EFI_STATUS EFIAPI LogEvent(CONST EFI_PEI_SERVICES** PeiServices, UINT8 FirstByte, UINT8 SecondByte) {
  CONST TOKEN_STORE_PPI* TokenStore = nullptr;
  EFI_STATUS Status = LocateTokenStore(PeiServices, &TokenStore);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // Cleared before the read as well: a store that holds a shorter value fills only its own bytes,
  // and the rest must read as 0, never as whatever the stack held, which would be written back.
  MFG_MODE_EVENT_RECORD Record;
  ClearRecord(&Record);
  UINTN Size = sizeof(Record);
  Status = TokenStore->GetToken(PeiServices, MFG_TOKEN_EVENT_RECORD, &gMfgModeTokenSpaceGuid, &Size, &Record);
  if (Status == EFI_NOT_FOUND) {
    ClearRecord(&Record);
  } else if (EFI_ERROR(Status)) {
    return Status;
  }

  UINT8 Count = Record.Count;
  if (Count < MFG_MODE_EVENT_SLOTS) {
    Record.FirstBytes[Count] = FirstByte;
    Record.SecondBytes[Count] = SecondByte;
  }
  if (Count < MFG_MODE_EVENT_COUNT_MAX) {
    Record.Count = (UINT8)(Count + 1);
  }
  return TokenStore->SetToken(PeiServices, MFG_TOKEN_EVENT_RECORD, &gMfgModeTokenSpaceGuid, sizeof(Record),
                              &Record);
}

static_assert(sizeof(MFG_MODE_EVENT_RECORD) == MFG_TOKEN_EVENT_RECORD_SIZE, "event record is token 1280");

constexpr MFG_MODE_PPI kMfgModePpi = {QueryFlags, LogEvent};

constexpr EFI_PEI_PPI_DESCRIPTOR kPpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gMfgModePpiGuid, &kMfgModePpi};

}  // namespace

// EFI_SUCCESS, or the InstallPpi error.
MODULE_ENTRY EFI_STATUS EFIAPI ModuleEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                           CONST EFI_PEI_SERVICES** PeiServices) {
  (VOID) FileHandle;
  return (*PeiServices)->InstallPpi(PeiServices, &kPpiDescriptor);
}
