// What an outside component may reach of the boot it serves: the settings, the board (its devices
// and its trace), the token store, the module stack that says who is calling, and the boot mode.
// The engine hands one to each component; the functions a component installs keep a copy and are
// called as long as the boot lasts, so everything it refers to must outlive them.
#pragma once

#include <cstdint>

namespace corvanix {

class Board;
class ModuleStack;
class Settings;
class TokenStore;

struct OutsideContext {
  const Settings& settings;
  Board& board;
  TokenStore& tokens;
  ModuleStack& stack;
  uint32_t bootMode;
};

}  // namespace corvanix
