// QueryFlags and LogEvent of MfgModePei against arbitrary flag words, type lists and stored
// records, built as the 32-bit code it is (the variadic list is read in the IA32 convention).
//
// A small PEI core hands the module a token store whose answer for each token comes from the
// input: the status (success, a warning, EFI_NOT_FOUND or another error) and the stored bytes,
// which may be fewer or more than the token's size. Every answer is checked against the flag
// table and the event-record rules.

#include <Guid/TokenSpace.h>
#include <Ppi/MfgMode.h>
#include <Ppi/TokenStore.h>
#include <Uefi/PeiServices.h>

#include <cstring>
#include <vector>

#include "FuzzSupport.h"

extern "C" EFI_STATUS EFIAPI ModuleEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES** PeiServices);

namespace {

using corvanix::fuzz::Input;

struct StoredToken {
  EFI_STATUS status = EFI_NOT_FOUND;
  std::vector<uint8_t> bytes;
};
struct Store {
  bool present = true;
  StoredToken flagWord, record;
  bool written = false;
  std::vector<uint8_t> writtenBytes;
  EFI_STATUS setStatus = EFI_SUCCESS;
};
Store gStore;
const MFG_MODE_PPI* gPpi = nullptr;

bool SameGuid(const EFI_GUID* a, const EFI_GUID& b) { return std::memcmp(a, &b, sizeof b) == 0; }

EFI_STATUS EFIAPI GetToken(CONST EFI_PEI_SERVICES**, UINTN Token, CONST EFI_GUID* Space, UINTN* Size, VOID* Buffer) {
  FUZZ_EXPECT(SameGuid(Space, gMfgModeTokenSpaceGuid), "a token outside the manufacturing space");
  const StoredToken& t = Token == 1281 ? gStore.flagWord : gStore.record;
  FUZZ_EXPECT(Token == 1281 || Token == 1280, "token %u", static_cast<unsigned>(Token));
  FUZZ_EXPECT(*Size == (Token == 1281 ? 4u : 7u), "token %u read with size %u", static_cast<unsigned>(Token),
              static_cast<unsigned>(*Size));
  if (t.status & 0x80000000u) return t.status;
  // A value never goes past the caller's buffer; a shorter one fills only its own bytes.
  const size_t n = t.bytes.size() < *Size ? t.bytes.size() : *Size;
  if (n) std::memcpy(Buffer, t.bytes.data(), n);
  return t.status;
}
EFI_STATUS EFIAPI SetToken(CONST EFI_PEI_SERVICES**, UINTN Token, CONST EFI_GUID* Space, UINTN Size,
                           CONST VOID* Buffer) {
  FUZZ_EXPECT(Token == 1280 && SameGuid(Space, gMfgModeTokenSpaceGuid) && Size == 7, "write of token %u size %u",
              static_cast<unsigned>(Token), static_cast<unsigned>(Size));
  FUZZ_EXPECT(!gStore.written, "the record was written twice in one call");
  gStore.written = true;
  gStore.writtenBytes.assign(static_cast<const uint8_t*>(Buffer), static_cast<const uint8_t*>(Buffer) + Size);
  return gStore.setStatus;
}
TOKEN_STORE_PPI gTokenStore = {SetToken, GetToken};

EFI_STATUS EFIAPI InstallPpi(CONST EFI_PEI_SERVICES**, CONST EFI_PEI_PPI_DESCRIPTOR* List) {
  if (SameGuid(List->Guid, gMfgModePpiGuid)) gPpi = static_cast<const MFG_MODE_PPI*>(List->Ppi);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI LocatePpi(CONST EFI_PEI_SERVICES**, CONST EFI_GUID* Guid, UINTN Instance, EFI_PEI_PPI_DESCRIPTOR**,
                            VOID** Ppi) {
  if (gStore.present && Instance == 0 && SameGuid(Guid, gTokenStorePpiGuid)) {
    *Ppi = &gTokenStore;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_PEI_SERVICES gServices;
const EFI_PEI_SERVICES* gServicesPointer = &gServices;

bool Start() {
  gServices.InstallPpi = InstallPpi;
  gServices.LocatePpi = LocatePpi;
  FUZZ_EXPECT(ModuleEntry(nullptr, &gServicesPointer) == EFI_SUCCESS && gPpi != nullptr, "entry");
  return true;
}

// A status from one input byte: mostly success, else a warning, EFI_NOT_FOUND or an error.
EFI_STATUS StatusOf(uint8_t b) {
  switch (b & 7) {
    case 5: return 0x00000004u;  // EFI_WARN_BUFFER_TOO_SMALL
    case 6: return EFI_NOT_FOUND;
    case 7: return (b & 8) ? EFI_DEVICE_ERROR : EFI_BUFFER_TOO_SMALL;
    default: return EFI_SUCCESS;
  }
}

StoredToken ReadToken(Input& in) {
  StoredToken t;
  t.status = StatusOf(in.Byte());
  const unsigned n = in.Byte() % 10;
  for (unsigned i = 0; i < n; ++i) t.bytes.push_back(in.Byte());
  return t;
}

// The value a caller sees: the stored bytes, zero where the store gave none.
std::vector<uint8_t> Seen(const StoredToken& t, size_t size) {
  std::vector<uint8_t> v(size, 0);
  for (size_t i = 0; i < size && i < t.bytes.size(); ++i) v[i] = t.bytes[i];
  return v;
}

void CheckQueryFlags(Input& in) {
  INT32 types[41] = {};
  const unsigned count = in.Byte() % 41;  // 0..40 types before the terminating 0
  for (unsigned i = 0; i < count; ++i) {
    const uint8_t kind = in.Byte();
    INT32 t = static_cast<INT32>(kind % 20);  // mostly the table's range
    if (kind >= 240) t = static_cast<INT32>(in.U32());
    if (kind >= 200 && kind < 240) t = 255;
    if (t == 0) t = 16;  // 0 ends the list; keep the count as drawn
    types[i] = t;
  }
  UINT32 result = 0xDEADBEEF;
  const auto& T = types;
  EFI_STATUS status = gPpi->QueryFlags(&gServicesPointer, &result, T[0], T[1], T[2], T[3], T[4], T[5], T[6], T[7],
                                       T[8], T[9], T[10], T[11], T[12], T[13], T[14], T[15], T[16], T[17], T[18],
                                       T[19], T[20], T[21], T[22], T[23], T[24], T[25], T[26], T[27], T[28], T[29],
                                       T[30], T[31], T[32], T[33], T[34], T[35], T[36], T[37], T[38], T[39], 0);
  if (!gStore.present) {
    FUZZ_EXPECT(status == EFI_NOT_FOUND && result == 0, "no store: status 0x%x result 0x%x", status, result);
    return;
  }
  EFI_STATUS readStatus = gStore.flagWord.status == EFI_NOT_FOUND ? EFI_SUCCESS : gStore.flagWord.status;
  if (readStatus & 0x80000000u) {
    FUZZ_EXPECT(status == readStatus && result == 0, "read error 0x%x: status 0x%x result 0x%x", readStatus, status,
                result);
    return;
  }
  const std::vector<uint8_t> w = gStore.flagWord.status == EFI_NOT_FOUND ? std::vector<uint8_t>(4, 0)
                                                                          : Seen(gStore.flagWord, 4);
  const uint32_t word = w[0] | w[1] << 8 | w[2] << 16 | static_cast<uint32_t>(w[3]) << 24;
  uint32_t want = 0;
  for (unsigned i = 0; i < count && i < 32; ++i) {
    uint32_t mask = 0;
    const INT32 t = types[i];
    if (t >= 1 && t <= 4) mask = 1u << (t - 1);
    if (t >= 5 && t <= 14) mask = 1u << (t + 1);
    if (t == 255) mask = 0x80000000u;
    if (mask & word) want |= 1u << i;
  }
  const EFI_STATUS wantStatus = count > 32 ? EFI_INVALID_PARAMETER : readStatus;
  FUZZ_EXPECT(status == wantStatus && result == want, "word 0x%08x, %u types: status 0x%x result 0x%x, want 0x%x 0x%x",
              word, count, status, result, wantStatus, want);
}

void CheckLogEvent(Input& in) {
  const uint8_t a = in.Byte(), b = in.Byte();
  gStore.setStatus = (in.Byte() & 3) == 3 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  gStore.written = false;
  EFI_STATUS status = gPpi->LogEvent(&gServicesPointer, a, b);
  if (!gStore.present) {
    FUZZ_EXPECT(status == EFI_NOT_FOUND && !gStore.written, "no store: status 0x%x", status);
    return;
  }
  const EFI_STATUS read = gStore.record.status;
  if ((read & 0x80000000u) && read != EFI_NOT_FOUND) {
    FUZZ_EXPECT(status == read && !gStore.written, "read error 0x%x: status 0x%x, written %d", read, status,
                gStore.written);
    return;
  }
  std::vector<uint8_t> r = read == EFI_NOT_FOUND ? std::vector<uint8_t>(7, 0) : Seen(gStore.record, 7);
  const uint8_t n = r[0];
  if (n < 3) {
    r[1 + n] = a;
    r[4 + n] = b;
  }
  if (n < 255) r[0] = static_cast<uint8_t>(n + 1);
  FUZZ_EXPECT(gStore.written && status == gStore.setStatus, "status 0x%x, written %d", status, gStore.written);
  FUZZ_EXPECT(gStore.writtenBytes == r,
              "record of %zu stored bytes: wrote %02x %02x %02x %02x %02x %02x %02x, want %02x %02x %02x %02x %02x "
              "%02x %02x",
              gStore.record.bytes.size(), gStore.writtenBytes[0], gStore.writtenBytes[1], gStore.writtenBytes[2],
              gStore.writtenBytes[3], gStore.writtenBytes[4], gStore.writtenBytes[5], gStore.writtenBytes[6], r[0], r[1],
              r[2], r[3], r[4], r[5], r[6]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = Start();
  (void)started;
  Input in(data, size);
  gStore = {};
  gStore.present = (in.Byte() & 0x1F) != 0x1F;
  gStore.flagWord = ReadToken(in);
  gStore.record = ReadToken(in);
  while (!in.empty()) {
    if (in.Byte() & 1) {
      CheckLogEvent(in);
      // The next call reads what this one wrote, as the store would give it back.
      if (gStore.written && gStore.setStatus == EFI_SUCCESS) gStore.record = {EFI_SUCCESS, gStore.writtenBytes};
    } else {
      CheckQueryFlags(in);
    }
  }
  return 0;
}
