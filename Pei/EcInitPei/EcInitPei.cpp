// EcInitPei: programs the EC's boot-time registers through EC_REGISTER_PPI on every boot except
// S3 resume and recovery. Two registers are read first (the values are not used, but both reads
// take place on the mailbox before the table), then the whole table is written in order.

#include <ModuleEntry.h>
#include <Ppi/EcRegister.h>
#include <Uefi/PeiServices.h>

namespace {

// Read (and ignored) before the table is written.
constexpr UINT16 EC_INIT_FIRST_READ_REGISTER = 0x0CB;
constexpr UINT16 EC_INIT_SECOND_READ_REGISTER = 0x0B8;

// The rows are written in this order, one mailbox write each. The order matters to the EC:
// register 0x2FC is written twice (0xA0 first, 0x00 in row 63), and 0x040 comes near the end.
// Never sort or merge the rows.
constexpr EC_REGISTER_ENTRY kEcInitTable[] = {
    {0x2FC, 0xA0}, {0x2FD, 0x00}, {0x018, 0x0F}, {0x019, 0x0F}, {0x01A, 0x0F}, {0x08A, 0x66}, {0x08B, 0x66},
    {0x08C, 0x66}, {0x0BA, 0x30}, {0x0D1, 0xFF}, {0x0D6, 0xFF}, {0x0DB, 0xFF}, {0x048, 0x00}, {0x049, 0x00},
    {0x07A, 0x00}, {0x07B, 0x00}, {0x07C, 0x00}, {0x080, 0x00}, {0x081, 0x00}, {0x082, 0x00}, {0x083, 0xBB},
    {0x084, 0xB0}, {0x1A1, 0x88}, {0x1A4, 0x80}, {0x088, 0x0E}, {0x089, 0xE0}, {0x0A0, 0x03}, {0x0A1, 0x04},
    {0x0A2, 0x04}, {0x0A4, 0x04}, {0x0A5, 0x04}, {0x0A6, 0x04}, {0x0AB, 0x00}, {0x0AD, 0x2A}, {0x0B7, 0x00},
    {0x062, 0x50}, {0x063, 0x46}, {0x064, 0x50}, {0x065, 0x46}, {0x066, 0x50}, {0x067, 0x46}, {0x057, 0x98},
    {0x059, 0x98}, {0x061, 0x7C}, {0x1BC, 0x00}, {0x1BD, 0x00}, {0x1BB, 0x00}, {0x085, 0xC4}, {0x087, 0xC4},
    {0x090, 0x82}, {0x091, 0x86}, {0x095, 0xA9}, {0x096, 0x9E}, {0x097, 0x00}, {0x09B, 0x00}, {0x0AE, 0x2D},
    {0x0AF, 0x2D}, {0x0B3, 0x2D}, {0x0C4, 0xFF}, {0x0C5, 0xFF}, {0x0C9, 0xFF}, {0x040, 0x01}, {0x2FC, 0x00},
    {0x2B3, 0x9A}, {0x2B4, 0x05}, {0x2CC, 0x01}, {0x2D0, 0x4C}, {0x2D2, 0x00},
};

constexpr UINT8 EC_INIT_TABLE_COUNT = sizeof(kEcInitTable) / sizeof(kEcInitTable[0]);

static_assert(EC_INIT_TABLE_COUNT == 68 && sizeof(kEcInitTable) == 68 * 3, "68 packed 3-byte rows");
static_assert(kEcInitTable[0].Register == 0x2FC && kEcInitTable[0].Value == 0xA0 &&
                  kEcInitTable[61].Register == 0x040 && kEcInitTable[62].Register == 0x2FC &&
                  kEcInitTable[62].Value == 0x00 && kEcInitTable[67].Register == 0x2D2,
              "0x2FC is written first with 0xA0 and again with 0x00 after 0x040");

}  // namespace

MODULE_ENTRY EFI_STATUS EFIAPI ModuleEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                           CONST EFI_PEI_SERVICES** PeiServices) {
  (VOID) FileHandle;

  EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION;
  (VOID)(*PeiServices)->GetBootMode(PeiServices, &BootMode);
  if (BootMode == BOOT_IN_RECOVERY_MODE || BootMode == BOOT_ON_S3_RESUME) {
    return EFI_SUCCESS;
  }

  // The dependency on gEcRegisterPpiGuid makes this succeed; should it not, nothing is called
  // through an interface that was not found.
  VOID* Interface = nullptr;
  EFI_STATUS Status = (*PeiServices)->LocatePpi(PeiServices, &gEcRegisterPpiGuid, 0, nullptr, &Interface);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CONST EC_REGISTER_PPI* EcRegister = static_cast<CONST EC_REGISTER_PPI*>(Interface);

  UINT8 Scratch = 0;
  EFI_STATUS ReadStatus1 = EcRegister->Read(PeiServices, EC_INIT_FIRST_READ_REGISTER, &Scratch);
  EFI_STATUS ReadStatus2 = EcRegister->Read(PeiServices, EC_INIT_SECOND_READ_REGISTER, &Scratch);

  (VOID) EcRegister->WriteTable(PeiServices, kEcInitTable, EC_INIT_TABLE_COUNT);

  return ReadStatus1 | ReadStatus2;
}
