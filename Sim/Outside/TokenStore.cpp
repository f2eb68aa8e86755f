#include "Outside/TokenStore.h"

#include "Core/Json.h"
#include "Core/Files.h"
#include "Core/Text.h"
#include "Outside/TokenNames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <Guid/TokenSpace.h>
#include <TokenMapData.h>

#include <nlohmann/json.hpp>

namespace corvanix {
namespace {

constexpr const char* kFormat = "corvanix-nvram";
constexpr int kVersion = 2;
constexpr int kRecordsOnlyVersion = 1;  // records only; still read
constexpr const char* kSetupName = "Setup";

// Writes a located token's value to each of its places in "Setup".
void WritePlaces(std::vector<uint8_t>& setup, uint32_t token, const std::vector<uint8_t>& bytes) {
  for (const TOKEN_MAP_LOCATION_ROW& row : kTokenMapLocations) {
    if (row.Token == token && row.Offset + bytes.size() <= setup.size())
      std::copy(bytes.begin(), bytes.end(), setup.begin() + row.Offset);
  }
}

std::string ToHex(const std::vector<uint8_t>& bytes) { return FormatHexBytes(bytes.data(), bytes.size()); }

std::string Hex8(uint32_t v) { return Hex(v, 8); }

bool FromHex(const std::string& text, std::vector<uint8_t>& out) {
  if (text.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

// A token number as the NV file writes it: decimal, no leading zeros, at most 32 bits.
bool ParseTokenNumber(const std::string& text, uint32_t& out) {
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFu) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

std::string Dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json TokensJson(const TokenStore::Values& values) {
  nlohmann::json tokens = nlohmann::json::object();
  tokens["platform"] = nlohmann::json::object();
  tokens["mfg"] = nlohmann::json::object();
  for (const auto& [token, bytes] : values.platform) tokens["platform"][std::to_string(token)] = ToHex(bytes);
  for (const auto& [token, bytes] : values.mfg) tokens["mfg"][std::to_string(token)] = ToHex(bytes);
  return tokens;
}

// What the NV file's checksum covers.
nlohmann::json ContentsJson(const TokenStore::Values& values) {
  nlohmann::json unset = nlohmann::json::array();
  for (uint32_t token : values.unset) unset.push_back(token);
  return {
      {"tokens", TokensJson(values)}, {"unset", unset}, {"variables", {{kSetupName, ToHex(values.setup)}}}};
}

std::string PathKey(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

}  // namespace

// ---- the `tokens.*` settings: the factory values this store starts from ----

size_t TokenValueSize(TokenSpace space, uint64_t token) {
  if (token > 0xFFFFFFFFu) return 0;
  if (space == TokenSpace::Platform) {
    if (token == PLATFORM_TOKEN_LAN_WAKE_EVENT) return 1;
    return TokenMapTokenSize(static_cast<UINT32>(token));
  }
  if (token == MFG_TOKEN_EVENT_RECORD) return MFG_TOKEN_EVENT_RECORD_SIZE;
  if (token == MFG_TOKEN_FLAG_WORD) return MFG_TOKEN_FLAG_WORD_SIZE;
  return 0;
}

namespace {

// Hex bytes whose count must be the token's size where that is known; `absent` always fits.
SettingType TokenValue(SettingType type, TokenSpace space) {
  type.check = [space](const std::vector<uint64_t>& indices, std::string_view canonical) -> Result<void> {
    if (indices.size() != 1 || canonical == "absent") return Ok{};
    const size_t need = TokenValueSize(space, indices[0]);
    const size_t given = canonical.size() / 2;
    if (need == 0 || given == need) return Ok{};
    auto bytes = [](size_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); };
    return Fail("is " + bytes(given) + ", but token " + std::to_string(indices[0]) + " is " + bytes(need));
  };
  return type;
}

}  // namespace

void RegisterTokenKeys(SettingsSchema& s, const std::string& store) {
  using S = SettingType;
  using Space = TokenSpace;
  auto Must = [](Result<void> r) {
    if (!r) {
      std::fprintf(stderr, "TokenStore: %s\n", r.error().c_str());
      std::abort();
    }
  };
  Must(s.AddPattern("tokens.platform.N", {{"N", 0xFFFFFFFFu}},
                    TokenValue(S::HexBytes("absent", "platform token N: hex bytes in store order, or absent"),
                               Space::Platform),
                    store));
  // The tokens the modules read or write, by the names and meanings the boot log and the nvram
  // commands give them.
  auto named = [&](Space space, uint32_t token, const char* def) {
    const std::string spaceName = TokenSpaceName(space);
    const size_t size = TokenValueSize(space, token);
    std::string help = (space == Space::Platform ? "platform token " : "manufacturing token ") +
                       DescribeToken(spaceName, token);
    if (space == Space::Mfg) help += " (" + std::to_string(size) + " bytes)";
    help += ": " + TokenMeaning(spaceName, token);
    Must(s.AddKey("tokens." + spaceName + "." + std::to_string(token),
                  TokenValue(S::HexBytes(def, help), space), store));
  };
  named(Space::Platform, PLATFORM_TOKEN_LAN_WAKE_ENABLE, "02");
  named(Space::Platform, PLATFORM_TOKEN_LAN_WAKE_EVENT, "absent");
  named(Space::Platform, PLATFORM_TOKEN_LAN_WAKE_MODE, "00");
  named(Space::Platform, PLATFORM_TOKEN_POLICY_SETTING, "00");
  Must(s.AddPattern(
      "tokens.mfg.N", {{"N", 0xFFFFFFFFu}},
      TokenValue(S::HexBytes("absent", "manufacturing token N: hex bytes, or absent"), Space::Mfg), store));
  named(Space::Mfg, MFG_TOKEN_EVENT_RECORD, "absent");
  named(Space::Mfg, MFG_TOKEN_FLAG_WORD, "absent");
  // The status GetToken gives with a value: EFI_SUCCESS, a warning, or an error (a store that
  // fills the buffer and fails all the same), so the callers' rules for statuses that come with
  // bytes can be tried. A store that fails without touching the buffer is
  // `outside.token_store=fail:0xSTATUS`.
  SettingType answered =
      S::U32(0,
             "status of every GetToken that answers a value, which is written all the same: 0 (EFI_SUCCESS), "
             "a warning, or an error");
  Must(s.AddKey("tokens.answer_status", std::move(answered), store));
}

const char* TokenSpaceName(TokenSpace space) { return space == TokenSpace::Platform ? "platform" : "mfg"; }

uint32_t PeiStatus(TokenStatus status) {
  switch (status) {
    case TokenStatus::Ok:
      return 0;
    case TokenStatus::NotFound:
      return 0x8000000Eu;
    case TokenStatus::BufferTooSmall:
      return 0x80000005u;
    case TokenStatus::BadBufferSize:
      return 0x80000004u;
  }
  return 0x80000001u;  // EFI_LOAD_ERROR: not reached
}

std::vector<uint8_t> TokenStore::DefaultSetup() {
  return std::vector<uint8_t>(kTokenMapSetupImage, kTokenMapSetupImage + TOKEN_MAP_SETUP_SIZE);
}

bool TokenStore::Located(uint32_t token) { return TokenMapPlaceCount(token) != 0; }

TokenStore::Values TokenStore::FactoryValues(const Settings& settings) {
  Values values;
  for (const SettingValue& v : settings.ValuesUnder("tokens.platform")) {
    if (v.indices.size() != 1) continue;
    const auto token = static_cast<uint32_t>(v.indices[0]);
    auto bytes = settings.Bytes(v.key);
    if (!Located(token)) {
      if (bytes) values.platform[token] = std::move(*bytes);
      continue;
    }
    // The map's image holds the defaults of located tokens; only a value set for this board
    // changes them. A value of another size than the token's is left to the settings to refuse.
    if (!v.isExplicit) continue;
    if (!bytes) {
      values.unset.insert(token);
    } else if (bytes->size() == TokenMapTokenSize(token)) {
      WritePlaces(values.setup, token, *bytes);
    }
  }
  for (const SettingValue& v : settings.ValuesUnder("tokens.mfg")) {
    if (v.indices.size() != 1) continue;
    auto bytes = settings.Bytes(v.key);
    if (bytes) values.mfg[static_cast<uint32_t>(v.indices[0])] = std::move(*bytes);
  }
  return values;
}

TokenStore::TokenStore(Values factory) : factory_(std::move(factory)), values_(factory_) {}

TokenStore::TokenStore(const Settings& settings) : TokenStore(FactoryValues(settings)) {}

TokenStore::SpaceValues& TokenStore::Space(TokenSpace space) {
  return space == TokenSpace::Platform ? values_.platform : values_.mfg;
}

const TokenStore::SpaceValues& TokenStore::Space(TokenSpace space) const {
  return space == TokenSpace::Platform ? values_.platform : values_.mfg;
}

TokenRead TokenStore::Get(TokenSpace space, uint32_t token, size_t size) const {
  if (space == TokenSpace::Platform && Located(token)) {
    const size_t need = TokenMapTokenSize(token);
    const size_t at = static_cast<size_t>(TokenMapFirstOffset(token));
    if (values_.unset.count(token) || at + need > values_.setup.size()) return {TokenStatus::NotFound, {}, 0};
    if (need > size) return {TokenStatus::BufferTooSmall, {}, need};
    auto first = values_.setup.begin() + static_cast<std::ptrdiff_t>(at);
    return {TokenStatus::Ok, std::vector<uint8_t>(first, first + static_cast<std::ptrdiff_t>(need)), need};
  }
  const SpaceValues& values = Space(space);
  auto it = values.find(token);
  if (it == values.end()) return {TokenStatus::NotFound, {}, 0};
  if (it->second.size() > size) return {TokenStatus::BufferTooSmall, {}, it->second.size()};
  return {TokenStatus::Ok, it->second, it->second.size()};
}

TokenStatus TokenStore::Set(TokenSpace space, uint32_t token, std::vector<uint8_t> bytes) {
  if (space == TokenSpace::Platform && Located(token)) {
    if (bytes.size() != TokenMapTokenSize(token)) return TokenStatus::BadBufferSize;
    WritePlaces(values_.setup, token, bytes);
    values_.unset.erase(token);
    return TokenStatus::Ok;
  }
  Space(space)[token] = std::move(bytes);
  return TokenStatus::Ok;
}

void TokenStore::Unset(TokenSpace space, uint32_t token) {
  if (space == TokenSpace::Platform && Located(token)) {
    values_.unset.insert(token);
    return;
  }
  Space(space).erase(token);
}

Result<void> TokenStore::Load(const std::string& path) {
  const std::string origin = "nvram '" + path + "': ";
  auto refuse = [&](const std::string& why) -> Error {
    refused_.insert(PathKey(path));
    return Fail(origin + why);
  };

  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      // No NV file yet: the board is as it left the factory.
      values_ = factory_;
      refused_.erase(PathKey(path));
      return Ok{};
    }
    return refuse(std::string("cannot be read: ") + std::strerror(errno));
  }
  // Not opened unless it is a regular file: opening a FIFO would wait for a writer.
  if (!S_ISREG(st.st_mode)) return refuse("cannot be read: not a regular file");
  // A store is a few kilobytes; the bound keeps a wrong path (a huge or sparse file) harmless.
  constexpr uint64_t kMaxStoreFile = 16u << 20;
  auto read = ReadFileBounded(path, "nvram", kMaxStoreFile);
  if (!read.ok()) {
    refused_.insert(PathKey(path));
    return Fail(read.error());
  }
  const std::string& text = *read;

