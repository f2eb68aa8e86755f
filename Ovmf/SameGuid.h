// GUID equality byte by byte, for the OVMF run's images (no library of the package compares
// GUIDs for them).

#ifndef CORVANIX_OVMF_SAME_GUID_H_
#define CORVANIX_OVMF_SAME_GUID_H_

#include <Uefi/BaseTypes.h>

inline bool SameGuid(CONST VOID* A, CONST VOID* B) {
  CONST UINT8* a = static_cast<CONST UINT8*>(A);
  CONST UINT8* b = static_cast<CONST UINT8*>(B);
  for (UINTN i = 0; i < sizeof(EFI_GUID); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

#endif  // CORVANIX_OVMF_SAME_GUID_H_
