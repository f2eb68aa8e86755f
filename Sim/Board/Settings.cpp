#include "Board/Settings.h"

#include "Core/Json.h"

#include "Core/Files.h"
#include "Core/ServiceFailures.h"
#include "Core/Text.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace corvanix {
namespace {

std::vector<std::string> SplitDots(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

bool IsHexDigit(char c) { return HexDigit(c) >= 0; }

const char kNotNumber[] = "is not a number (expected decimal or 0x hex)";
const char kTooWide[] = "does not fit in 64 bits";

// Decimal or 0x hex, no sign, no spaces. The error is a fragment that follows "value 'X' ".
Result<uint64_t> ParseValue(std::string_view text) {
  bool tooWide = false;
  if (auto value = ParseUnsigned(text, &tooWide)) return *value;
  return Fail(tooWide ? kTooWide : kNotNumber);
}

// Hex() of the value; keys spell their hex digits in lower case (`ports.0x53a`).
std::string FormatHexValue(uint64_t value, int digits, bool upper) {
  std::string text = Hex(value, digits);
  if (!upper)
    for (char& c : text)
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Hex digits needed for the largest value of a field, for zero padding (none for 64-bit values).
int PadDigits(uint64_t max) {
  if (max > 0xFFFFFFFFu) return 0;
  int digits = 1;
  while (max > 0xF) {
    max >>= 4;
    ++digits;
  }
  return digits;
}

uint64_t WidthMax(unsigned bits) { return bits >= 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1; }

std::string ChoiceList(const SettingType& type, const char* separator) {
  std::string out;
  for (size_t i = 0; i < type.choices.size(); ++i) {
    if (i) out += separator;
    out += type.choices[i].word;
    if (type.choices[i].takesArg) out += ":" + type.choices[i].argName;
  }
  return out;
}

// Checks a value against its type and returns its canonical spelling, or an error fragment that
// follows "value 'X' ".
Result<std::string> Canonical(const SettingType& type, std::string_view text) {
  switch (type.kind) {
    case SettingType::Kind::Integer: {
      auto parsed = ParseValue(text);
      if (!parsed && parsed.error() != kTooWide) return Fail(parsed.error());
      if (!parsed || *parsed > WidthMax(type.bits))
        return Fail("does not fit in " + std::to_string(type.bits) + " bits");
      if ((type.max && *parsed > *type.max) || (type.min && *parsed < *type.min))
        return Fail("is out of range (" + std::to_string(type.min.value_or(0)) + " to " +
                    (type.max ? std::to_string(*type.max) : std::string("2^64-1")) + ")");
      if (!type.hex) return std::to_string(*parsed);
      return FormatHexValue(*parsed, type.bits >= 64 ? 0 : static_cast<int>(type.bits / 4), true);
    }
    case SettingType::Kind::HexBytes: {
      if (text == "absent") return std::string("absent");
      bool good = !text.empty() && text.size() % 2 == 0 && std::all_of(text.begin(), text.end(), IsHexDigit);
      if (!good)
        return Fail("is not hex bytes in store order (an even number of hex digits, e.g. '07') or 'absent'");
      std::string lower(text);
      for (char& c : lower)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
      return lower;
    }
    case SettingType::Kind::Choice: {
      size_t colon = text.find(':');
      std::string_view word = text.substr(0, colon);
      for (const SettingChoice& choice : type.choices) {
        if (word != choice.word) continue;
        // A word may be taken both alone and with an argument (`late`, `late:N`).
        if (!choice.takesArg) {
          if (colon != std::string_view::npos) continue;
          return std::string(word);
        }
        if (colon == std::string_view::npos) continue;
        std::string_view argText = text.substr(colon + 1);
        auto arg = ParseValue(argText);
        if (!arg) return Fail("has an argument that " + arg.error());
        if (*arg > choice.argMax)
          return Fail("has an argument that is out of range (0 to " + FormatHexValue(choice.argMax, 0, true) +
                      ")");
        std::string out(word);
        out += ':';
        out += choice.argHex ? FormatHexValue(*arg, PadDigits(choice.argMax), true) : std::to_string(*arg);
        return out;
      }
      return Fail("is not one of: " + ChoiceList(type, ", "));
    }
    case SettingType::Kind::ServiceFailure: {
      auto rule = ParseFailureRule(text, type.statusBits);
      if (!rule) return Fail(rule.error());
      return FormatFailureRule(*rule);
    }
  }
  return Fail("has an unknown kind");
}

[[noreturn]] void Misuse(const std::string& message) {
  std::fprintf(stderr, "corvanix: settings misuse: %s\n", message.c_str());
  std::abort();
}

std::string IntText(uint64_t v) { return std::to_string(v); }

}  // namespace

// ---- SettingType ----

SettingType SettingType::Byte(uint64_t def, std::string help) {
  SettingType s;
  s.bits = 8;
  s.defaultValue = IntText(def);
  s.help = std::move(help);
  return s;
}

SettingType SettingType::U16(uint64_t def, std::string help) {
  SettingType s = Byte(def, std::move(help));
  s.bits = 16;
  return s;
}

SettingType SettingType::IoBase(uint64_t def, uint64_t ports, std::string help) {
  SettingType s = U16(def, std::move(help));
  s.check = [ports](const std::vector<uint64_t>&, std::string_view canonical) -> Result<void> {
    auto base = ParseUnsigned(canonical);
    if (base && *base + ports - 1 <= 0xFFFF) return Ok{};
    return Fail("puts the last of the block's " + std::to_string(ports) +
                " ports past port 0xFFFF (the highest base is " + Hex(0x10000 - ports) + ")");
  };
  return s;
}

SettingType SettingType::U32(uint64_t def, std::string help) {
  SettingType s = Byte(def, std::move(help));
  s.bits = 32;
  return s;
}

SettingType SettingType::Count(uint64_t def, std::string help, std::optional<uint64_t> max,
                               std::optional<uint64_t> min) {
  SettingType s = Byte(def, std::move(help));
  s.bits = 64;
  s.hex = false;
  s.max = max;
  s.min = min;
  return s;
}

SettingType SettingType::HexBytes(std::string def, std::string help) {
  SettingType s;
  s.kind = Kind::HexBytes;
  s.defaultValue = std::move(def);
  s.help = std::move(help);
  return s;
}

SettingType SettingType::Enum(std::vector<std::string> words, std::string def, std::string help) {
  SettingType s;
  s.kind = Kind::Choice;
  for (auto& w : words) s.choices.push_back(SettingChoice{std::move(w)});
  s.defaultValue = std::move(def);
  s.help = std::move(help);
  return s;
}

SettingType SettingType::LanMdic(std::string def, std::string help) {
  SettingType s = Enum({"ready", "never"}, std::move(def), std::move(help));
  s.choices.push_back(SettingChoice{"after", true, 0xFFFFFFFFu, false, "K"});
  s.choices.push_back(SettingChoice{"never_after", true, 0xFFFFFFFFu, false, "N"});
  return s;
}

SettingType SettingType::Outside(std::string def, std::string help, unsigned statusBits) {
  SettingType s = Enum({"present", "absent", "late"}, std::move(def), std::move(help));
  s.choices.push_back(SettingChoice{"late", true, UINT32_MAX, false, "N"});
  const uint64_t max = statusBits >= 64 ? UINT64_MAX : (uint64_t{1} << statusBits) - 1;
  const uint64_t errorBit = uint64_t{1} << (statusBits - 1);
  s.choices.push_back(SettingChoice{"fail", true, max, true, "0xSTATUS"});
  // A component that fails answers an error of its phase, as a failing core service does.
  s.check = [errorBit](const std::vector<uint64_t>&, std::string_view canonical) -> Result<void> {
    if (canonical.substr(0, 5) != "fail:") return Ok{};
    auto status = ParseUnsigned(canonical.substr(5));
    if (status && (*status & errorBit) != 0) return Ok{};
    return Fail("is not an error status (the error bit " + Hex(errorBit) + " is clear)");
  };
  return s;
}

SettingType SettingType::OrderChoice(std::string help) {
  SettingType s = Enum({"volume", "reverse"}, "volume", std::move(help));
  s.choices.push_back(SettingChoice{"shuffle", true, UINT64_MAX, false, "SEED"});
  return s;
}

SettingType SettingType::EcStatus(std::string def, std::string help) {
  SettingType s = Enum({"model"}, std::move(def), std::move(help));
  s.choices.push_back(SettingChoice{"stuck", true, 0xFF, true, "0xNN"});
  return s;
}

SettingType SettingType::ServiceFailure(unsigned statusBits, std::string help) {
  SettingType s;
  s.kind = Kind::ServiceFailure;
  s.statusBits = statusBits;
  s.defaultValue = "none";
  s.help = std::move(help);
  return s;
}

std::string SettingType::Describe() const {
  switch (kind) {
    case Kind::Integer:
      if (max || min) return std::to_string(min.value_or(0)) + ".." + (max ? std::to_string(*max) : "");
      if (bits == 8) return "byte";
      if (bits == 16) return "u16";
      if (bits == 32) return "u32";
      return "unsigned integer";
    case Kind::HexBytes:
      return "hex bytes or absent";
    case Kind::Choice:
      return ChoiceList(*this, "|");
    case Kind::ServiceFailure:
      return "none|0xSTATUS|0xSTATUS@N";
  }
  return "?";
}

// ---- SettingsSchema ----

namespace {

// Two registrations of one key agree when they accept the same values with the same default.
bool SameKind(const SettingType& a, const SettingType& b) {
  return a.Describe() == b.Describe() && a.defaultValue == b.defaultValue && a.hex == b.hex;
}

void AddReader(std::vector<std::string>& readers, std::string reader) {
  if (std::find(readers.begin(), readers.end(), reader) == readers.end())
    readers.push_back(std::move(reader));
}

}  // namespace

Result<void> SettingsSchema::AddKey(std::string key, SettingType type, std::string reader) {
  if (key.empty()) return Fail("setting key is empty");
  if (reader.empty()) return Fail("setting '" + key + "': no reader named");
  if (auto m = MatchPattern(key)) key = m->key;
  auto def = Canonical(type, type.defaultValue);
  if (!def) return Fail("setting '" + key + "': default '" + type.defaultValue + "' " + def.error());
  type.defaultValue = *def;
  if (auto it = exactIndex_.find(key); it != exactIndex_.end()) {
    Exact& existing = exact_[it->second];
    if (!SameKind(existing.type, type))
      return Fail("setting '" + key + "' is registered twice, by " + existing.readers.front() + " and " +
                  reader + ", with different values");
    AddReader(existing.readers, std::move(reader));
    return Ok{};
  }
  exactIndex_.emplace(key, exact_.size());
  order_.emplace_back(false, exact_.size());
  exact_.push_back(Exact{std::move(key), std::move(type), {std::move(reader)}});
  return Ok{};
}

Result<void> SettingsSchema::AddPattern(std::string pattern, std::vector<SettingPlaceholder> placeholders,
                                        SettingType type, std::string reader) {
  if (reader.empty()) return Fail("setting pattern '" + pattern + "': no reader named");
  Pattern p;
  p.text = pattern;
  p.segments = SplitDots(pattern);
  std::vector<bool> used(placeholders.size(), false);
  for (const std::string& segment : p.segments) {
    int which = -1;
    for (size_t i = 0; i < placeholders.size(); ++i)
      if (placeholders[i].name == segment) which = static_cast<int>(i);
    if (which >= 0) used[static_cast<size_t>(which)] = true;
    p.placeholderOf.push_back(which);
  }
  if (std::find(used.begin(), used.end(), false) != used.end() || placeholders.empty())
    return Fail("setting pattern '" + pattern + "': every placeholder must appear in it");
  auto def = Canonical(type, type.defaultValue);
  if (!def)
    return Fail("setting pattern '" + pattern + "': default '" + type.defaultValue + "' " + def.error());
  type.defaultValue = *def;
  for (Pattern& other : patterns_) {
    if (other.text != pattern) continue;
    bool samePlaceholders = other.placeholders.size() == placeholders.size();
    for (size_t i = 0; samePlaceholders && i < placeholders.size(); ++i)
      samePlaceholders = other.placeholders[i].max == placeholders[i].max;
    if (!samePlaceholders || !SameKind(other.type, type))
      return Fail("setting pattern '" + pattern + "' is registered twice, by " + other.readers.front() +
                  " and " + reader + ", with different values");
    AddReader(other.readers, std::move(reader));
    return Ok{};
  }
  p.placeholders = std::move(placeholders);
  p.type = std::move(type);
  p.readers.push_back(std::move(reader));
  order_.emplace_back(true, patterns_.size());
  patterns_.push_back(std::move(p));
  return Ok{};
}

std::optional<SettingsSchema::Match> SettingsSchema::MatchPattern(std::string_view key) const {
  const std::vector<std::string> parts = SplitDots(key);
  for (const Pattern& p : patterns_) {
    if (p.segments.size() != parts.size()) continue;
    Match m;
    bool ok = true;
    for (size_t i = 0; i < parts.size() && ok; ++i) {
      std::string canonical;
      int which = p.placeholderOf[i];
      if (which < 0) {
        ok = parts[i] == p.segments[i];
        canonical = parts[i];
      } else {
        const SettingPlaceholder& ph = p.placeholders[static_cast<size_t>(which)];
        auto n = ParseValue(parts[i]);
        ok = n.ok() && *n <= ph.max;
        if (ok) {
          m.indices.push_back(*n);
          canonical = ph.hex ? FormatHexValue(*n, 0, false) : std::to_string(*n);
        }
      }
      if (i) m.key += '.';
      m.key += canonical;
    }
    if (ok) {
      m.type = &p.type;
      return m;
    }
  }
  return std::nullopt;
}

Result<SettingsSchema::Match> SettingsSchema::Resolve(std::string_view key) const {
  std::optional<Match> viaPattern = MatchPattern(key);
  std::string canonical = viaPattern ? viaPattern->key : std::string(key);
  auto it = exactIndex_.find(canonical);
  if (it != exactIndex_.end()) {
    Match m;
    m.key = canonical;
    if (viaPattern) m.indices = viaPattern->indices;
    m.type = &exact_[it->second].type;
    return m;
  }
  if (viaPattern) return *viaPattern;

  // A key whose words fit a pattern but whose number does not: say what the number may be.
  const std::vector<std::string> parts = SplitDots(key);
  for (const Pattern& p : patterns_) {
    if (p.segments.size() != parts.size()) continue;
    bool literalsMatch = true;
    for (size_t i = 0; i < parts.size(); ++i)
      if (p.placeholderOf[i] < 0 && parts[i] != p.segments[i]) literalsMatch = false;
    if (!literalsMatch) continue;
    std::string hint;
    for (const SettingPlaceholder& ph : p.placeholders) {
      if (!hint.empty()) hint += ", ";
      hint += ph.name + " from 0 to " + (ph.hex ? FormatHexValue(ph.max, 0, false) : std::to_string(ph.max));
    }
    return Fail("unknown setting '" + std::string(key) + "' (" + p.text + " takes " + hint + ")");
  }
  // A key among named siblings (`pei.fail.SERVICE`): say which names there are.
  const size_t lastDot = key.rfind('.');
  if (lastDot != std::string_view::npos && key.substr(0, lastDot).find('.') != std::string_view::npos) {
    const std::string parent(key.substr(0, lastDot + 1));
    std::string names;
    for (const Exact& e : exact_) {
      if (e.key.compare(0, parent.size(), parent) != 0 || e.key.find('.', parent.size()) != std::string::npos)
        continue;
      names += (names.empty() ? "" : ", ") + e.key.substr(parent.size());
    }
    if (!names.empty())
      return Fail("unknown setting '" + std::string(key) + "': nothing on this board reads it (" + parent +
                  "* takes one of: " + names + ")");
  }
  return Fail("unknown setting '" + std::string(key) + "': nothing on this board reads it");
}

std::vector<SettingInfo> SettingsSchema::List() const {
  std::vector<SettingInfo> out;
  for (auto [isPattern, index] : order_) {
    if (isPattern) {
      const Pattern& p = patterns_[index];
      out.push_back({p.text, true, p.type.Describe(), p.type.defaultValue, p.type.help, p.readers});
    } else {
      const Exact& e = exact_[index];
      out.push_back({e.key, false, e.type.Describe(), e.type.defaultValue, e.type.help, e.readers});
    }
  }
  return out;
}

std::vector<SettingsSchema::Match> SettingsSchema::ExactKeysUnder(std::string_view prefix) const {
  std::vector<Match> out;
  std::string start = std::string(prefix) + ".";
  for (const Exact& e : exact_) {
    if (e.key.compare(0, start.size(), start) != 0) continue;
    auto m = Resolve(e.key);
    if (m) out.push_back(*m);
  }
  return out;
}

// ---- the cores' and engines' keys ----

namespace {

void Must(Result<void> r) {
  if (!r) Misuse(r.error());
}

}  // namespace

void RegisterCoreKeys(SettingsSchema& s) {
  using S = SettingType;

  // Which of the modules whose DEPEX holds the dispatchers run first.
  for (const char* core : {"PEI core", "DXE core"}) {
    Must(s.AddKey("dispatch.order",
                  S::OrderChoice("order among modules whose DEPEX holds: volume order, reverse, or shuffled "
                                 "with a seed"),
                  core));
  }

  // Core services that fail for fault tests: on every call by a module, or on the Nth.
  for (std::string_view service : PeiFailableServices()) {
    Must(s.AddKey("pei.fail." + std::string(service),
                  S::ServiceFailure(32, "PEI service " + std::string(service) + ": calls by modules fail"),
                  "PEI core"));
  }
  for (std::string_view service : DxeFailableServices()) {
    Must(s.AddKey("dxe.fail." + std::string(service),
                  S::ServiceFailure(64, "boot service " + std::string(service) + ": calls by modules fail"),
                  "DXE core"));
  }

  // Where the firmware volume lies: it ends at this address, and its PEI modules are rebased to
  // run where they lie below it. A boot volume ends at 4 GiB, with its top file at the reset vector.
  // The most a --trace file may hold: twice what a hang at the default watchdog bound writes
  // (about 141 MB), so such a trace is whole; a longer run's trace is cut (Trace::SetMaxFileBytes).
  Must(s.AddKey("trace.max_bytes",
                S::Count(256u << 20, "most bytes a --trace file holds; past them it is cut, and says where",
                         std::nullopt, 64u << 10),
                "trace"));

  SettingType top = S::Count(0x100000000u, "address where the firmware volume ends in flash (4 KiB aligned)",
                             0x100000000u, 0x1000);
  top.hex = true;
  for (const char* reader : {"image engine", "corvanix fv"}) Must(s.AddKey("fv.top", top, reader));
}

// ---- Settings ----

Settings::Settings(const SettingsSchema& schema) : schema_(&schema) {}

Result<Settings> Settings::Layered(const SettingsSchema& schema, const std::optional<std::string>& boardFile,
                                   const std::vector<std::string>& assignments) {
  Settings s(schema);
  if (boardFile) {
    auto r = s.LoadBoardFile(*boardFile);
    if (!r) return Fail(r.error());
  }
  for (const std::string& a : assignments) {
    auto r = s.ApplyAssignment(a);
    if (!r) return Fail(r.error());
  }
  return s;
}

Result<void> Settings::Set(std::string_view key, std::string_view value) {
  auto match = schema_->Resolve(key);
  if (!match) return Fail(match.error());
  auto canonical = Canonical(*match->type, value);
  if (canonical && match->type->check) {
    auto checked = match->type->check(match->indices, *canonical);
    if (!checked) canonical = Fail(checked.error());
  }
  if (!canonical)
    return Fail("setting '" + std::string(key) + "': value '" + std::string(value) + "' " +
                canonical.error());
  explicit_[match->key] = *canonical;
  return Ok{};
}

Result<void> Settings::ApplyAssignment(std::string_view assignment) {
  size_t eq = assignment.find('=');
  if (eq == std::string_view::npos || eq == 0)
    return Fail("--set '" + std::string(assignment) + "': expected KEY=VALUE");
  return Set(assignment.substr(0, eq), assignment.substr(eq + 1));
}

namespace {

using Flat = std::vector<std::pair<std::string, std::string>>;

Result<void> Flatten(const std::string& prefix, const nlohmann::ordered_json& object, Flat& out) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    std::string key = prefix.empty() ? it.key() : prefix + "." + it.key();
    const auto& v = it.value();
    switch (v.type()) {
      case nlohmann::ordered_json::value_t::object: {
        auto r = Flatten(key, v, out);
        if (!r) return r;
        break;
      }
      case nlohmann::ordered_json::value_t::string:
        out.emplace_back(key, v.get<std::string>());
        break;
      case nlohmann::ordered_json::value_t::number_unsigned:
        out.emplace_back(key, std::to_string(v.get<uint64_t>()));
        break;
      case nlohmann::ordered_json::value_t::number_integer:
      case nlohmann::ordered_json::value_t::number_float:
        // Negative and fractional numbers are refused by the value check, naming them.
        out.emplace_back(key, v.dump());
        break;
      default:
        return Fail("setting '" + key + "': value " + v.dump() + " is not a string or number");
    }
  }
  return Ok{};
}

// Flattens a board file while it is parsed: one pass over the text, no tree, no recursion, so a
// file's size and nesting cost what they are, and nesting deeper than any board needs is refused
// before it can exhaust the stack.
class BoardFileFlattener : public nlohmann::json_sax<nlohmann::json> {
 public:
  static constexpr size_t kMaxDepth = 16;

