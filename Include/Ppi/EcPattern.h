// EC_PATTERN_PPI: writes an EC pattern, PEI-encoded, to EC register 3.
// Installed by EcPatternPei for callers outside the package; it
// has its own mailbox transport and works whether or not SioEcPei has run.

#ifndef CORVANIX_PPI_EC_PATTERN_H_
#define CORVANIX_PPI_EC_PATTERN_H_

#include <Layout.h>
#include <EcPatternRegister.h>
#include <Uefi/BaseTypes.h>

inline constexpr EFI_GUID gEcPatternPpiGuid = {
    0x49D95CFD, 0x60C3, 0x4DE0, {0x9A, 0x99, 0x2B, 0x14, 0xFB, 0x9F, 0xE5, 0x04}};

// Writes EcPatternPeiValue(Pattern) to EC register 3. Pattern is the first
// and only argument: no PEI services or This pointer. Always EFI_SUCCESS;
// waits without bound for the EC.
typedef EFI_STATUS(EFIAPI* EC_PATTERN_PPI_SET_PATTERN)(UINT8 Pattern);

struct EC_PATTERN_PPI {
  EC_PATTERN_PPI_SET_PATTERN SetPattern;
};

static_assert(sizeof(EC_PATTERN_PPI) == sizeof(VOID*), "EC_PATTERN_PPI: one member");

// Function pointers only, as a reader sees them.
inline constexpr LAYOUT_FIELD kEcPatternPpiFields[] = {
    LAYOUT_POINTER_OF(EC_PATTERN_PPI, SetPattern, LAYOUT_TO_CODE),
};
inline constexpr LAYOUT kEcPatternPpiLayout = LAYOUT_OF(EC_PATTERN_PPI, kEcPatternPpiFields);
static_assert(LayoutMatchesBuild(kEcPatternPpiLayout), "EC_PATTERN_PPI: its functions");

#endif  // CORVANIX_PPI_EC_PATTERN_H_
