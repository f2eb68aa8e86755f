// A persistent store token by token, as the nvram commands show and change it: every token by
// number and name, where it lives, its value and the factory value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Result.h"
#include "Outside/TokenStore.h"

namespace corvanix {

struct TokenRef {
  TokenSpace space = TokenSpace::Platform;
  uint32_t token = 0;
};

// The token `text` names: a number (decimal or 0x hex) of the platform space, a number with its
// space ("mfg.1280", "platform.0x478"), a settings key ("tokens.mfg.1280") or the name a module
// gives it ("LAN_WAKE_MODE"). Errors name the text.
Result<TokenRef> ParseTokenRef(std::string_view text);

// "tokens.platform.1144": the settings key of a token.
std::string TokenKey(const TokenRef& ref);

struct StoredToken {
  TokenRef ref;
  std::string name;                             // empty: no module names it
  int32_t offset = -1;                          // "Setup" offset of its first place; -1: a record of its own
  size_t places = 0;                            // places in "Setup"
  size_t size = 0;                              // the size its value must have; 0: any
  std::optional<std::vector<uint8_t>> value;    // nullopt: no value
  std::optional<std::vector<uint8_t>> factory;  // what a new store holds
  bool Differs() const { return value != factory; }
};

// One token of the store.
StoredToken DescribeStored(const TokenStore& store, const TokenRef& ref);
// Every token of the store: the platform tokens the token map locates, the tokens the modules
// name, and every other record the store or its factory values hold; platform space first, each
// space by number.
std::vector<StoredToken> ListStored(const TokenStore& store);

// A change `nvram set` makes, TOKEN=HEX or TOKEN=absent: the token and its new bytes (nullopt:
// absent), the size checked as a `tokens.*` setting of `schema` checks it. Errors name the text.
struct TokenAssignment {
  TokenRef ref;
  std::optional<std::vector<uint8_t>> bytes;
};
Result<TokenAssignment> ParseTokenAssignment(const std::string& text, const SettingsSchema& schema);

// "1144 LAN_WAKE_MODE (Setup+0x033B)", "mfg 1280 MFG_EVENT_RECORD": a token as messages name it.
std::string TokenLabel(const TokenRef& ref);

}  // namespace corvanix
