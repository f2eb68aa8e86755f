// TOKEN_STORE_PPI: reads and writes setting tokens. Outside
// component: no provider in the package. Callers locate it (instance 0) each
// time they need it and keep no pointer.
//
// A token is named by its number and token-space GUID (Guid/TokenSpace.h);
// its value is a fixed number of raw bytes. Only the first two members are
// fixed; a provider may add members after them.

#ifndef CORVANIX_PPI_TOKEN_STORE_H_
#define CORVANIX_PPI_TOKEN_STORE_H_

#include <Uefi/PeiServices.h>

inline constexpr EFI_GUID gTokenStorePpiGuid = {
    0x24C4C504, 0xFD7E, 0x4918, {0x81, 0x7F, 0x33, 0x92, 0x97, 0x62, 0xE5, 0x43}};

// Stores Size bytes from Buffer as the value of token TokenNumber of
// TokenSpace. A later GetToken of the same token returns them.
// EFI_SUCCESS, or an error status of the store.
typedef EFI_STATUS(EFIAPI* TOKEN_STORE_SET_TOKEN)(CONST EFI_PEI_SERVICES** PeiServices, UINTN TokenNumber,
                                                  CONST EFI_GUID* TokenSpace, UINTN Size, CONST VOID* Buffer);

// Reads the value of token TokenNumber of TokenSpace into Buffer; *Size holds
// the buffer's size on entry (no caller reads it back).
// A status without the error bit: Buffer holds the value.
// EFI_NOT_FOUND (0x8000000E in PEI): the token has no value yet.
// Any other error: the value was not read.
typedef EFI_STATUS(EFIAPI* TOKEN_STORE_GET_TOKEN)(CONST EFI_PEI_SERVICES** PeiServices, UINTN TokenNumber,
                                                  CONST EFI_GUID* TokenSpace, UINTN* Size, VOID* Buffer);

struct TOKEN_STORE_PPI {
  TOKEN_STORE_SET_TOKEN SetToken;
  TOKEN_STORE_GET_TOKEN GetToken;
};

static_assert(offsetof(TOKEN_STORE_PPI, SetToken) == 0 &&
                  offsetof(TOKEN_STORE_PPI, GetToken) == sizeof(VOID*),
              "TOKEN_STORE_PPI: SetToken, then GetToken");

#endif  // CORVANIX_PPI_TOKEN_STORE_H_
