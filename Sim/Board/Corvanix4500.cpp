#include "Board/Corvanix4500.h"

#include "Board/Board.h"
#include "Board/Chipset.h"
#include "Board/GpioPortBlock.h"
#include "Board/LanController.h"
#include "Board/SuperIoEc.h"

namespace corvanix {

namespace {

// The board's one device list: a device is on the board, and its settings are live, exactly when
// it is here. The build refuses a device compiled into the board that this list leaves out
// (cmake/CheckBoardDevices.cmake). In the order that lets a later device claim ports from an
// earlier one. Ports that no device claims are byte storage (port 0x80 among them: it keeps what
// was written, which is all the POST-code port does here).
const DeviceType* const kDevices[] = {
    &SuperIoEc::kType,      // Super I/O on 0x2E/0x2F, EC mailbox behind logical device 0x0A
    &GpioPortBlock::kType,  // GPIO port block at 0x0C00, with the board-identity straps
    &Chipset::kType,        // ACPI PM and GPIO blocks, RCBA, LPC bridge 0:31.0, RTC CMOS
    &LanController::kType,  // LAN controller 0:25.0 and its PHY
};

}  // namespace

std::span<const DeviceType* const> Corvanix4500Devices() { return kDevices; }

void RegisterCorvanix4500Keys(SettingsSchema& schema) {
  Board::RegisterKeys(schema);
  for (const DeviceType* type : kDevices) RegisterDeviceKeys(schema, *type);
}

void BuildCorvanix4500(Board& board) {
  for (const DeviceType* type : kDevices) type->attach(board);
}

}  // namespace corvanix
