// UEFI base types: fixed-width integers, EFI_STATUS and its codes, EFI_GUID,
// handles, task priority levels, boot modes and the EFIAPI calling convention.
//
// Shared by every build: PEI (IA32, 4-byte UINTN and pointers), DXE (x64,
// 8-byte UINTN and pointers) and the host simulator. Freestanding: only
// <stdint.h> and <stddef.h>.

#ifndef CORVANIX_UEFI_BASE_TYPES_H_
#define CORVANIX_UEFI_BASE_TYPES_H_

#include <stddef.h>
#include <stdint.h>

// ---------------------------------------------------------------------------
// Calling convention
// ---------------------------------------------------------------------------

// EFIAPI: the UEFI calling convention of the processor. x64 uses the Microsoft
// convention, in the host build too, so that every table of function pointers
// has the same ABI in tests and in images. IA32 uses the plain C convention.
#if defined(__x86_64__) || defined(_M_X64)
#define EFIAPI __attribute__((ms_abi))
#elif defined(__i386__) || defined(_M_IX86)
#define EFIAPI
#else
#error "Corvanix headers support IA32 and x64 only"
#endif

// ---------------------------------------------------------------------------
// Fixed-width types
// ---------------------------------------------------------------------------

typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef int64_t INT64;

// Pointer-sized integers: 4 bytes in PEI (IA32), 8 bytes in DXE (x64).
typedef uintptr_t UINTN;
typedef intptr_t INTN;

typedef UINT8 BOOLEAN;
typedef char CHAR8;
typedef char16_t CHAR16;  // UCS-2 / UTF-16 code unit; u"..." literals fit

#ifndef VOID
#define VOID void
#endif
#ifndef CONST
#define CONST const
#endif
#ifndef TRUE
#define TRUE ((BOOLEAN)1)
#endif
#ifndef FALSE
#define FALSE ((BOOLEAN)0)
#endif

static_assert(sizeof(UINT8) == 1 && sizeof(UINT16) == 2 && sizeof(UINT32) == 4 && sizeof(UINT64) == 8,
              "fixed-width types");
static_assert(sizeof(UINTN) == sizeof(VOID*) && sizeof(INTN) == sizeof(VOID*), "UINTN is pointer-sized");
static_assert(sizeof(UINTN) == 4 || sizeof(UINTN) == 8, "IA32 or x64");
static_assert(sizeof(BOOLEAN) == 1, "BOOLEAN is one byte");
static_assert(sizeof(CHAR8) == 1 && sizeof(CHAR16) == 2, "character types");

// ---------------------------------------------------------------------------
// Status codes
// ---------------------------------------------------------------------------

typedef UINTN EFI_STATUS;

// Top bit of UINTN: bit 31 in PEI, bit 63 in DXE.
inline constexpr UINTN EFI_ERROR_BIT = (UINTN)1 << (sizeof(UINTN) * 8 - 1);

// Makes an error status from its code number.
constexpr EFI_STATUS EFIERR(UINTN Code) { return EFI_ERROR_BIT | Code; }

// TRUE when Status has the error bit set. Warnings are not errors.
constexpr bool EFI_ERROR(EFI_STATUS Status) { return (Status & EFI_ERROR_BIT) != 0; }

inline constexpr EFI_STATUS EFI_SUCCESS = 0;

// Errors (UEFI standard, Appendix D).
inline constexpr EFI_STATUS EFI_LOAD_ERROR = EFIERR(1);
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFIERR(2);
inline constexpr EFI_STATUS EFI_UNSUPPORTED = EFIERR(3);
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EFIERR(4);
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EFIERR(5);
inline constexpr EFI_STATUS EFI_NOT_READY = EFIERR(6);
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = EFIERR(7);
inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = EFIERR(8);
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFIERR(9);
inline constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EFIERR(10);
inline constexpr EFI_STATUS EFI_VOLUME_FULL = EFIERR(11);
inline constexpr EFI_STATUS EFI_NO_MEDIA = EFIERR(12);
inline constexpr EFI_STATUS EFI_MEDIA_CHANGED = EFIERR(13);
inline constexpr EFI_STATUS EFI_NOT_FOUND = EFIERR(14);
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = EFIERR(15);
inline constexpr EFI_STATUS EFI_NO_RESPONSE = EFIERR(16);
inline constexpr EFI_STATUS EFI_NO_MAPPING = EFIERR(17);
inline constexpr EFI_STATUS EFI_TIMEOUT = EFIERR(18);
inline constexpr EFI_STATUS EFI_NOT_STARTED = EFIERR(19);
inline constexpr EFI_STATUS EFI_ALREADY_STARTED = EFIERR(20);
inline constexpr EFI_STATUS EFI_ABORTED = EFIERR(21);
inline constexpr EFI_STATUS EFI_ICMP_ERROR = EFIERR(22);
inline constexpr EFI_STATUS EFI_TFTP_ERROR = EFIERR(23);
inline constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EFIERR(24);
inline constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EFIERR(25);
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EFIERR(26);
inline constexpr EFI_STATUS EFI_CRC_ERROR = EFIERR(27);
inline constexpr EFI_STATUS EFI_END_OF_MEDIA = EFIERR(28);
inline constexpr EFI_STATUS EFI_END_OF_FILE = EFIERR(31);
inline constexpr EFI_STATUS EFI_INVALID_LANGUAGE = EFIERR(32);
inline constexpr EFI_STATUS EFI_COMPROMISED_DATA = EFIERR(33);
inline constexpr EFI_STATUS EFI_IP_ADDRESS_CONFLICT = EFIERR(34);
inline constexpr EFI_STATUS EFI_HTTP_ERROR = EFIERR(35);

