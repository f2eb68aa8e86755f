/*
 * Turns command text into token references and new values, and gathers what a token store holds
 * for a token into one record. ParseTokenAssignment builds on ParseTokenRef and TokenKey and hands
 * the value text to the settings layer for checking. ListStored first collects token numbers, then
 * lets DescribeStored fill in each record. The store is taken by const reference throughout, and a
 * changed value is returned to the caller instead of being written.
 */
#include "Outside/NvramView.h"

#include <TokenMapData.h>

#include <set>

#include "Board/Settings.h"
#include "Core/Text.h"
#include "Outside/TokenNames.h"

namespace corvanix {

namespace {

// A token number: decimal, or hexadecimal after 0x; at most 32 bits.
std::optional<uint32_t> ParseNumber(std::string_view text) {
  // Text of exactly "0x" stays in base 10, where the x is no digit, so it is refused.
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // Ten digits are enough for 4294967295, and even ten hexadecimal digits stay below 2^40, so v
  // cannot overflow its 64 bits before the range check.
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    const int d = HexDigit(c);
    if (d < 0 || d >= base) return std::nullopt;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (v > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<uint32_t>(v);
}

std::optional<std::vector<uint8_t>> Value(const TokenStore& store, const TokenRef& ref) {
  // SIZE_MAX takes the place of a caller's buffer size, so a value is not turned away as too
  // large.
  TokenRead read = store.Get(ref.space, ref.token, SIZE_MAX);
  if (read.status != TokenStatus::Ok) return std::nullopt;
  return read.value;
}

}  // namespace

Result<TokenRef> ParseTokenRef(std::string_view text) {
  const std::string given(text);
  auto bad = [&]() -> Error {
    return Fail("token '" + given +
                "': give a number (1144, 0x478), a space and number (mfg.1280) or a name (LAN_WAKE_MODE)");
  };
  std::string space;
  uint32_t token = 0;
  // Names are tried first, on the uncut text. Then the prefixes go in order: "tokens.mfg.1280"
  // becomes "mfg.1280", then 1280 in the Mfg space. Without a space the default, Platform, stays.
  if (TokenByName(given, &space, &token))
    return TokenRef{space == "mfg" ? TokenSpace::Mfg : TokenSpace::Platform, token};
  if (text.substr(0, 7) == "tokens.") text.remove_prefix(7);
  TokenRef ref;
  if (text.substr(0, 9) == "platform.") {
    text.remove_prefix(9);
  } else if (text.substr(0, 4) == "mfg.") {
    text.remove_prefix(4);
    ref.space = TokenSpace::Mfg;
  }
  auto number = ParseNumber(text);
  if (!number) return bad();
  ref.token = *number;
  return ref;
}

std::string TokenKey(const TokenRef& ref) {
  return std::string("tokens.") + TokenSpaceName(ref.space) + "." + std::to_string(ref.token);
}

std::string TokenLabel(const TokenRef& ref) {
  const std::string described = DescribeToken(TokenSpaceName(ref.space), ref.token);
  return ref.space == TokenSpace::Mfg ? "mfg " + described : described;
}

StoredToken DescribeStored(const TokenStore& store, const TokenRef& ref) {
  StoredToken t;
  t.ref = ref;
  t.name = ref.space == TokenSpace::Platform ? PlatformTokenName(ref.token) : MfgTokenName(ref.token);
  if (ref.space == TokenSpace::Platform) {
    t.places = TokenMapPlaceCount(ref.token);
    if (t.places != 0) t.offset = TokenMapFirstOffset(ref.token);
  }
  t.size = TokenValueSize(ref.space, ref.token);
  t.value = Value(store, ref);
  // Puts the factory values in a store of their own, so the same lookup reads both sides that
  // Differs() compares.
  TokenStore factory(store.Factory());
  t.factory = Value(factory, ref);
  return t;
}

std::vector<StoredToken> ListStored(const TokenStore& store) {
  // The sets drop duplicates and give the ascending order. The numbers seeded here are listed even
  // when no value is held for them.
  std::set<uint32_t> platform{static_cast<uint32_t>(PLATFORM_TOKEN_LAN_WAKE_EVENT)};
  std::set<uint32_t> mfg{static_cast<uint32_t>(MFG_TOKEN_EVENT_RECORD),
                         static_cast<uint32_t>(MFG_TOKEN_FLAG_WORD)};
  for (const TOKEN_MAP_TOKEN_ROW& row : kTokenMapTokens)
    if (TokenStore::Located(row.Token)) platform.insert(row.Token);
  // Walking both value sets keeps a token in the list when only its factory value is left.
  for (const TokenStore::Values* values : {&store.Current(), &store.Factory()}) {
    for (const auto& [token, bytes] : values->platform) platform.insert(token);
    for (const auto& [token, bytes] : values->mfg) mfg.insert(token);
  }
  std::vector<StoredToken> out;
  for (uint32_t token : platform) out.push_back(DescribeStored(store, {TokenSpace::Platform, token}));
  for (uint32_t token : mfg) out.push_back(DescribeStored(store, {TokenSpace::Mfg, token}));
  return out;
}

Result<TokenAssignment> ParseTokenAssignment(const std::string& text, const SettingsSchema& schema) {
  const size_t eq = text.find('=');
  if (eq == std::string::npos) return Fail("nvram set '" + text + "': give TOKEN=HEX, e.g. 1144=07");
  auto ref = ParseTokenRef(text.substr(0, eq));
  if (!ref) return Fail("nvram set '" + text + "': " + ref.error());
  const std::string key = TokenKey(*ref);
  // Builds throwaway settings from this one assignment: "1144=07" arrives as
  // "tokens.platform.1144=07", so each spelling of a token meets the schema under the same key.
  auto settings = Settings::Layered(schema, std::nullopt, {key + "=" + text.substr(eq + 1)});
  if (!settings) return Fail("nvram set '" + text + "': " + settings.error());
  return TokenAssignment{*ref, settings->Bytes(key)};
}

}  // namespace corvanix
