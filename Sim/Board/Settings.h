// Board settings: every hardware input a module can read, with the power-on defaults of a
// Corvanix 4500, overridable by a board file (--board) and by single assignments (--set).
//
// A setting is named by a dotted key. The schema knows exact keys (`lan.wuc`) and patterned keys
// (`ec.regs.N`), each with a kind, a default, a help line and the devices or components that read
// it. A key gets into the schema only through the code that reads it: a device of the board, an
// outside component, the board itself, the cores. A key nothing registered is refused by name
// ("nothing on this board reads it"), so a setting can never be accepted and then silently do
// nothing. Values are checked and brought to one canonical spelling when they are set, so devices
// read them without checking again.
//
// The platform's schema (Settings::Schema()) is put together in one place, above the board and
// the outside components (Outside/PlatformSettings.cpp): the board's keys and its device list's,
// then each row of the outside component table's, then the cores'. Each owner registers its own
// keys there through a function it exports; nothing registers at static initialisation. Code that
// uses the platform's schema (Settings(), Layered without a schema, FromJson without a schema)
// links CorvanixPlatformSettings.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Result.h"

namespace corvanix {

// One word a choice setting accepts. With an argument it is written WORD:NUMBER (`after:5`).
struct SettingChoice {
  std::string word;
  bool takesArg = false;
  uint64_t argMax = 0;
  bool argHex = false;        // the canonical spelling of the argument: 0x hex or decimal
  std::string argName = "K";  // how `corvanix settings` shows the argument
};

// What a setting holds, its default and its help line.
struct SettingType {
  enum class Kind { Integer, HexBytes, Choice, ServiceFailure };

  Kind kind = Kind::Integer;
  unsigned bits = 32;                  // Integer: 8, 16, 32 or 64
  std::optional<uint64_t> max;         // Integer: a bound tighter than the width (straps: 7)
  std::optional<uint64_t> min;         // Integer: a lower bound (the watchdog's: 1)
  bool hex = true;                     // Integer: canonical spelling 0x hex (registers) or decimal (counts)
  std::vector<SettingChoice> choices;  // Choice
  unsigned statusBits = 64;            // ServiceFailure: width of the phase's status
  std::string defaultValue;            // in any accepted spelling; canonicalised on registration
  std::string help;
  // A further check of a value that has the right kind, given the key's numbers (`tokens.mfg.N`:
  // {N}) and the canonical value; an error is a fragment that follows "value 'X' " (a token of
  // known size: "is 1 byte, but token 1281 is 4 bytes"). None: every value of the kind is good.
  std::function<Result<void>(const std::vector<uint64_t>& indices, std::string_view canonical)> check;

  static SettingType Byte(uint64_t def, std::string help);
  static SettingType U16(uint64_t def, std::string help);
  static SettingType U32(uint64_t def, std::string help);
  // The base port of an I/O block of `ports` ports: the block must end at port 0xFFFF or below.
  static SettingType IoBase(uint64_t def, uint64_t ports, std::string help);
  // A 64-bit count, shown in decimal; `max` narrows the range.
  static SettingType Count(uint64_t def, std::string help, std::optional<uint64_t> max = {},
                           std::optional<uint64_t> min = {});
  // Raw bytes in store order as hex digits (`41000080`), or `absent`.
  static SettingType HexBytes(std::string def, std::string help);
  // One of a fixed list of words.
  static SettingType Enum(std::vector<std::string> words, std::string def, std::string help);
  // `ready` / `never` / `after:K`: when the LAN MDI control register reports ready.
  static SettingType LanMdic(std::string def, std::string help);
  // `present` / `absent` / `late` / `late:N` / `fail:0xSTATUS`: how an outside component behaves;
  // the status must have the error bit of a `statusBits`-wide status (32 in PEI, 64 in DXE).
  static SettingType Outside(std::string def, std::string help, unsigned statusBits);
  // `volume` / `reverse` / `shuffle:SEED`: the order among modules whose DEPEX holds.
  static SettingType OrderChoice(std::string help);
  // `model` / `stuck:0xNN`: the EC mailbox model, or a status byte that never changes.
  static SettingType EcStatus(std::string def, std::string help);
  // `none` / `0xSTATUS` / `0xSTATUS@N`: a core service that fails on every call or on the Nth
  // (Core/ServiceFailures.h); `statusBits` is 32 for PEI services, 64 for boot services.
  static SettingType ServiceFailure(unsigned statusBits, std::string help);