  explicit BoardFileFlattener(Flat& out) : out_(out) {}
  const std::string& error() const { return error_; }

  bool null() override { return Refuse("null"); }
  bool boolean(bool v) override { return Refuse(v ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return Emit(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Emit(std::to_string(v)); }
  // Negative and fractional numbers are refused by the value check, naming them.
  bool number_float(number_float_t, const string_t& text) override { return Emit(text); }
  bool string(string_t& v) override { return Emit(v); }
  bool binary(binary_t&) override { return Refuse("binary data"); }
  bool start_object(std::size_t) override {
    if (depth_ == 0 && !started_) {
      started_ = true;
    } else {
      path_.push_back(key_);
    }
    if (++depth_ > kMaxDepth) {
      error_ = "settings nested deeper than " + std::to_string(kMaxDepth) + " levels at '" + Key("") + "'";
      return false;
    }
    return true;
  }
  bool key(string_t& k) override {
    key_ = k;
    return true;
  }
  bool end_object() override {
    --depth_;
    if (!path_.empty()) path_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (!started_) return Top("array");
    return Refuse("an array");
  }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    // what() reads "[json.exception.parse_error.101] parse error at line L, column C: DETAIL".
    std::string what = JsonErrorText(e);  // bounded, printable
    size_t column = what.find("column");
    size_t colon = what.find(": ", column == std::string::npos ? 0 : column);
    std::string detail = colon == std::string::npos ? what : what.substr(colon + 2);
    error_ = "parse error at byte " + std::to_string(position) + ": " + detail;
    return false;
  }

 private:
  std::string Key(const std::string& last) const {
    std::string k;
    for (const std::string& p : path_) k += (k.empty() ? "" : ".") + p;
    if (!last.empty()) k += (k.empty() ? "" : ".") + last;
    return k;
  }
  bool Top(const std::string& what) {
    error_ = "expected a JSON object of settings, got " + what;
    return false;
  }
  bool Emit(const std::string& value) {
    if (!started_) return Top("a value");
    out_.emplace_back(Key(key_), value);
    return true;
  }
  bool Refuse(const std::string& what) {
    if (!started_) return Top(what);
    error_ = "setting '" + Key(key_) + "': value " + what + " is not a string or number";
    return false;
  }

  Flat& out_;
  std::vector<std::string> path_;
  std::string key_;
  std::string error_;
  size_t depth_ = 0;
  bool started_ = false;
};

}  // namespace

Result<void> Settings::ApplyObject(const nlohmann::ordered_json& object) {
  if (!object.is_object())
    return Fail(std::string("expected a JSON object of settings, got ") + object.type_name());
  Flat flat;
  auto r = Flatten("", object, flat);
  if (!r) return r;
  for (const auto& [key, value] : flat) {
    auto s = Set(key, value);
    if (!s) return s;
  }
  return Ok{};
}

Result<void> Settings::LoadBoardFile(const std::string& path) {
  const std::string origin = "board file '" + path + "': ";
  // A board file is a few kilobytes; the bound keeps a wrong path (a device, a huge file) harmless.
  constexpr uint64_t kMaxBoardFile = 64u << 20;
  auto text = ReadFileBounded(path, "board file", kMaxBoardFile);
  if (!text.ok()) return Fail(text.error());

  Flat flat;
  BoardFileFlattener sax(flat);
  const bool parsed = nlohmann::json::sax_parse(*text, &sax);
  if (!parsed) return Fail(origin + (sax.error().empty() ? std::string("not a JSON object") : sax.error()));

  Settings staged = *this;  // nothing of the file applies unless all of it does
  // A setting given twice (the same key, or two spellings of it: nested and dotted, decimal and
  // hex) is a slip in the file: which one was meant cannot be known, so neither is taken.
  std::map<std::string, std::string> spelled;  // canonical key -> the file's spelling
  for (const auto& [key, value] : flat) {
    auto s = staged.Set(key, value);
    if (!s) return Fail(origin + s.error());
    const std::string canonical = schema_->Resolve(key)->key;
    auto [at, added] = spelled.emplace(canonical, key);
    if (!added) {
      return Fail(origin + "setting '" + canonical + "' is given twice" +
                  (at->second == key ? "" : " ('" + at->second + "' and '" + key + "')") + "; keep one");
    }
  }
  *this = std::move(staged);
  return Ok{};
}

SettingsSchema::Match Settings::Require(std::string_view key, const char* accessor) const {
  auto match = schema_->Resolve(key);
  if (!match) Misuse(std::string(accessor) + ": " + match.error());
  return *match;
}

const std::string& Settings::Effective(const SettingsSchema::Match& match) const {
  auto it = explicit_.find(match.key);
  return it != explicit_.end() ? it->second : match.type->defaultValue;
}

uint64_t Settings::Uint(std::string_view key) const {
  auto m = Require(key, "Uint");
  if (m.type->kind != SettingType::Kind::Integer)
    Misuse("Uint: setting '" + m.key + "' is " + m.type->Describe() + ", not an integer");
  auto v = ParseValue(Effective(m));
  return v ? *v : 0;  // canonical values always parse
}

std::optional<std::vector<uint8_t>> Settings::Bytes(std::string_view key) const {
  auto m = Require(key, "Bytes");
  if (m.type->kind != SettingType::Kind::HexBytes)
    Misuse("Bytes: setting '" + m.key + "' is " + m.type->Describe() + ", not hex bytes");
  const std::string& text = Effective(m);
  if (text == "absent") return std::nullopt;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(HexDigit(text[i]) << 4 | HexDigit(text[i + 1])));
  return bytes;
}

