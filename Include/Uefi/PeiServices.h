// PEI foundation interfaces (PI standard, volume 1): the PEI services
// table, PPI and notify descriptors, the PEIM entry and notify forms, and the
// three PPIs the core provides to this package: CPU I/O, PCI configuration
// and Stall.
//
// PEI modules are IA32: UINTN and pointers are 4 bytes and EFIAPI is the C
// convention. The host simulator's 32-bit build uses the same layouts.

#ifndef CORVANIX_UEFI_PEI_SERVICES_H_
#define CORVANIX_UEFI_PEI_SERVICES_H_

#include <Uefi/BaseTypes.h>
#include <Uefi/SharedTables.h>

struct EFI_PEI_SERVICES;
struct EFI_PEI_PPI_DESCRIPTOR;
struct EFI_PEI_NOTIFY_DESCRIPTOR;
struct EFI_PEI_CPU_IO_PPI;
struct EFI_PEI_PCI_CFG2_PPI;

// Handle of a firmware file (the PEIM's own file at its entry).
typedef VOID* EFI_PEI_FILE_HANDLE;
// Handle of a firmware volume.
typedef VOID* EFI_PEI_FV_HANDLE;

// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------

inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_PIC = 0x00000001;
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_PPI = 0x00000010;
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK = 0x00000020;
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH = 0x00000040;
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES = 0x00000060;
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST = 0x80000000;

// One entry of a PPI list given to InstallPpi. The last entry of a list has
// EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST in Flags.
//
// Guid and Ppi are const here (the PI headers leave them non-const): every
// descriptor, GUID and PPI of this package is constant data in flash. The
// layout is that of the PI standard.
struct EFI_PEI_PPI_DESCRIPTOR {
  UINTN Flags;
  CONST EFI_GUID* Guid;
  CONST VOID* Ppi;
};

static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 3 * sizeof(VOID*),
              "PPI descriptor: 12 bytes in PEI, 24 in a 64-bit build");
static_assert(offsetof(EFI_PEI_PPI_DESCRIPTOR, Guid) == sizeof(VOID*) &&
                  offsetof(EFI_PEI_PPI_DESCRIPTOR, Ppi) == 2 * sizeof(VOID*),
              "PPI descriptor field offsets");

// Notification function: runs when a PPI named by a notify descriptor is
// installed (callback) or, for dispatch notifies, after the PEIM that
// installed it returns. NotifyDescriptor is the registered descriptor and Ppi
// the interface just installed. The returned status is not examined by the
// core.
typedef EFI_STATUS(EFIAPI* EFI_PEIM_NOTIFY_ENTRY_POINT)(CONST EFI_PEI_SERVICES** PeiServices,
                                                        EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor,
                                                        VOID* Ppi);

// One entry of a notify list given to NotifyPpi. Flags holds
// EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK or _NOTIFY_DISPATCH; the last entry
// also has EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST.
struct EFI_PEI_NOTIFY_DESCRIPTOR {
  UINTN Flags;
  CONST EFI_GUID* Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
};

static_assert(sizeof(EFI_PEI_NOTIFY_DESCRIPTOR) == 3 * sizeof(VOID*),
              "notify descriptor: 12 bytes in PEI, 24 in a 64-bit build");
static_assert(offsetof(EFI_PEI_NOTIFY_DESCRIPTOR, Notify) == 2 * sizeof(VOID*),
              "notify descriptor Notify offset");

// Standard PEIM entry point. FileHandle is the PEIM's own file; PeiServices
// points to the pointer to the PEI services table. The status is reported by
// the dispatcher.
typedef EFI_STATUS(EFIAPI* EFI_PEIM_ENTRY_POINT2)(EFI_PEI_FILE_HANDLE FileHandle,
                                                  CONST EFI_PEI_SERVICES** PeiServices);

// ---------------------------------------------------------------------------
// PEI services
// ---------------------------------------------------------------------------

