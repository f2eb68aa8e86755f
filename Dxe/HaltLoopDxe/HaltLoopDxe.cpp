// HaltLoopDxe: publishes HALT_LOOP_PROTOCOL, whose one function parks the processor.

#include <ModuleEntry.h>
#include <Protocol/HaltLoop.h>

#include "DataTableLib.h"
#include "PortIoLib.h"

namespace {

constexpr UINT16 kPostCodePort = 0x80;  // the POST-code port, where a board analyser shows the byte
constexpr UINT8 kHaltPostCode = 0xEE;

// Never returns: the byte goes to the POST-code port over and over, so the halt stays visible on
// the port. No firmware service is used and interrupts are left as they are.
[[noreturn]] VOID EFIAPI Halt(VOID) {
  for (;;) IoWrite8(kPostCodePort, kHaltPostCode);
}

constexpr HALT_LOOP_PROTOCOL kHaltLoop = {Halt};

}  // namespace

// EFI_SUCCESS, or the failure of InstallProtocolInterface.
MODULE_ENTRY EFI_STATUS EFIAPI ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return PublishDataInterface(ImageHandle, SystemTable, &gHaltLoopProtocolGuid, &kHaltLoop);
}