  // Checking and dumping the contents recurse once per level: nesting is bounded first.
  if (const size_t deep = FindJsonTooDeep(text); deep != std::string::npos)
    return refuse("nested deeper than " + std::to_string(kJsonMaxDepth) + " levels at byte " +
                  std::to_string(deep));
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // A syntax error, or a number too large for any JSON number (out_of_range): refused alike.
    return refuse("truncated or not JSON: " + JsonErrorText(e));
  }
  if (!doc.is_object()) return refuse("not a corvanix-nvram file (not a JSON object)");
  auto format = doc.find("format");
  if (format == doc.end() || !format->is_string() || *format != kFormat)
    return refuse("not a corvanix-nvram file (format " +
                  (format == doc.end() ? std::string("missing") : Dump(*format)) + ")");
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_number_integer() ||
      (*version != kVersion && *version != kRecordsOnlyVersion))
    return refuse("version " + (version == doc.end() ? std::string("missing") : Dump(*version)) +
                  " is not supported (expected " + std::to_string(kVersion) + ")");
  const bool recordsOnly = *version == kRecordsOnlyVersion;
  auto tokens = doc.find("tokens");
  if (tokens == doc.end() || !tokens->is_object()) return refuse("no 'tokens' object");
  nlohmann::json contents = *tokens;
  if (!recordsOnly) {
    auto variables = doc.find("variables");
    if (variables == doc.end() || !variables->is_object()) return refuse("no 'variables' object");
    auto unset = doc.find("unset");
    if (unset == doc.end() || !unset->is_array()) return refuse("no 'unset' list");
    contents = nlohmann::json{{"tokens", *tokens}, {"unset", *unset}, {"variables", *variables}};
  }

  auto crcField = doc.find("crc32");
  uint32_t stored = 0;
  {
    bool good = crcField != doc.end() && crcField->is_string();
    std::string t = good ? crcField->get<std::string>() : std::string();
    good = good && t.size() == 10 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
    for (size_t i = 2; good && i < t.size(); ++i) {
      int d = HexDigit(t[i]);
      good = d >= 0;
      stored = stored << 4 | static_cast<uint32_t>(d < 0 ? 0 : d);
    }
    if (!good) return refuse("no valid 'crc32' field (expected \"0x\" and 8 hex digits)");
  }
  const uint32_t actual = Crc32(Dump(contents));
  if (actual != stored)
    return refuse("checksum " + Hex8(stored) + " does not match contents (" + Hex8(actual) +
                  "); the file is damaged");

  Values loaded;
  if (!recordsOnly) {
    for (auto variable = contents["variables"].begin(); variable != contents["variables"].end(); ++variable) {
      if (variable.key() != kSetupName) return refuse("unknown variable '" + variable.key() + "'");
      if (!variable->is_string() || !FromHex(variable->get<std::string>(), loaded.setup) ||
          loaded.setup.size() != TOKEN_MAP_SETUP_SIZE)
        return refuse("variable 'Setup': not " + std::to_string(TOKEN_MAP_SETUP_SIZE) + " hex bytes");
    }
    if (!contents["variables"].contains(kSetupName)) return refuse("no variable 'Setup'");
    for (const auto& entry : contents["unset"]) {
      if (!entry.is_number_unsigned() || entry.get<uint64_t>() > 0xFFFFFFFFu ||
          !Located(entry.get<uint32_t>()))
        return refuse("'unset' entry " + Dump(entry) + " is not a token of \"Setup\"");
      loaded.unset.insert(entry.get<uint32_t>());
    }
  }
  for (auto space = tokens->begin(); space != tokens->end(); ++space) {
    SpaceValues* into = space.key() == "platform" ? &loaded.platform
                        : space.key() == "mfg"    ? &loaded.mfg
                                                  : nullptr;
    if (!into) return refuse("unknown token space '" + space.key() + "'");
    if (!space->is_object()) return refuse("token space '" + space.key() + "' is not an object");
    for (auto entry = space->begin(); entry != space->end(); ++entry) {
      const std::string name = space.key() + "." + entry.key();
      uint32_t token = 0;
      if (!ParseTokenNumber(entry.key(), token))
        return refuse("token '" + name + "': not a decimal token number");
      std::vector<uint8_t> bytes;
      if (!entry->is_string() || !FromHex(entry->get<std::string>(), bytes))
        return refuse("token '" + name + "': value " + Dump(*entry) + " is not hex bytes");
      if (into == &loaded.platform && Located(token)) {
        // A record of a token that lives in "Setup": only files of the records-only version
        // have them, and the value moves to its places.
        if (!recordsOnly) return refuse("token '" + name + "' lives in variable 'Setup', not in a record");
        if (bytes.size() != TokenMapTokenSize(token))
          return refuse("token '" + name + "': " + std::to_string(bytes.size()) + " bytes, its value has " +
                        std::to_string(TokenMapTokenSize(token)));
        WritePlaces(loaded.setup, token, bytes);
        continue;
      }
      (*into)[token] = std::move(bytes);
    }
  }
  values_ = std::move(loaded);
  refused_.erase(PathKey(path));
  return Ok{};
}

Result<void> TokenStore::Save(const std::string& path, const ReplaceSeam& seam) {
  if (refused_.count(PathKey(path)))
    return Fail("nvram '" + path +
                "': not saved: the file was refused when loading; reset it to start again from "
                "the factory values");
  const nlohmann::json contents = ContentsJson(values_);
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["format"] = kFormat;
  doc["version"] = kVersion;
  doc["variables"] = nlohmann::ordered_json::parse(Dump(contents["variables"]));
  doc["unset"] = nlohmann::ordered_json::parse(Dump(contents["unset"]));
  doc["tokens"] = nlohmann::ordered_json::parse(Dump(contents["tokens"]));
  doc["crc32"] = Hex8(Crc32(Dump(contents)));
  return WriteOutputFile(path, doc.dump(2) + "\n", "nvram '" + path + "'", seam);
}

Result<void> TokenStore::ResetNvram(const std::string& path) {
  values_ = factory_;
  refused_.erase(PathKey(path));
  return Save(path);
}

}  // namespace corvanix