// Installs every PPI of a descriptor list, up to the entry with
// EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, and runs the callback notifications
// registered for them.
// EFI_SUCCESS; EFI_INVALID_PARAMETER (PpiList NULL, or an entry without
// EFI_PEI_PPI_DESCRIPTOR_PPI); EFI_OUT_OF_RESOURCES (database full).
typedef EFI_STATUS(EFIAPI* EFI_PEI_INSTALL_PPI)(CONST EFI_PEI_SERVICES** PeiServices,
                                                CONST EFI_PEI_PPI_DESCRIPTOR* PpiList);

// Replaces the installed descriptor OldPpi by NewPpi and runs the
// notifications for NewPpi's GUID.
// EFI_SUCCESS; EFI_INVALID_PARAMETER; EFI_NOT_FOUND (OldPpi not installed).
typedef EFI_STATUS(EFIAPI* EFI_PEI_REINSTALL_PPI)(CONST EFI_PEI_SERVICES** PeiServices,
                                                  CONST EFI_PEI_PPI_DESCRIPTOR* OldPpi,
                                                  CONST EFI_PEI_PPI_DESCRIPTOR* NewPpi);

// Finds the Instance-th installed PPI (from 0, in install order) with the
// given GUID. PpiDescriptor (optional, may be NULL) receives its descriptor,
// Ppi its interface.
// EFI_SUCCESS; EFI_NOT_FOUND (no such instance).
typedef EFI_STATUS(EFIAPI* EFI_PEI_LOCATE_PPI)(CONST EFI_PEI_SERVICES** PeiServices, CONST EFI_GUID* Guid,
                                               UINTN Instance, EFI_PEI_PPI_DESCRIPTOR** PpiDescriptor,
                                               VOID** Ppi);

// Registers every notification of a notify list, up to the entry with
// EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST. A callback notification for a PPI
// that is already installed runs at once.
// EFI_SUCCESS; EFI_INVALID_PARAMETER (an entry without a notify type);
// EFI_OUT_OF_RESOURCES.
typedef EFI_STATUS(EFIAPI* EFI_PEI_NOTIFY_PPI)(CONST EFI_PEI_SERVICES** PeiServices,
                                               CONST EFI_PEI_NOTIFY_DESCRIPTOR* NotifyList);

// Reads the boot mode. EFI_SUCCESS; EFI_INVALID_PARAMETER (BootMode NULL).
typedef EFI_STATUS(EFIAPI* EFI_PEI_GET_BOOT_MODE)(CONST EFI_PEI_SERVICES** PeiServices,
                                                  EFI_BOOT_MODE* BootMode);

// Sets the boot mode. EFI_SUCCESS.
typedef EFI_STATUS(EFIAPI* EFI_PEI_SET_BOOT_MODE)(CONST EFI_PEI_SERVICES** PeiServices,
                                                  EFI_BOOT_MODE BootMode);

// Returns the start of the HOB list. EFI_SUCCESS; an error when there is no
// HOB list yet.
typedef EFI_STATUS(EFIAPI* EFI_PEI_GET_HOB_LIST)(CONST EFI_PEI_SERVICES** PeiServices, VOID** HobList);

// Appends a HOB of the given type and length. EFI_SUCCESS;
// EFI_OUT_OF_RESOURCES.
typedef EFI_STATUS(EFIAPI* EFI_PEI_CREATE_HOB)(CONST EFI_PEI_SERVICES** PeiServices, UINT16 Type,
                                               UINT16 Length, VOID** Hob);

// Registers the permanent memory range. EFI_SUCCESS; EFI_INVALID_PARAMETER.
typedef EFI_STATUS(EFIAPI* EFI_PEI_INSTALL_PEI_MEMORY)(CONST EFI_PEI_SERVICES** PeiServices,
                                                       EFI_PHYSICAL_ADDRESS MemoryBegin, UINT64 MemoryLength);

