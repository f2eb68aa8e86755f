// The simulator's Guid of an EFI_GUID as the firmware headers declare it (gEcRegisterPpiGuid).
#pragma once

#include <Uefi/BaseTypes.h>

#include "Core/Machine.h"

namespace corvanix {

inline Guid ToGuid(const EFI_GUID& g) {
  return Guid::FromFields(g.Data1, g.Data2, g.Data3,
                          {g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                           g.Data4[7]});
}

}  // namespace corvanix
