// The Corvanix 4500 board: every device that the firmware reaches, built from the settings.
#pragma once

namespace corvanix {

class Board;

// Attaches the board's devices to `board`; they live as long as it.
void BuildCorvanix4500(Board& board);

}  // namespace corvanix