// Allocates Pages 4 KiB pages. EFI_SUCCESS; EFI_OUT_OF_RESOURCES;
// EFI_INVALID_PARAMETER (bad memory type).
typedef EFI_STATUS(EFIAPI* EFI_PEI_ALLOCATE_PAGES)(CONST EFI_PEI_SERVICES** PeiServices,
                                                   EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                                   EFI_PHYSICAL_ADDRESS* Memory);

// Allocates Size bytes from the HOB list. EFI_SUCCESS; EFI_OUT_OF_RESOURCES.
typedef EFI_STATUS(EFIAPI* EFI_PEI_ALLOCATE_POOL)(CONST EFI_PEI_SERVICES** PeiServices, UINTN Size,
                                                  VOID** Buffer);

// Copies Length bytes from Source to Destination; the ranges may overlap.
typedef VOID(EFIAPI* EFI_PEI_COPY_MEM)(VOID* Destination, VOID* Source, UINTN Length);

// Fills Size bytes at Buffer with Value.
typedef VOID(EFIAPI* EFI_PEI_SET_MEM)(VOID* Buffer, UINTN Size, UINT8 Value);

// Reports a status code. CallerId and Data are optional.
// EFI_SUCCESS; an error when no status-code service is installed.
typedef EFI_STATUS(EFIAPI* EFI_PEI_REPORT_STATUS_CODE)(CONST EFI_PEI_SERVICES** PeiServices,
                                                       EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                                       UINT32 Instance, CONST EFI_GUID* CallerId,
                                                       CONST EFI_STATUS_CODE_DATA* Data);

// Resets the system; returns an error only when no reset service exists.
typedef EFI_STATUS(EFIAPI* EFI_PEI_RESET_SYSTEM)(CONST EFI_PEI_SERVICES** PeiServices);

// Asks the core to run the PEIM again once memory is installed.
// EFI_SUCCESS; EFI_ALREADY_STARTED (already run from memory);
// EFI_NOT_FOUND (no such file).
typedef EFI_STATUS(EFIAPI* EFI_PEI_REGISTER_FOR_SHADOW)(EFI_PEI_FILE_HANDLE FileHandle);

inline constexpr UINT64 PEI_SERVICES_SIGNATURE = 0x5652455320494550ULL;  // "PEI SERV"
inline constexpr UINT32 PEI_SERVICES_REVISION = (1u << 16) | 70u;        // PI 1.7

// The PEI services table (PI standard, volume 1). Members marked
// "unused" are not called by this package and are kept as untyped slots; the
// slot order and widths are those of the standard.
struct EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;

  // PPI functions
  EFI_PEI_INSTALL_PPI InstallPpi;
  EFI_PEI_REINSTALL_PPI ReInstallPpi;
  EFI_PEI_LOCATE_PPI LocatePpi;
  EFI_PEI_NOTIFY_PPI NotifyPpi;

  // Boot mode functions
  EFI_PEI_GET_BOOT_MODE GetBootMode;
  EFI_PEI_SET_BOOT_MODE SetBootMode;

  // HOB functions
  EFI_PEI_GET_HOB_LIST GetHobList;
  EFI_PEI_CREATE_HOB CreateHob;

  // Firmware volume functions (unused)
  VOID* FfsFindNextVolume;
  VOID* FfsFindNextFile;
  VOID* FfsFindSectionData;

  // PEI memory functions
  EFI_PEI_INSTALL_PEI_MEMORY InstallPeiMemory;
  EFI_PEI_ALLOCATE_PAGES AllocatePages;
  EFI_PEI_ALLOCATE_POOL AllocatePool;
  EFI_PEI_COPY_MEM CopyMem;
  EFI_PEI_SET_MEM SetMem;

  // Status code and reset
  EFI_PEI_REPORT_STATUS_CODE ReportStatusCode;
  EFI_PEI_RESET_SYSTEM ResetSystem;

  // I/O abstractions: pointers to the PPIs themselves.
  EFI_PEI_CPU_IO_PPI* CpuIo;
  EFI_PEI_PCI_CFG2_PPI* PciCfg;

  // Further firmware volume and file functions (unused)
  VOID* FfsFindFileByName;
  VOID* FfsGetFileInfo;
  VOID* FfsGetVolumeInfo;
  EFI_PEI_REGISTER_FOR_SHADOW RegisterForShadow;
  VOID* FindSectionData3;
  VOID* FfsGetFileInfo2;
  VOID* ResetSystem2;  // EFI_PEI_RESET2_SYSTEM (unused)
  VOID* FreePages;     // EFI_PEI_FREE_PAGES, PI 1.7 (unused)
};

