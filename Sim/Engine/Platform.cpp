#include "Engine/Platform.h"

#include "Board/Corvanix4500.h"

namespace corvanix {

Platform::Platform(Settings s, uint32_t mode)
    : settings(std::move(s)), board(settings, trace), tokens(settings), bootMode(mode) {
  BuildCorvanix4500(board);
}

}  // namespace corvanix
