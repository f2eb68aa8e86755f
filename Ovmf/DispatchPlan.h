// One driver of the loader application's dispatch plan: its name (the file on the FAT drive is
// \CORVANIX\<Name>.efi) and its DEPEX program (PI opcodes, ending in END).

#ifndef CORVANIX_OVMF_DISPATCH_PLAN_H_
#define CORVANIX_OVMF_DISPATCH_PLAN_H_

#include <Uefi/BaseTypes.h>

namespace corvanix_ovmf {

struct PlannedDriver {
  const char* Name;
  const CHAR16* FileName;  // the same name, for the file path
  const UINT8* Depex;
  UINT32 DepexSize;
  // A DEPEX of BEFORE F or AFTER F: the plan index of F, else -1. Such a driver runs right
  // before or right after F, and never on its own.
  INT32 Before;
  INT32 After;
};

}  // namespace corvanix_ovmf

#endif  // CORVANIX_OVMF_DISPATCH_PLAN_H_
