// EC_REGISTER_PPI: access to single EC registers and register tables through
// the Super I/O EC mailbox. Installed by SioEcPei; used by
// EcInitPei, S3PatternPei and PowerEventPei.
//
// All members take the PEI services pointer first; it is not used. Register
// is taken from the low 16 bits of its argument slot, Value and Count from the
// low 8 bits. Every member ends in one mailbox operation per register and
// waits without bound for the EC.

#ifndef CORVANIX_PPI_EC_REGISTER_H_
#define CORVANIX_PPI_EC_REGISTER_H_

#include <Layout.h>
#include <Uefi/PeiServices.h>

inline constexpr EFI_GUID gEcRegisterPpiGuid = {
    0x31BA576A, 0x040A, 0x44DB, {0xA6, 0x81, 0x53, 0x8D, 0x6C, 0xF7, 0x5D, 0xD6}};

// One row of an EC register table: packed, 3-byte stride, little-endian.
#pragma pack(push, 1)
struct EC_REGISTER_ENTRY {
  UINT16 Register;  // EC register number
  UINT8 Value;      // value to write, or where the value read is stored
};
#pragma pack(pop)

static_assert(sizeof(EC_REGISTER_ENTRY) == 3 && alignof(EC_REGISTER_ENTRY) == 1,
              "EC_REGISTER_ENTRY is a packed 3-byte row");
static_assert(offsetof(EC_REGISTER_ENTRY, Value) == 2, "EC_REGISTER_ENTRY.Value");

// Reads EC register Register into *Value. Always EFI_SUCCESS.
typedef EFI_STATUS(EFIAPI* EC_REGISTER_READ)(CONST EFI_PEI_SERVICES** PeiServices, UINT16 Register,
                                             UINT8* Value);

// Writes Value to EC register Register. Always EFI_SUCCESS.
typedef EFI_STATUS(EFIAPI* EC_REGISTER_WRITE)(CONST EFI_PEI_SERVICES** PeiServices, UINT16 Register,
                                              UINT8 Value);

// Reads the registers of Table[0..Count-1], in order, into their Value
// fields; Register fields are left as they are. Returns the status of the
// last read (EFI_SUCCESS), or EFI_SUCCESS at once for Count 0.
typedef EFI_STATUS(EFIAPI* EC_REGISTER_READ_TABLE)(CONST EFI_PEI_SERVICES** PeiServices,
                                                   EC_REGISTER_ENTRY* Table, UINT8 Count);

// Writes Table[0..Count-1], in order, one mailbox write per row; rows are
// never merged or skipped. EFI_SUCCESS (also for Count 0).
typedef EFI_STATUS(EFIAPI* EC_REGISTER_WRITE_TABLE)(CONST EFI_PEI_SERVICES** PeiServices,
                                                    CONST EC_REGISTER_ENTRY* Table, UINT8 Count);

struct EC_REGISTER_PPI {
  EC_REGISTER_READ Read;
  EC_REGISTER_WRITE Write;
  EC_REGISTER_READ_TABLE ReadTable;
  EC_REGISTER_WRITE_TABLE WriteTable;
};

static_assert(sizeof(EC_REGISTER_PPI) == 4 * sizeof(VOID*) &&
                  offsetof(EC_REGISTER_PPI, Write) == sizeof(VOID*) &&
                  offsetof(EC_REGISTER_PPI, ReadTable) == 2 * sizeof(VOID*) &&
                  offsetof(EC_REGISTER_PPI, WriteTable) == 3 * sizeof(VOID*),
              "EC_REGISTER_PPI: Read, Write, ReadTable, WriteTable");

// Function pointers only, as a reader sees them.
inline constexpr LAYOUT_FIELD kEcRegisterPpiFields[] = {
    LAYOUT_POINTER_OF(EC_REGISTER_PPI, Read, LAYOUT_TO_CODE),
    LAYOUT_POINTER_OF(EC_REGISTER_PPI, Write, LAYOUT_TO_CODE),
    LAYOUT_POINTER_OF(EC_REGISTER_PPI, ReadTable, LAYOUT_TO_CODE),
    LAYOUT_POINTER_OF(EC_REGISTER_PPI, WriteTable, LAYOUT_TO_CODE),
};
inline constexpr LAYOUT kEcRegisterPpiLayout = LAYOUT_OF(EC_REGISTER_PPI, kEcRegisterPpiFields);
static_assert(LayoutMatchesBuild(kEcRegisterPpiLayout), "EC_REGISTER_PPI: its functions");

#endif  // CORVANIX_PPI_EC_REGISTER_H_