  // A short description of the accepted values: "u32", "hex bytes or absent", "ready|never|after:K".
  std::string Describe() const;
};

// A numbered part of a patterned key: `N` in `ec.regs.N`, from 0 to max.
struct SettingPlaceholder {
  std::string name;
  uint64_t max = 0;
  bool hex = false;  // canonical spelling in the key: `ports.0x53a` (hex) or `ec.regs.3` (decimal)
};

// One row of `corvanix settings`.
struct SettingInfo {
  std::string key;  // the exact key, or the pattern (`ec.regs.N`)
  bool isPattern = false;
  std::string kind;  // SettingType::Describe()
  std::string defaultValue;
  std::string help;
  std::vector<std::string> readers;  // who reads it: "LanController", "outside component token_store"
};

// A key with its value, as enumerated for devices that load a group of settings.
struct SettingValue {
  std::string key;                // canonical spelling
  std::vector<uint64_t> indices;  // the numbers of a patterned key (`lan.phy.800.17` -> 800, 17)
  std::string value;              // canonical spelling
  bool isExplicit = false;        // set by the board file or --set, not the default
};

// The parsed form of a choice value: `after:5` -> {"after", 5}; `model` -> {"model", nullopt}.
struct TaggedValue {
  std::string word;
  std::optional<uint64_t> arg;
};

class SettingsSchema {
 public:
  // A key with a fixed name, read by `reader` (the device or component's name). A key that a
  // pattern also matches is stored in the pattern's spelling. A second reader of the same key
  // registers it again with the same kind and default and is added to its readers; any other
  // difference is refused.
  Result<void> AddKey(std::string key, SettingType type, std::string reader);
  // A family of keys: `pattern` is dotted, and each segment that equals a placeholder's name is a
  // number from 0 to that placeholder's max, in decimal or 0x hex.
  Result<void> AddPattern(std::string pattern, std::vector<SettingPlaceholder> placeholders, SettingType type,
                          std::string reader);

  struct Match {
    std::string key;  // canonical spelling
    std::vector<uint64_t> indices;
    const SettingType* type = nullptr;
  };
  // Finds the entry for a key; an exact key wins over a pattern. A key with no entry is refused
  // as one that nothing reads.
  Result<Match> Resolve(std::string_view key) const;

  // Every entry in registration order: the live keys.
  std::vector<SettingInfo> List() const;
  // The exact keys that start with `prefix.` (for factory values such as tokens).
  std::vector<Match> ExactKeysUnder(std::string_view prefix) const;

 private:
  struct Exact {
    std::string key;
    SettingType type;
    std::vector<std::string> readers;
  };
  struct Pattern {
    std::string text;
    std::vector<std::string> segments;
    std::vector<int> placeholderOf;  // per segment: index into placeholders, or -1 for literal
    std::vector<SettingPlaceholder> placeholders;
    SettingType type;
    std::vector<std::string> readers;
  };
  std::optional<Match> MatchPattern(std::string_view key) const;

  std::deque<Exact> exact_;  // deque: pointers to types stay valid as entries are added
  std::map<std::string, size_t, std::less<>> exactIndex_;
  std::deque<Pattern> patterns_;
  std::vector<std::pair<bool, size_t>> order_;  // (isPattern, index) in registration order
};

// Keys the cores and the engines read: `pei.fail.SERVICE`, `dxe.fail.SERVICE`, `fv.top`.
void RegisterCoreKeys(SettingsSchema& schema);

class Settings {
 public:
  // The platform's schema: every key of the board, its devices, the outside components and the
  // cores, put together on first use (Outside/PlatformSettings.cpp).
  static SettingsSchema& Schema();

  Settings();  // over Schema()
  explicit Settings(const SettingsSchema& schema);

  // The embedded defaults, then the board file (if any), then each KEY=VALUE in order.
  static Result<Settings> Layered(const std::optional<std::string>& boardFile,
                                  const std::vector<std::string>& assignments);  // over Schema()
  static Result<Settings> Layered(const SettingsSchema& schema, const std::optional<std::string>& boardFile,
                                  const std::vector<std::string>& assignments);

  // Applies a board file: a JSON object whose nested objects flatten to dotted keys. On an error
  // nothing of the file is applied.
  Result<void> LoadBoardFile(const std::string& path);
  // Applies one `KEY=VALUE`.
  Result<void> ApplyAssignment(std::string_view assignment);
  // Sets one key to one value given as text.
  Result<void> Set(std::string_view key, std::string_view value);

  // Typed reads. Asking for a key the schema does not have, or with the wrong kind, is a fault
  // of the calling code: it is reported on stderr and the process aborts.
  uint64_t Uint(std::string_view key) const;
  std::optional<std::vector<uint8_t>> Bytes(std::string_view key) const;  // nullopt: `absent`
  std::string Text(std::string_view key) const;
  TaggedValue Tagged(std::string_view key) const;
  bool IsExplicit(std::string_view key) const;

  // Keys under `prefix` (`ec.regs`, `tokens.platform`) that were set explicitly, ordered by number.
  std::vector<SettingValue> ExplicitUnder(std::string_view prefix) const;
  // The same plus the exact schema keys under `prefix` with their defaults (factory tokens).
  std::vector<SettingValue> ValuesUnder(std::string_view prefix) const;

  std::vector<SettingInfo> List() const { return schema_->List(); }

  // The explicit values as a flat object {"key": "value"}; FromJson reads it back (it is also a
  // valid board file).
  nlohmann::json ToJson() const;
  static Result<Settings> FromJson(const nlohmann::json& flat);  // over Schema()
  static Result<Settings> FromJson(const nlohmann::json& flat, const SettingsSchema& schema);

 private:
  Result<void> ApplyObject(const nlohmann::ordered_json& object);
  SettingsSchema::Match Require(std::string_view key, const char* accessor) const;
  const std::string& Effective(const SettingsSchema::Match& match) const;
  std::vector<SettingValue> Collect(std::string_view prefix, bool withDefaults) const;

  const SettingsSchema* schema_;
  std::map<std::string, std::string, std::less<>> explicit_;  // canonical key -> canonical value
};

}  // namespace corvanix
