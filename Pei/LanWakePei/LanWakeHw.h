// Register access helpers of LanWakePei: every chipset, MAC and PCI access of the module goes
// through the PEI CPU I/O and PCI configuration PPIs, one access of the stated width each, and
// every read-modify-write is a read followed by a write of the whole register.
#pragma once

#include <Uefi/PeiServices.h>

namespace lanwake {

struct Hw {
  CONST EFI_PEI_SERVICES** PeiServices;
  CONST EFI_PEI_CPU_IO_PPI* CpuIo;
  CONST EFI_PEI_PCI_CFG2_PPI* PciCfg;
  CONST EFI_PEI_STALL_PPI* Stall;

  UINT8 IoRead8(UINT64 Port) const { return CpuIo->IoRead8(PeiServices, CpuIo, Port); }
  UINT16 IoRead16(UINT64 Port) const { return CpuIo->IoRead16(PeiServices, CpuIo, Port); }
  UINT32 IoRead32(UINT64 Port) const { return CpuIo->IoRead32(PeiServices, CpuIo, Port); }
  VOID IoWrite8(UINT64 Port, UINT8 Value) const { CpuIo->IoWrite8(PeiServices, CpuIo, Port, Value); }
  VOID IoWrite16(UINT64 Port, UINT16 Value) const { CpuIo->IoWrite16(PeiServices, CpuIo, Port, Value); }
  VOID IoWrite32(UINT64 Port, UINT32 Value) const { CpuIo->IoWrite32(PeiServices, CpuIo, Port, Value); }
  VOID IoOr16(UINT64 Port, UINT16 Bits) const { IoWrite16(Port, static_cast<UINT16>(IoRead16(Port) | Bits)); }
  VOID IoAnd16(UINT64 Port, UINT16 Mask) const {
    IoWrite16(Port, static_cast<UINT16>(IoRead16(Port) & Mask));
  }
  VOID IoOr32(UINT64 Port, UINT32 Bits) const { IoWrite32(Port, IoRead32(Port) | Bits); }
  VOID IoAnd32(UINT64 Port, UINT32 Mask) const { IoWrite32(Port, IoRead32(Port) & Mask); }
  // Reads the register and writes the value back: clears the write-one-to-clear bits that are set.
  VOID IoRewrite32(UINT64 Port) const { IoWrite32(Port, IoRead32(Port)); }

  UINT16 MemRead16(UINT64 Address) const { return CpuIo->MemRead16(PeiServices, CpuIo, Address); }
  UINT32 MemRead32(UINT64 Address) const { return CpuIo->MemRead32(PeiServices, CpuIo, Address); }
  VOID MemWrite32(UINT64 Address, UINT32 Value) const {
    CpuIo->MemWrite32(PeiServices, CpuIo, Address, Value);
  }
  VOID MemOr32(UINT64 Address, UINT32 Bits) const { MemWrite32(Address, MemRead32(Address) | Bits); }

  // The PCI configuration PPI's Read and Write; their statuses are returned for the callers that
  // examine them (EFI_SUCCESS, or the PPI's error).
  EFI_STATUS PciRead(EFI_PEI_PCI_CFG_PPI_WIDTH Width, UINT64 Address, VOID* Buffer) const {
    return PciCfg->Read(PeiServices, PciCfg, Width, Address, Buffer);
  }
  EFI_STATUS PciWrite(EFI_PEI_PCI_CFG_PPI_WIDTH Width, UINT64 Address, VOID* Buffer) const {
    return PciCfg->Write(PeiServices, PciCfg, Width, Address, Buffer);
  }

  VOID Delay(UINTN Microseconds) const { (VOID) Stall->Stall(PeiServices, Stall, Microseconds); }
};

}  // namespace lanwake
