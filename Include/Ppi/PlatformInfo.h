// PLATFORM_INFO_PPI: the chipset's base addresses. Outside
// component: no provider in the package; read by LanWakePei. The interface
// is the record itself.

#ifndef CORVANIX_PPI_PLATFORM_INFO_H_
#define CORVANIX_PPI_PLATFORM_INFO_H_

#include <Uefi/BaseTypes.h>

inline constexpr EFI_GUID gPlatformInfoPpiGuid = {
    0x22074E71, 0xBCCC, 0x4517, {0x87, 0x57, 0x79, 0x95, 0xED, 0xFD, 0x80, 0x32}};

struct PLATFORM_INFO_PPI {
  UINT32 Reserved;  // not read by the package
  UINT32 RcbaBase;  // memory base of the root-complex register block
  UINT16 PmBase;    // I/O base of the ACPI power-management block
  UINT16 GpioBase;  // I/O base of the GPIO register block
};

static_assert(offsetof(PLATFORM_INFO_PPI, RcbaBase) == 4 && offsetof(PLATFORM_INFO_PPI, PmBase) == 8 &&
                  offsetof(PLATFORM_INFO_PPI, GpioBase) == 10 && sizeof(PLATFORM_INFO_PPI) == 12,
              "PLATFORM_INFO_PPI record layout");

#endif  // CORVANIX_PPI_PLATFORM_INFO_H_