// Slot n (from 0, after the header) sits at 24 + n * pointer size.
#define CORVANIX_PEI_SLOT(n) (24 + (n) * (sizeof(VOID*) == 8 ? 8 : 4))
static_assert(offsetof(EFI_PEI_SERVICES, InstallPpi) == 0x18, "InstallPpi");
static_assert(offsetof(EFI_PEI_SERVICES, LocatePpi) == (sizeof(VOID*) == 8 ? 0x28 : 0x20), "LocatePpi");
static_assert(offsetof(EFI_PEI_SERVICES, NotifyPpi) == (sizeof(VOID*) == 8 ? 0x30 : 0x24), "NotifyPpi");
static_assert(offsetof(EFI_PEI_SERVICES, GetBootMode) == (sizeof(VOID*) == 8 ? 0x38 : 0x28), "GetBootMode");
static_assert(offsetof(EFI_PEI_SERVICES, ReportStatusCode) == (sizeof(VOID*) == 8 ? 0x98 : 0x58),
              "ReportStatusCode");
static_assert(offsetof(EFI_PEI_SERVICES, CpuIo) == (sizeof(VOID*) == 8 ? 0xA8 : 0x60), "CpuIo");
static_assert(offsetof(EFI_PEI_SERVICES, PciCfg) == (sizeof(VOID*) == 8 ? 0xB0 : 0x64), "PciCfg");
static_assert(offsetof(EFI_PEI_SERVICES, ResetSystem2) == CORVANIX_PEI_SLOT(26), "ResetSystem2");
static_assert(sizeof(EFI_PEI_SERVICES) == (sizeof(VOID*) == 8 ? 0xF8 : 0x88),
              "EFI_PEI_SERVICES: header and 28 slots");
#undef CORVANIX_PEI_SLOT

// ---------------------------------------------------------------------------
// CPU I/O PPI (PEI services CpuIo)
// ---------------------------------------------------------------------------

inline constexpr EFI_GUID gEfiPeiCpuIoPpiInstalledGuid = {
    0xE6AF1F7B, 0xFC3F, 0x46DA, {0xA8, 0x28, 0xA3, 0xB4, 0x57, 0xA4, 0x42, 0x82}};

// Width of each access; Fifo keeps the address, Fill keeps the buffer.
enum EFI_PEI_CPU_IO_PPI_WIDTH : UINT32 {
  EfiPeiCpuIoWidthUint8 = 0,
  EfiPeiCpuIoWidthUint16 = 1,
  EfiPeiCpuIoWidthUint32 = 2,
  EfiPeiCpuIoWidthUint64 = 3,
  EfiPeiCpuIoWidthFifoUint8 = 4,
  EfiPeiCpuIoWidthFifoUint16 = 5,
  EfiPeiCpuIoWidthFifoUint32 = 6,
  EfiPeiCpuIoWidthFifoUint64 = 7,
  EfiPeiCpuIoWidthFillUint8 = 8,
  EfiPeiCpuIoWidthFillUint16 = 9,
  EfiPeiCpuIoWidthFillUint32 = 10,
  EfiPeiCpuIoWidthFillUint64 = 11,
  EfiPeiCpuIoWidthMaximum = 12
};

static_assert(sizeof(EFI_PEI_CPU_IO_PPI_WIDTH) == 4, "width enum is 32-bit");

