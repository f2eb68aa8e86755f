#include "Engine/Platform.h"

#include "Board/Corvanix4500.h"

namespace corvanix {

Platform::Platform(Settings s, uint32_t mode)
    : ownTrace_(std::make_unique<Trace>()),
      settings(std::move(s)),
      trace(*ownTrace_),
      board(settings, trace),
      tokens(settings),
      bootMode(mode) {
  BuildCorvanix4500(board);
}

Platform::Platform(Settings s, uint32_t mode, Trace& shared)
    : settings(std::move(s)), trace(shared), board(settings, trace), tokens(settings), bootMode(mode) {
  BuildCorvanix4500(board);
}

}  // namespace corvanix
