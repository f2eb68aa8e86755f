#include "Board/Corvanix4500.h"

#include "Board/Board.h"
#include "Board/GpioPortBlock.h"
#include "Board/Chipset.h"
#include "Board/LanController.h"
#include "Board/SuperIoEc.h"

namespace corvanix {

// Each device attaches itself here, in the order that lets a later one claim ports from an
// earlier one. Ports that no device claims are byte storage (port 0x80 among them: it keeps
// what was written, which is all the POST-code port does here).
void BuildCorvanix4500(Board& board) {
  (void)board;
  AttachSuperIoEc(board);      // Super I/O on 0x2E/0x2F, EC mailbox behind logical device 0x0A
  AttachGpioPortBlock(board);  // GPIO port block at 0x0C00, with the board-identity straps
  AttachChipset(board);        // ACPI PM and GPIO blocks, RCBA, LPC bridge 0:31.0, RTC CMOS
  AttachLanController(board);  // LAN controller 0:25.0 and its PHY
}

}  // namespace corvanix