// Count accesses of the given width at Address (memory or I/O space), to or
// from Buffer.
// EFI_SUCCESS; EFI_INVALID_PARAMETER (bad width, Buffer NULL);
// EFI_UNSUPPORTED (address out of range).
typedef EFI_STATUS(EFIAPI* EFI_PEI_CPU_IO_PPI_IO_MEM)(CONST EFI_PEI_SERVICES** PeiServices,
                                                      CONST EFI_PEI_CPU_IO_PPI* This,
                                                      EFI_PEI_CPU_IO_PPI_WIDTH Width, UINT64 Address,
                                                      UINTN Count, VOID* Buffer);

// Read and write services of one address space.
struct EFI_PEI_CPU_IO_PPI_ACCESS {
  EFI_PEI_CPU_IO_PPI_IO_MEM Read;
  EFI_PEI_CPU_IO_PPI_IO_MEM Write;
};

// Single reads of an I/O port or a memory address; return the value read.
typedef UINT8(EFIAPI* EFI_PEI_CPU_IO_PPI_IO_READ8)(CONST EFI_PEI_SERVICES** PeiServices,
                                                   CONST EFI_PEI_CPU_IO_PPI* This, UINT64 Address);
typedef UINT16(EFIAPI* EFI_PEI_CPU_IO_PPI_IO_READ16)(CONST EFI_PEI_SERVICES** PeiServices,
                                                     CONST EFI_PEI_CPU_IO_PPI* This, UINT64 Address);
typedef UINT32(EFIAPI* EFI_PEI_CPU_IO_PPI_IO_READ32)(CONST EFI_PEI_SERVICES** PeiServices,
                                                     CONST EFI_PEI_CPU_IO_PPI* This, UINT64 Address);
typedef UINT64(EFIAPI* EFI_PEI_CPU_IO_PPI_IO_READ64)(CONST EFI_PEI_SERVICES** PeiServices,
                                                     CONST EFI_PEI_CPU_IO_PPI* This, UINT64 Address);

// Single writes of Data to an I/O port or a memory address.
typedef VOID(EFIAPI* EFI_PEI_CPU_IO_PPI_IO_WRITE8)(CONST EFI_PEI_SERVICES** PeiServices,
                                                   CONST EFI_PEI_CPU_IO_PPI* This, UINT64 Address,
                                                   UINT8 Data);
typedef VOID(EFIAPI* EFI_PEI_CPU_IO_PPI_IO_WRITE16)(CONST EFI_PEI_SERVICES** PeiServices,
                                                    CONST EFI_PEI_CPU_IO_PPI* This, UINT64 Address,
                                                    UINT16 Data);
typedef VOID(EFIAPI* EFI_PEI_CPU_IO_PPI_IO_WRITE32)(CONST EFI_PEI_SERVICES** PeiServices,
                                                    CONST EFI_PEI_CPU_IO_PPI* This, UINT64 Address,
                                                    UINT32 Data);
typedef VOID(EFIAPI* EFI_PEI_CPU_IO_PPI_IO_WRITE64)(CONST EFI_PEI_SERVICES** PeiServices,
                                                    CONST EFI_PEI_CPU_IO_PPI* This, UINT64 Address,
                                                    UINT64 Data);

// Memory accesses have the same forms as the I/O accesses.
typedef EFI_PEI_CPU_IO_PPI_IO_READ8 EFI_PEI_CPU_IO_PPI_MEM_READ8;
typedef EFI_PEI_CPU_IO_PPI_IO_READ16 EFI_PEI_CPU_IO_PPI_MEM_READ16;
typedef EFI_PEI_CPU_IO_PPI_IO_READ32 EFI_PEI_CPU_IO_PPI_MEM_READ32;
typedef EFI_PEI_CPU_IO_PPI_IO_READ64 EFI_PEI_CPU_IO_PPI_MEM_READ64;
typedef EFI_PEI_CPU_IO_PPI_IO_WRITE8 EFI_PEI_CPU_IO_PPI_MEM_WRITE8;
typedef EFI_PEI_CPU_IO_PPI_IO_WRITE16 EFI_PEI_CPU_IO_PPI_MEM_WRITE16;
typedef EFI_PEI_CPU_IO_PPI_IO_WRITE32 EFI_PEI_CPU_IO_PPI_MEM_WRITE32;
typedef EFI_PEI_CPU_IO_PPI_IO_WRITE64 EFI_PEI_CPU_IO_PPI_MEM_WRITE64;

