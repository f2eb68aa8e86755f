// PCI_ID_RECORD_PROTOCOL: a constant 16-byte record naming a PCI vendor and
// device, installed by PciIdRecordDxe for readers outside the
// package.

#ifndef CORVANIX_PROTOCOL_PCI_ID_RECORD_H_
#define CORVANIX_PROTOCOL_PCI_ID_RECORD_H_

#include <Layout.h>
#include <Uefi/BaseTypes.h>

inline constexpr EFI_GUID gPciIdRecordProtocolGuid = {
    0xD21D96B4, 0x20C6, 0x4F30, {0x8E, 0x82, 0x67, 0x01, 0x48, 0x5B, 0x10, 0x49}};

struct PCI_ID_RECORD_PROTOCOL {
  UINT32 Dword0;     // 0x00000014
  UINT16 VendorId;   // 0x10EC
  UINT16 DeviceId;   // 0x8168
  UINT32 Dword8;     // 0
  UINT8 Bytes12[4];  // 00 14 34 20
};

inline constexpr LAYOUT_FIELD kPciIdRecordFields[] = {
    LAYOUT_FIELD_OF(PCI_ID_RECORD_PROTOCOL, Dword0, LAYOUT_UINT, 4, 1),
    LAYOUT_FIELD_OF(PCI_ID_RECORD_PROTOCOL, VendorId, LAYOUT_UINT, 2, 1),
    LAYOUT_FIELD_OF(PCI_ID_RECORD_PROTOCOL, DeviceId, LAYOUT_UINT, 2, 1),
    LAYOUT_FIELD_OF(PCI_ID_RECORD_PROTOCOL, Dword8, LAYOUT_UINT, 4, 1),
    LAYOUT_FIELD_OF(PCI_ID_RECORD_PROTOCOL, Bytes12, LAYOUT_BYTES, 4, 1),
};
inline constexpr LAYOUT kPciIdRecordLayout = LAYOUT_OF(PCI_ID_RECORD_PROTOCOL, kPciIdRecordFields);
static_assert(LayoutMatchesBuild(kPciIdRecordLayout), "PCI_ID_RECORD_PROTOCOL: 16 bytes");

#endif  // CORVANIX_PROTOCOL_PCI_ID_RECORD_H_
