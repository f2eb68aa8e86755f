// SioEcPei: publishes the EC mailbox transport as EC_REGISTER_PPI (single registers and register
// tables) and EC_ADDRESS_PPI (register number in the upper half of an address word).
//
// Every function ends in one transport operation per register; none keeps state, and the
// interfaces and their descriptor list are constant data in flash.

#include <EcMailbox.h>
#include <ModuleEntry.h>
#include <Ppi/EcAddress.h>
#include <Ppi/EcRegister.h>
#include <Uefi/PeiServices.h>

namespace {

// ---- EC_REGISTER_PPI ----

EFI_STATUS EFIAPI RegisterRead(CONST EFI_PEI_SERVICES** PeiServices, UINT16 Register, UINT8* Value) {
  (VOID) PeiServices;
  return EcReadRegister(Register, Value);
}

EFI_STATUS EFIAPI RegisterWrite(CONST EFI_PEI_SERVICES** PeiServices, UINT16 Register, UINT8 Value) {
  (VOID) PeiServices;
  (VOID) EcWriteRegister(Register, Value);
  return EFI_SUCCESS;
}

// Each row is a complete operation of its own, in index order; a register listed twice is
// read twice. Only the Value bytes of the table change.
EFI_STATUS EFIAPI RegisterReadTable(CONST EFI_PEI_SERVICES** PeiServices, EC_REGISTER_ENTRY* Table,
                                    UINT8 Count) {
  (VOID) PeiServices;
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINT8 Index = 0; Index < Count; Index++) {
    Status = EcReadRegister(Table[Index].Register, &Table[Index].Value);
  }
  return Status;
}

EFI_STATUS EFIAPI RegisterWriteTable(CONST EFI_PEI_SERVICES** PeiServices, CONST EC_REGISTER_ENTRY* Table,
                                     UINT8 Count) {
  (VOID) PeiServices;
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINT8 Index = 0; Index < Count; Index++) {
    Status = EcWriteRegister(Table[Index].Register, Table[Index].Value);
  }
  return Status;
}

// ---- EC_ADDRESS_PPI ----

EFI_STATUS EFIAPI AddressRead(UINT32 Word1, UINT32 Address, UINT32 Word3, UINT8* Value) {
  (VOID) Word1;
  (VOID) Word3;
  (VOID) EcReadRegister(EcAddressRegister(Address), Value);
  return EFI_SUCCESS;
}

// The value to write comes by pointer.
EFI_STATUS EFIAPI AddressWrite(UINT32 Word1, UINT32 Address, UINT32 Word3, UINT8* Value) {
  (VOID) Word1;
  (VOID) Word3;
  (VOID) EcWriteRegister(EcAddressRegister(Address), *Value);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AddressReserved(UINT32 Word1, UINT32 Word2, UINT32 Word3, UINT32 Word4, UINT32 Word5) {
  (VOID) Word1;
  (VOID) Word2;
  (VOID) Word3;
  (VOID) Word4;
  (VOID) Word5;
  return EFI_SUCCESS;
}

constexpr EC_REGISTER_PPI kEcRegisterPpi = {RegisterRead, RegisterWrite, RegisterReadTable,
                                            RegisterWriteTable};

constexpr EC_ADDRESS_PPI kEcAddressPpi = {AddressRead, AddressWrite, AddressReserved};

// One list, EC_ADDRESS_PPI first, installed with a single call.
constexpr EFI_PEI_PPI_DESCRIPTOR kPpiList[2] = {
    {EFI_PEI_PPI_DESCRIPTOR_PPI, &gEcAddressPpiGuid, &kEcAddressPpi},
    {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEcRegisterPpiGuid,
     &kEcRegisterPpi},
};

}  // namespace

MODULE_ENTRY EFI_STATUS EFIAPI ModuleEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                           CONST EFI_PEI_SERVICES** PeiServices) {
  (VOID) FileHandle;
  return (*PeiServices)->InstallPpi(PeiServices, kPpiList);
}