// Processor-view memory and I/O access, as the PI standard lays it out.
struct EFI_PEI_CPU_IO_PPI {
  EFI_PEI_CPU_IO_PPI_ACCESS Mem;
  EFI_PEI_CPU_IO_PPI_ACCESS Io;

  EFI_PEI_CPU_IO_PPI_IO_READ8 IoRead8;
  EFI_PEI_CPU_IO_PPI_IO_READ16 IoRead16;
  EFI_PEI_CPU_IO_PPI_IO_READ32 IoRead32;
  EFI_PEI_CPU_IO_PPI_IO_READ64 IoRead64;

  EFI_PEI_CPU_IO_PPI_IO_WRITE8 IoWrite8;
  EFI_PEI_CPU_IO_PPI_IO_WRITE16 IoWrite16;
  EFI_PEI_CPU_IO_PPI_IO_WRITE32 IoWrite32;
  EFI_PEI_CPU_IO_PPI_IO_WRITE64 IoWrite64;

  EFI_PEI_CPU_IO_PPI_MEM_READ8 MemRead8;
  EFI_PEI_CPU_IO_PPI_MEM_READ16 MemRead16;
  EFI_PEI_CPU_IO_PPI_MEM_READ32 MemRead32;
  EFI_PEI_CPU_IO_PPI_MEM_READ64 MemRead64;

  EFI_PEI_CPU_IO_PPI_MEM_WRITE8 MemWrite8;
  EFI_PEI_CPU_IO_PPI_MEM_WRITE16 MemWrite16;
  EFI_PEI_CPU_IO_PPI_MEM_WRITE32 MemWrite32;
  EFI_PEI_CPU_IO_PPI_MEM_WRITE64 MemWrite64;
};

static_assert(sizeof(EFI_PEI_CPU_IO_PPI) == 20 * sizeof(VOID*), "CPU I/O PPI: 20 slots");
static_assert(offsetof(EFI_PEI_CPU_IO_PPI, Io) == 2 * sizeof(VOID*) &&
                  offsetof(EFI_PEI_CPU_IO_PPI, IoRead8) == 4 * sizeof(VOID*) &&
                  offsetof(EFI_PEI_CPU_IO_PPI, IoRead16) == 5 * sizeof(VOID*) &&
                  offsetof(EFI_PEI_CPU_IO_PPI, IoWrite8) == 8 * sizeof(VOID*) &&
                  offsetof(EFI_PEI_CPU_IO_PPI, MemRead32) == 14 * sizeof(VOID*) &&
                  offsetof(EFI_PEI_CPU_IO_PPI, MemWrite32) == 18 * sizeof(VOID*),
              "CPU I/O PPI member offsets");

// ---------------------------------------------------------------------------
// PCI configuration PPI (PEI services PciCfg)
// ---------------------------------------------------------------------------

inline constexpr EFI_GUID gEfiPciCfg2PpiGuid = {
    0x057A449A, 0x1FDC, 0x4C06, {0xBF, 0xC9, 0xF5, 0x3F, 0x6A, 0x99, 0xBB, 0x92}};

enum EFI_PEI_PCI_CFG_PPI_WIDTH : UINT32 {
  EfiPeiPciCfgWidthUint8 = 0,
  EfiPeiPciCfgWidthUint16 = 1,
  EfiPeiPciCfgWidthUint32 = 2,
  EfiPeiPciCfgWidthUint64 = 3,
  EfiPeiPciCfgWidthMaximum = 4
};

