// The LAN controller stage of the wake arming: the controller (PCI 0:25.0) gets its memory
// window, and its PHY is given the station address and its wake-up enables.
#pragma once

#include <Uefi/PeiServices.h>

// Gives the controller the memory window 0xF7FE0000 with memory space on, checks that it is in
// D0 with APM wake enabled and, holding the PHY software semaphore, copies receive address 0 into
// the PHY's wake-up registers, marks it valid and sets the PHY's wake-up enables.
// TRUE: the PHY semaphore was requested, whatever came after (a semaphore that is never granted
// or a PHY access that never completes ends the PHY steps early; the semaphore is released in
// every case). FALSE: the controller is not in D0, its PMCS could not be read, or APM wake is off.
BOOLEAN ProgramLanWakeUp(CONST EFI_PEI_SERVICES** PeiServices, CONST EFI_PEI_CPU_IO_PPI* CpuIo,
                         CONST EFI_PEI_PCI_CFG2_PPI* PciCfg, CONST EFI_PEI_STALL_PPI* Stall);

// Polls the MDIC ready bit at most 4000 times, 10 us apart.
// EFI_SUCCESS: the ready bit was seen. EFI_TIMEOUT: it was not.
EFI_STATUS WaitMdicReady(CONST EFI_PEI_SERVICES** PeiServices, UINT32 MacBase,
                         CONST EFI_PEI_CPU_IO_PPI* CpuIo, CONST EFI_PEI_STALL_PPI* Stall);
