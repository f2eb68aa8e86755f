// MFG_MODE_PPI: manufacturing-mode flag queries and the manufacturing event
// record, both kept in tokens of gMfgModeTokenSpaceGuid (flag
// word: token 1281, 4 bytes; event record: token 1280, 7 bytes). Installed by
// MfgModePei for callers outside the package.

#ifndef CORVANIX_PPI_MFG_MODE_H_
#define CORVANIX_PPI_MFG_MODE_H_

#include <Layout.h>
#include <Uefi/PeiServices.h>

inline constexpr EFI_GUID gMfgModePpiGuid = {
    0x9E495A05, 0x6AA2, 0x4890, {0xB5, 0xFD, 0x3E, 0x43, 0x2D, 0xC1, 0x41, 0x13}};

// Answers, for a list of flag types (32-bit integers after Result, ended by
// 0), which stand for a bit set in the flag word: bit i of *Result answers
// the (i+1)-th type. Variadic, in the C convention of the processor.
// Status of the flag-word read (EFI_SUCCESS, or a warning; a missing token
// reads as 0); the LocatePpi or GetToken error (Result 0);
// EFI_INVALID_PARAMETER for a 33rd type (Result keeps the first 32 answers).
typedef EFI_STATUS(EFIAPI* MFG_MODE_QUERY_FLAGS)(CONST EFI_PEI_SERVICES** PeiServices, UINT32* Result, ...);

// Counts a manufacturing event and, for the first three, stores FirstByte
// and SecondByte in the event record. Each byte uses the low 8 bits of a
// full argument slot. The count stops at 255, so the first three events are
// never overwritten.
// Status of the SetToken write; the LocatePpi error; a GetToken error other
// than EFI_NOT_FOUND (nothing written).
typedef EFI_STATUS(EFIAPI* MFG_MODE_LOG_EVENT)(CONST EFI_PEI_SERVICES** PeiServices, UINT8 FirstByte,
                                               UINT8 SecondByte);

struct MFG_MODE_PPI {
  MFG_MODE_QUERY_FLAGS QueryFlags;
  MFG_MODE_LOG_EVENT LogEvent;
};

static_assert(sizeof(MFG_MODE_PPI) == 2 * sizeof(VOID*) && offsetof(MFG_MODE_PPI, LogEvent) == sizeof(VOID*),
              "MFG_MODE_PPI: QueryFlags, LogEvent");

// Function pointers only, as a reader sees them.
inline constexpr LAYOUT_FIELD kMfgModePpiFields[] = {
    LAYOUT_POINTER_OF(MFG_MODE_PPI, QueryFlags, LAYOUT_TO_CODE),
    LAYOUT_POINTER_OF(MFG_MODE_PPI, LogEvent, LAYOUT_TO_CODE),
};
inline constexpr LAYOUT kMfgModePpiLayout = LAYOUT_OF(MFG_MODE_PPI, kMfgModePpiFields);
static_assert(LayoutMatchesBuild(kMfgModePpiLayout), "MFG_MODE_PPI: its functions");

// Flag types and the flag-word bit each stands for; every other type,
// compared as a signed 32-bit number, stands for no bit.
constexpr UINT32 MfgModeFlagMask(INT32 Type) {
  if (Type >= 1 && Type <= 4) {
    return (UINT32)1 << (Type - 1);
  }
  if (Type >= 5 && Type <= 14) {
    return (UINT32)1 << (Type + 1);
  }
  if (Type == 255) {
    return 0x80000000u;
  }
  return 0;
}

static_assert(MfgModeFlagMask(1) == 0x1 && MfgModeFlagMask(4) == 0x8 && MfgModeFlagMask(5) == 0x40 &&
                  MfgModeFlagMask(14) == 0x8000 && MfgModeFlagMask(255) == 0x80000000u &&
                  MfgModeFlagMask(15) == 0 && MfgModeFlagMask(0) == 0 && MfgModeFlagMask(-1) == 0 &&
                  MfgModeFlagMask(256) == 0,
              "manufacturing-mode flag type table");

// The manufacturing event record, token 1280: 7 bytes, no padding.
struct MFG_MODE_EVENT_RECORD {
  UINT8 Count;           // number of LogEvent calls, 8-bit
  UINT8 FirstBytes[3];   // first argument of events 1, 2 and 3
  UINT8 SecondBytes[3];  // second argument of events 1, 2 and 3
};

static_assert(sizeof(MFG_MODE_EVENT_RECORD) == 7 && offsetof(MFG_MODE_EVENT_RECORD, FirstBytes) == 1 &&
                  offsetof(MFG_MODE_EVENT_RECORD, SecondBytes) == 4,
              "event record layout");

inline constexpr UINTN MFG_MODE_EVENT_SLOTS = 3;        // events stored; later ones only counted
inline constexpr UINT8 MFG_MODE_EVENT_COUNT_MAX = 255;  // the count stays there, never wraps to 0

#endif  // CORVANIX_PPI_MFG_MODE_H_