static_assert(sizeof(EFI_PEI_PCI_CFG_PPI_WIDTH) == 4, "width enum is 32-bit");

// Configuration address of the PCI configuration PPI: bus in bits 31:24,
// device 23:16, function 15:8, register 7:0 (0:31.0 offset 0x4C is
// 0x001F004C).
constexpr UINT64 EFI_PEI_PCI_CFG_ADDRESS(UINT64 Bus, UINT64 Device, UINT64 Function, UINT64 Register) {
  return (Bus << 24) | (Device << 16) | (Function << 8) | Register;
}

static_assert(EFI_PEI_PCI_CFG_ADDRESS(0, 31, 0, 0x4C) == 0x001F004C, "PCI address form");
static_assert(EFI_PEI_PCI_CFG_ADDRESS(0, 25, 0, 0xCC) == 0x001900CC, "PCI address form");

// One configuration access of the given width at Address, to or from
// Buffer.
// EFI_SUCCESS; EFI_INVALID_PARAMETER (bad width); EFI_DEVICE_ERROR.
typedef EFI_STATUS(EFIAPI* EFI_PEI_PCI_CFG2_PPI_IO)(CONST EFI_PEI_SERVICES** PeiServices,
                                                    CONST EFI_PEI_PCI_CFG2_PPI* This,
                                                    EFI_PEI_PCI_CFG_PPI_WIDTH Width, UINT64 Address,
                                                    VOID* Buffer);

// Read-modify-write: (value AND NOT ClearBits) OR SetBits.
// EFI_SUCCESS; EFI_DEVICE_ERROR.
typedef EFI_STATUS(EFIAPI* EFI_PEI_PCI_CFG2_PPI_RW)(CONST EFI_PEI_SERVICES** PeiServices,
                                                    CONST EFI_PEI_PCI_CFG2_PPI* This,
                                                    EFI_PEI_PCI_CFG_PPI_WIDTH Width, UINT64 Address,
                                                    VOID* SetBits, VOID* ClearBits);

struct EFI_PEI_PCI_CFG2_PPI {
  EFI_PEI_PCI_CFG2_PPI_IO Read;
  EFI_PEI_PCI_CFG2_PPI_IO Write;
  EFI_PEI_PCI_CFG2_PPI_RW Modify;
  UINT16 Segment;  // PCI segment this PPI serves
};

static_assert(offsetof(EFI_PEI_PCI_CFG2_PPI, Write) == sizeof(VOID*) &&
                  offsetof(EFI_PEI_PCI_CFG2_PPI, Modify) == 2 * sizeof(VOID*) &&
                  offsetof(EFI_PEI_PCI_CFG2_PPI, Segment) == 3 * sizeof(VOID*),
              "PCI configuration PPI member offsets");

// ---------------------------------------------------------------------------
// Stall PPI
// ---------------------------------------------------------------------------

inline constexpr EFI_GUID gEfiPeiStallPpiGuid = {
    0x1F4C6F90, 0xB06B, 0x48D8, {0xA2, 0x01, 0xBA, 0xE5, 0xF1, 0xCD, 0x7D, 0x56}};

struct EFI_PEI_STALL_PPI;

// Waits at least Microseconds. EFI_SUCCESS.
typedef EFI_STATUS(EFIAPI* EFI_PEI_STALL)(CONST EFI_PEI_SERVICES** PeiServices, CONST EFI_PEI_STALL_PPI* This,
                                          UINTN Microseconds);

struct EFI_PEI_STALL_PPI {
  UINTN Resolution;  // granularity of Stall in microseconds
  EFI_PEI_STALL Stall;
};

static_assert(sizeof(EFI_PEI_STALL_PPI) == 2 * sizeof(VOID*) &&
                  offsetof(EFI_PEI_STALL_PPI, Stall) == sizeof(VOID*),
              "Stall PPI layout");

#endif  // CORVANIX_UEFI_PEI_SERVICES_H_
