// Definitions that PEI and DXE share: the table header of every service
// table, memory types, reset types and the status-code types.

#ifndef CORVANIX_UEFI_SHARED_TABLES_H_
#define CORVANIX_UEFI_SHARED_TABLES_H_

#include <Uefi/BaseTypes.h>

// Header that starts the PEI services table, the system table and the boot
// and runtime services tables. 24 bytes in both builds.
struct EFI_TABLE_HEADER {
  alignas(8) UINT64 Signature;  // table-specific signature
  UINT32 Revision;              // (major << 16) | minor
  UINT32 HeaderSize;            // size of the whole table in bytes
  UINT32 CRC32;                 // CRC32 of the table with this field zero
  UINT32 Reserved;
};

static_assert(sizeof(EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER is 24 bytes");
static_assert(offsetof(EFI_TABLE_HEADER, Revision) == 8 && offsetof(EFI_TABLE_HEADER, HeaderSize) == 12 &&
                  offsetof(EFI_TABLE_HEADER, CRC32) == 16,
              "EFI_TABLE_HEADER field offsets");

// Memory types of allocations and memory-map entries.
enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  EfiConventionalMemory = 7,
  EfiUnusableMemory = 8,
  EfiACPIReclaimMemory = 9,
  EfiACPIMemoryNVS = 10,
  EfiMemoryMappedIO = 11,
  EfiMemoryMappedIOPortSpace = 12,
  EfiPalCode = 13,
  EfiPersistentMemory = 14,
  EfiUnacceptedMemoryType = 15,
  EfiMaxMemoryType = 16
};

static_assert(sizeof(EFI_MEMORY_TYPE) == 4, "EFI_MEMORY_TYPE is 32-bit");

// Kinds of system reset.
enum EFI_RESET_TYPE : UINT32 {
  EfiResetCold = 0,
  EfiResetWarm = 1,
  EfiResetShutdown = 2,
  EfiResetPlatformSpecific = 3
};

static_assert(sizeof(EFI_RESET_TYPE) == 4, "EFI_RESET_TYPE is 32-bit");

// Status-code reporting (PI standard, volume 3).
typedef UINT32 EFI_STATUS_CODE_TYPE;
typedef UINT32 EFI_STATUS_CODE_VALUE;

// Header of the optional data that comes with a status code.
struct EFI_STATUS_CODE_DATA {
  UINT16 HeaderSize;  // size of this header
  UINT16 Size;        // size of the data that follows the header
  EFI_GUID Type;      // what the data is
};

static_assert(sizeof(EFI_STATUS_CODE_DATA) == 20, "EFI_STATUS_CODE_DATA is 20 bytes");
static_assert(offsetof(EFI_STATUS_CODE_DATA, Type) == 4, "EFI_STATUS_CODE_DATA.Type");

#endif  // CORVANIX_UEFI_SHARED_TABLES_H_
