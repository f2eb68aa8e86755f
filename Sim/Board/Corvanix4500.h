// The Corvanix 4500 board: every device that the firmware reaches, built from the settings.
#pragma once

#include <span>

#include "Board/Device.h"

namespace corvanix {

class Board;
class SettingsSchema;

// The board's devices, in the order they are attached.
std::span<const DeviceType* const> Corvanix4500Devices();

// The keys the board and each device of its list read.
void RegisterCorvanix4500Keys(SettingsSchema& schema);

// Attaches the board's devices to `board`; they live as long as it.
void BuildCorvanix4500(Board& board);

}  // namespace corvanix
