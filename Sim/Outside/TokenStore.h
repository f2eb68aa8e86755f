// The setting-token store behind TOKEN_STORE_PPI: two token spaces, token number -> raw bytes.
//
// It starts from the factory values of the board settings (`tokens.platform.N`, `tokens.mfg.N`)
// and, with --nvram FILE, from and to a persistent NV file that keeps the whole token state.
//
// NV file format (JSON):
//   {"format": "corvanix-nvram", "version": 1,
//    "tokens": {"platform": {"1113": "01"}, "mfg": {"1280": "00000000000000"}},
//    "crc32": "0x1A2B3C4D"}
// Token numbers are decimal strings, values lower-case hex bytes in store order. crc32 is the
// CRC-32 (IEEE 802.3) of the `tokens` object serialised compactly with sorted keys. A file that
// does not parse, has another format or version, or fails its checksum is refused, never
// replaced behind the user's back.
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

namespace corvanix {

enum class TokenSpace { Platform, Mfg };

// "platform" or "mfg", as in the settings keys and the NV file.
const char* TokenSpaceName(TokenSpace space);

enum class TokenStatus {
  Ok,              // the value is returned; it may be shorter than the buffer
  NotFound,        // the token has no value
  BufferTooSmall,  // the value is longer than the buffer; `size` is the length needed
};

// The PEI status of a TokenStatus: 0, EFI_NOT_FOUND (0x8000000E), EFI_BUFFER_TOO_SMALL
// (0x80000005).
uint32_t PeiStatus(TokenStatus status);

struct TokenRead {
  TokenStatus status = TokenStatus::NotFound;
  std::vector<uint8_t> value;  // Ok: the value
  size_t size = 0;             // Ok: the value's length; BufferTooSmall: the length needed
};

// CRC-32 as used by the NV file (reflected polynomial 0xEDB88320, initial and final 0xFFFFFFFF).
uint32_t Crc32(std::string_view data);

class TokenStore {
 public:
  using SpaceValues = std::map<uint32_t, std::vector<uint8_t>>;
  struct Values {
    SpaceValues platform;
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
  // Stores `bytes` as the token's value.
  TokenStatus Set(TokenSpace space, uint32_t token, std::vector<uint8_t> bytes);

  const Values& Current() const { return values_; }

  // Takes the token state from the NV file; a file that does not exist yet means the factory
  // values. A refused file leaves the store as it was, and Save will not overwrite it.
  Result<void> Load(const std::string& path);
  // Writes the whole token state in one step (see ReplaceFile): a crash at any point leaves the old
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