// Warnings: no error bit.
inline constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
inline constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;
inline constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = 3;
inline constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;
inline constexpr EFI_STATUS EFI_WARN_STALE_DATA = 5;
inline constexpr EFI_STATUS EFI_WARN_FILE_SYSTEM = 6;
inline constexpr EFI_STATUS EFI_WARN_RESET_REQUIRED = 7;

static_assert(EFI_NOT_FOUND ==
                  (sizeof(UINTN) == 8 ? (EFI_STATUS)0x800000000000000EULL : (EFI_STATUS)0x8000000EUL),
              "EFI_NOT_FOUND is error 14 with the top bit of UINTN");
static_assert(EFI_ERROR(EFI_TIMEOUT) && !EFI_ERROR(EFI_SUCCESS) && !EFI_ERROR(EFI_WARN_BUFFER_TOO_SMALL),
              "EFI_ERROR tests the top bit only");

// ---------------------------------------------------------------------------
// GUID
// ---------------------------------------------------------------------------

// 128-bit identifier of an interface, event group, token space or file.
// Registry form {Data1-Data2-Data3-Data4[0..1]-Data4[2..7]}.
struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};

static_assert(sizeof(EFI_GUID) == 16 && alignof(EFI_GUID) == 4, "EFI_GUID layout");
static_assert(offsetof(EFI_GUID, Data2) == 4 && offsetof(EFI_GUID, Data3) == 6 &&
                  offsetof(EFI_GUID, Data4) == 8,
              "EFI_GUID field offsets");

// TRUE when the two GUIDs hold the same 128 bits.
constexpr bool GuidEquals(const EFI_GUID& A, const EFI_GUID& B) {
  if (A.Data1 != B.Data1 || A.Data2 != B.Data2 || A.Data3 != B.Data3) {
    return false;
  }
  for (UINTN Index = 0; Index < 8; Index++) {
    if (A.Data4[Index] != B.Data4[Index]) {
      return false;
    }
  }
  return true;
}

constexpr bool operator==(const EFI_GUID& A, const EFI_GUID& B) { return GuidEquals(A, B); }
constexpr bool operator!=(const EFI_GUID& A, const EFI_GUID& B) { return !GuidEquals(A, B); }

// ---------------------------------------------------------------------------
// Handles, events, addresses, task priority levels
// ---------------------------------------------------------------------------

typedef VOID* EFI_HANDLE;
typedef VOID* EFI_EVENT;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

typedef UINTN EFI_TPL;
inline constexpr EFI_TPL TPL_APPLICATION = 4;
inline constexpr EFI_TPL TPL_CALLBACK = 8;
inline constexpr EFI_TPL TPL_NOTIFY = 16;
inline constexpr EFI_TPL TPL_HIGH_LEVEL = 31;

// ---------------------------------------------------------------------------
// Boot mode (PI standard, PEI GetBootMode)
// ---------------------------------------------------------------------------

typedef UINT32 EFI_BOOT_MODE;
inline constexpr EFI_BOOT_MODE BOOT_WITH_FULL_CONFIGURATION = 0x00;
inline constexpr EFI_BOOT_MODE BOOT_WITH_MINIMAL_CONFIGURATION = 0x01;
inline constexpr EFI_BOOT_MODE BOOT_ASSUMING_NO_CONFIGURATION_CHANGES = 0x02;
inline constexpr EFI_BOOT_MODE BOOT_WITH_FULL_CONFIGURATION_PLUS_DIAGNOSTICS = 0x03;
inline constexpr EFI_BOOT_MODE BOOT_WITH_DEFAULT_SETTINGS = 0x04;
inline constexpr EFI_BOOT_MODE BOOT_ON_S4_RESUME = 0x05;
inline constexpr EFI_BOOT_MODE BOOT_ON_S5_RESUME = 0x06;
inline constexpr EFI_BOOT_MODE BOOT_WITH_MFG_MODE_SETTINGS = 0x07;
inline constexpr EFI_BOOT_MODE BOOT_ON_S2_RESUME = 0x10;
inline constexpr EFI_BOOT_MODE BOOT_ON_S3_RESUME = 0x11;
inline constexpr EFI_BOOT_MODE BOOT_ON_FLASH_UPDATE = 0x12;
inline constexpr EFI_BOOT_MODE BOOT_IN_RECOVERY_MODE = 0x20;

#endif  // CORVANIX_UEFI_BASE_TYPES_H_
