// The setting-token store behind TOKEN_STORE_PPI: two token spaces, token number -> raw bytes.
//
// A platform token that the token map locates (TokenMapData.h) lives at its offset in the
// "Setup" variable, whose factory contents are the map's default image; a token with several
// places is read from its first place in the map's index order and written to all of them.
// Every other token (1113, the manufacturing-mode space) is a record of its own.
//
// The store starts from the factory values: the map's "Setup" image with the explicit
// `tokens.platform.N` settings of located tokens written into it, and the records of the other
// `tokens.platform.N` / `tokens.mfg.N` settings. With --nvram FILE it is loaded from and saved to
// a persistent NV file that keeps the whole state. The store registers the `tokens.*` keys it
// reads (RegisterTokenKeys), with the sizes it holds their values to.
//
// NV file format (JSON):
//   {"format": "corvanix-nvram", "version": 2,
//    "variables": {"Setup": "<3284 hex bytes>"},
//    "unset": [1042],
//    "tokens": {"platform": {"1113": "01"}, "mfg": {"1280": "00000000000000"}},
//    "crc32": "0x1A2B3C4D"}
// Token numbers are decimal, values lower-case hex bytes in store order. `unset` lists located
// tokens that read as having no value (a factory setting `absent`). crc32 is the CRC-32
// (IEEE 802.3) of the object {"tokens", "unset", "variables"} serialised compactly with sorted
// keys. Version 1 files (records only, crc32 over `tokens`) are still read: their records of
// located tokens go into "Setup". A file that does not parse, has another format or version,
// fails its checksum or holds malformed contents is refused, never replaced behind the user's
// back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Board/Settings.h"
#include "Core/Files.h"
#include "Core/Result.h"
#include "Core/Text.h"

namespace corvanix {

enum class TokenSpace { Platform, Mfg };

// "platform" or "mfg", as in the settings keys and the NV file.
const char* TokenSpaceName(TokenSpace space);

// The `tokens.platform.N` / `tokens.mfg.N` keys, the named factory tokens among them, read by
// `reader` (the token store's row of the outside component table).
void RegisterTokenKeys(SettingsSchema& schema, const std::string& reader);

// The size a token's value must have where it is known (the token map's size of a token it lists,
// the fixed sizes of the tokens the modules keep outside the map); 0: any size.
size_t TokenValueSize(TokenSpace space, uint64_t token);

enum class TokenStatus {
  Ok,              // the value is returned; it may be shorter than the buffer
  NotFound,        // the token has no value
  BufferTooSmall,  // the value is longer than the buffer; `size` is the length needed
  BadBufferSize,   // Set: a located token's value has a fixed size, and this is another
};

// The PEI status of a TokenStatus: 0, EFI_NOT_FOUND (0x8000000E), EFI_BUFFER_TOO_SMALL
// (0x80000005), EFI_BAD_BUFFER_SIZE (0x80000004).
uint32_t PeiStatus(TokenStatus status);

struct TokenRead {
  TokenStatus status = TokenStatus::NotFound;
  std::vector<uint8_t> value;  // Ok: the value
  size_t size = 0;             // Ok: the value's length; BufferTooSmall: the length needed
};

class TokenStore {
 public:
  using SpaceValues = std::map<uint32_t, std::vector<uint8_t>>;
  // The "Setup" image of a new board: the token map's default.
  static std::vector<uint8_t> DefaultSetup();
  // True when the token map gives platform token `token` a place in "Setup".
  static bool Located(uint32_t token);

  struct Values {
    std::vector<uint8_t> setup = DefaultSetup();  // the "Setup" variable
    std::set<uint32_t> unset;                     // located tokens without a value
    SpaceValues platform;                         // platform tokens the map does not locate
    SpaceValues mfg;
    bool operator==(const Values&) const = default;
  };

  // The factory token values of a board: every `tokens.platform.N` / `tokens.mfg.N` with a value
  // (defaults and explicit settings); `absent` ones are left out.
  static Values FactoryValues(const Settings& settings);

  explicit TokenStore(Values factory);
  explicit TokenStore(const Settings& settings);

  // Reads a token into a buffer of `size` bytes.
  TokenRead Get(TokenSpace space, uint32_t token, size_t size) const;
  // Stores `bytes` as the token's value: Ok, or BadBufferSize for a located token whose value
  // has another size (nothing is stored then).
  TokenStatus Set(TokenSpace space, uint32_t token, std::vector<uint8_t> bytes);

  // Takes the token's value away: a located token then reads as having none, a record is removed.
  void Unset(TokenSpace space, uint32_t token);

  const Values& Current() const { return values_; }
  // The values the store started from, which a reset goes back to.
  const Values& Factory() const { return factory_; }
  // Replaces the whole state (the state another process of the same boot hands back).
  void Adopt(Values values) { values_ = std::move(values); }

  // Takes the token state from the NV file; a file that does not exist yet means the factory
  // values. A refused file leaves the store as it was, and Save will not overwrite it.
  Result<void> Load(const std::string& path);
  // Writes the whole token state in one step (see WriteOutputFile): a crash at any point leaves the old
  // file or the new one. `seam` lets tests cut the write short.
  Result<void> Save(const std::string& path, const ReplaceSeam& seam = {});
  // Goes back to the factory values and rewrites the NV file with them (also a refused one).
  Result<void> ResetNvram(const std::string& path);

 private:
  SpaceValues& Space(TokenSpace space);
  const SpaceValues& Space(TokenSpace space) const;

  Values factory_;
  Values values_;
  std::set<std::string> refused_;  // NV files refused by Load, which Save must not replace
};

}  // namespace corvanix