std::string Settings::Text(std::string_view key) const { return Effective(Require(key, "Text")); }

TaggedValue Settings::Tagged(std::string_view key) const {
  auto m = Require(key, "Tagged");
  if (m.type->kind != SettingType::Kind::Choice)
    Misuse("Tagged: setting '" + m.key + "' is " + m.type->Describe() + ", not a choice");
  const std::string& text = Effective(m);
  size_t colon = text.find(':');
  TaggedValue out{text.substr(0, colon), std::nullopt};
  if (colon != std::string::npos) {
    auto arg = ParseValue(std::string_view(text).substr(colon + 1));
    if (arg) out.arg = *arg;
  }
  return out;
}

bool Settings::IsExplicit(std::string_view key) const {
  return explicit_.count(Require(key, "IsExplicit").key) != 0;
}

std::vector<SettingValue> Settings::Collect(std::string_view prefix, bool withDefaults) const {
  std::string base(prefix);
  if (!base.empty() && base.back() == '.') base.pop_back();
  const std::string start = base + ".";
  std::vector<SettingValue> out;
  for (const auto& [key, value] : explicit_) {
    if (key.compare(0, start.size(), start) != 0) continue;
    auto m = schema_->Resolve(key);
    out.push_back({key, m ? m->indices : std::vector<uint64_t>{}, value, true});
  }
  if (withDefaults) {
    for (const auto& m : schema_->ExactKeysUnder(base)) {
      if (explicit_.count(m.key)) continue;
      out.push_back({m.key, m.indices, m.type->defaultValue, false});
    }
  }
  std::sort(out.begin(), out.end(), [](const SettingValue& a, const SettingValue& b) {
    if (a.indices != b.indices) return a.indices < b.indices;
    return a.key < b.key;
  });
  return out;
}

std::vector<SettingValue> Settings::ExplicitUnder(std::string_view prefix) const {
  return Collect(prefix, false);
}

std::vector<SettingValue> Settings::ValuesUnder(std::string_view prefix) const {
  return Collect(prefix, true);
}

nlohmann::json Settings::ToJson() const {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : explicit_) out[key] = value;
  return out;
}

Result<Settings> Settings::FromJson(const nlohmann::json& flat, const SettingsSchema& schema) {
  Settings s(schema);
  // Strings that are not UTF-8 are replaced, not thrown on; the value check then refuses them.
  auto r = s.ApplyObject(
      nlohmann::ordered_json::parse(flat.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  if (!r) return Fail("settings JSON: " + r.error());
  return s;
}

}  // namespace corvanix
