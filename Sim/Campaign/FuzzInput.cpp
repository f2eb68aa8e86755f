#include "Campaign/FuzzInput.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <set>

#include "Board/Chipset.h"
#include "Board/Settings.h"

namespace corvanix {

const char* const kFuzzWatchdogAccesses = "20000";

namespace {

using Json = nlohmann::ordered_json;

// Settings the fuzzer leaves alone: where the volume lies, the cost of an access, the watchdog.
const std::set<std::string> kNotFuzzed = {"fv.top", "cost.io_ns", "watchdog.accesses", "watchdog.time_us"};

// Settings that script a part as stuck or gone, and the values that do.
bool ScriptsStuck(const std::string& key, const std::string& value) {
  if (key == "ec.status") return value != "model";
  if (key == "lan.semaphore") return value == "never";
  // after:K answers late, and is live; never_after:N answers N commands, then never again.
  if (key == "lan.mdic") return value == "never" || value.rfind("never_after:", 0) == 0;
  if (key == "lan.window") return value == "float";
  if (key == "sio.ec_base") return value != "0x0900";
  return false;
}

// One setting the input can choose: a key or a key pattern, split into segments; a segment that
// is a placeholder is filled from the input (`N`, `PAGE`, `REG`: decimal; `0xNNN`: hex).
struct Entry {
  std::vector<std::string> segments;
  std::vector<bool> placeholder;
  std::vector<bool> hexPlaceholder;
  const SettingType* type = nullptr;
};

bool IsPlaceholder(const std::string& s, bool* hex) {
  std::string body = s;
  *hex = s.size() > 2 && s[0] == '0' && s[1] == 'x';
  if (*hex) body = s.substr(2);
  if (body.empty()) return false;
  for (char c : body) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

std::vector<std::string> Split(const std::string& key) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t dot; (dot = key.find('.', start)) != std::string::npos; start = dot + 1) {
    out.push_back(key.substr(start, dot - start));
  }
  out.push_back(key.substr(start));
  return out;
}

std::string Join(const Entry& e, const std::vector<uint64_t>& numbers) {
  std::string key;
  size_t n = 0;
  for (size_t i = 0; i < e.segments.size(); ++i) {
    if (i > 0) key += ".";
    if (!e.placeholder[i]) {
      key += e.segments[i];
      continue;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, e.hexPlaceholder[i] ? "0x%" PRIx64 : "%" PRIu64, numbers[n++]);
    key += buf;
  }
  return key;
}

size_t Placeholders(const Entry& e) {
  size_t n = 0;
  for (bool p : e.placeholder) n += p;
  return n;
}

// The entries in the schema's order, made once.
const std::vector<Entry>& Entries() {
  static const std::vector<Entry> entries = [] {
    std::vector<Entry> out;
    const SettingsSchema& schema = Settings::Schema();
    for (const SettingInfo& info : schema.List()) {
      if (kNotFuzzed.count(info.key)) continue;
      Entry e;
      e.segments = Split(info.key);
      std::vector<uint64_t> zeros;
      for (const std::string& s : e.segments) {
        bool hex = false;
        const bool p = info.isPattern && IsPlaceholder(s, &hex);
        e.placeholder.push_back(p);
        e.hexPlaceholder.push_back(hex);
        if (p) zeros.push_back(0);
      }
      auto match = schema.Resolve(Join(e, zeros));
      if (!match.ok()) continue;
      e.type = match->type;
      out.push_back(std::move(e));
    }
    return out;
  }();
  return entries;
}

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> d) : d_(d) {}
  bool empty() const { return at_ >= d_.size(); }
  uint8_t Byte() { return at_ < d_.size() ? d_[at_++] : 0; }
  // `bytes` bytes taken, little-endian; those past the eighth are taken but fit no 64-bit value.
  uint64_t Le(unsigned bytes) {
    uint64_t v = 0;
    for (unsigned i = 0; i < bytes; ++i) {
      const uint64_t b = Byte();
      if (i < 8) v |= b << (8 * i);
    }
    return v;
  }

 private:
  std::span<const uint8_t> d_;
  size_t at_ = 0;
};

std::string HexNumber(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%" PRIX64, v);
  return buf;
}

// The value texts a record can mean, in the order tried: the value as read, then (for a status)
// the same with the phase's error bit, which a failure must carry.
std::vector<std::string> ReadValue(const SettingType& t, Reader& in) {
  switch (t.kind) {
    case SettingType::Kind::Integer: {
      uint64_t v = in.Le(t.bits / 8);
      if (t.max && v > *t.max) v %= *t.max + 1;
      if (t.min && v < *t.min) v = *t.min;
      return {HexNumber(v)};
    }
    case SettingType::Kind::HexBytes: {
      const unsigned n = in.Byte() % 17;
      if (n == 0) return {"absent"};
      std::string hex;
      for (unsigned i = 0; i < n; ++i) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%02X", in.Byte());
        hex += buf;
      }
      return {hex};
    }
    case SettingType::Kind::Choice: {
      if (t.choices.empty()) return {};
      const SettingChoice& c = t.choices[in.Byte() % t.choices.size()];
      if (!c.takesArg) return {c.word};
      uint64_t arg = in.Le(8);
      if (c.argMax != UINT64_MAX) arg %= c.argMax + 1;
      char buf[32];
      std::snprintf(buf, sizeof buf, c.argHex ? "0x%" PRIX64 : "%" PRIu64, arg);
      std::vector<std::string> out = {c.word + ":" + buf};
      if (c.argHex) {
        out.push_back(c.word + ":" + HexNumber(arg | (1ull << 63)));
        out.push_back(c.word + ":" + HexNumber((arg & 0xFFFFFFFFu) | (1ull << 31)));
      }
      return out;
    }
    case SettingType::Kind::ServiceFailure: {
      if (in.Byte() == 0) {
        in.Le(9);
        return {"none"};
      }
      const uint64_t status = t.statusBits == 32 ? in.Le(8) & 0xFFFFFFFFu : in.Le(8);
      const unsigned nth = in.Byte();
      const std::string at = nth == 0 ? "" : "@" + std::to_string(nth);
      const uint64_t errorBit = t.statusBits == 32 ? 1ull << 31 : 1ull << 63;
      return {HexNumber(status) + at, HexNumber(status | errorBit) + at};
    }
  }
  return {};
}

// The input bytes of a value, the inverse of ReadValue for values it can read.
Result<void> WriteValue(const SettingType& t, const std::string& value, std::vector<uint8_t>& out) {
  auto le = [&](uint64_t v, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto number = [](const std::string& text) -> std::optional<uint64_t> {
    try {
      size_t used = 0;
      const uint64_t v = std::stoull(text, &used, 0);
      if (used == text.size()) return v;
    } catch (...) {
    }
    return std::nullopt;
  };
  switch (t.kind) {
    case SettingType::Kind::Integer: {
      auto v = number(value);
      if (!v) return Fail("'" + value + "' is not a number");
      le(*v, t.bits / 8);
      return {};
    }
    case SettingType::Kind::HexBytes:
      if (value == "absent") {
        out.push_back(0);
        return {};
      }
      if (value.size() % 2 != 0 || value.size() / 2 > 16) return Fail("'" + value + "': up to 16 hex bytes");
      out.push_back(static_cast<uint8_t>(value.size() / 2));
      for (size_t i = 0; i < value.size(); i += 2) {
        auto b = number("0x" + value.substr(i, 2));
        if (!b) return Fail("'" + value + "' is not hex bytes");
        out.push_back(static_cast<uint8_t>(*b));
      }
      return {};
    case SettingType::Kind::Choice: {
      const size_t colon = value.find(':');
      const std::string word = value.substr(0, colon);
      for (size_t i = 0; i < t.choices.size(); ++i) {
        if (t.choices[i].word != word || t.choices[i].takesArg != (colon != std::string::npos)) continue;
        out.push_back(static_cast<uint8_t>(i));
        if (t.choices[i].takesArg) {
          auto arg = number(value.substr(colon + 1));
          if (!arg) return Fail("'" + value + "': its number");
          le(*arg, 8);
        }
        return {};
      }
      return Fail("'" + value + "' is none of the setting's words");
    }
    case SettingType::Kind::ServiceFailure: {
      if (value == "none") {
        out.push_back(0);
        le(0, 9);
        return {};
      }
      const size_t at = value.find('@');
      auto status = number(value.substr(0, at));
      auto nth = at == std::string::npos ? std::optional<uint64_t>(0) : number(value.substr(at + 1));
      if (!status || !nth || *nth > 255) return Fail("'" + value + "': 0xSTATUS or 0xSTATUS@N (N up to 255)");
      out.push_back(1);
      le(*status, 8);
      out.push_back(static_cast<uint8_t>(*nth));
      return {};
    }
  }
  return Fail("a setting of no known kind");
}

}  // namespace

FuzzCase DecodeFuzzInput(std::span<const uint8_t> data) {
  FuzzCase c;
  Reader in(data);
  switch (in.Byte() % 4) {
    case 0:
      c.mode = "full";
      break;
    case 1:
      c.mode = "s3";
      break;
    case 2:
      c.mode = "recovery";
      break;
    default:
      c.mode = HexNumber(in.Byte());
      break;
  }
  const std::vector<Entry>& entries = Entries();
  Settings settings;
  (void)settings.Set("watchdog.accesses", kFuzzWatchdogAccesses);
  while (!in.empty() && !entries.empty()) {
    const Entry& e = entries[in.Byte() % entries.size()];
    std::vector<uint64_t> numbers;
    for (size_t i = 0; i < Placeholders(e); ++i) numbers.push_back(in.Le(2));
    const std::string key = Join(e, numbers);
    for (const std::string& value : ReadValue(*e.type, in)) {
      if (settings.Set(key, value).ok()) break;
    }
  }
  c.board = settings.ToJson();
  return c;
}

Result<std::vector<uint8_t>> EncodeFuzzCase(const std::string& mode,
                                            const std::vector<std::string>& settings) {
  std::vector<uint8_t> out;
  if (mode == "full") {
    out.push_back(0);
  } else if (mode == "s3") {
    out.push_back(1);
  } else if (mode == "recovery") {
    out.push_back(2);
  } else {
    return Fail("mode '" + mode + "': a seed is full, s3 or recovery");
  }
  const std::vector<Entry>& entries = Entries();
  for (const std::string& s : settings) {
    const size_t eq = s.find('=');
    if (eq == std::string::npos) return Fail("'" + s + "' is not KEY=VALUE");
    const std::string key = s.substr(0, eq), value = s.substr(eq + 1);
    const std::vector<std::string> segments = Split(key);
    bool found = false;
    for (size_t i = 0; i < entries.size() && !found; ++i) {
      const Entry& e = entries[i];
      if (e.segments.size() != segments.size()) continue;
      std::vector<uint64_t> numbers;
      bool same = true;
      for (size_t j = 0; j < segments.size() && same; ++j) {
        if (!e.placeholder[j]) {
          same = segments[j] == e.segments[j];
          continue;
        }
        try {
          size_t used = 0;
          numbers.push_back(std::stoull(segments[j], &used, e.hexPlaceholder[j] ? 16 : 10));
          same = used == segments[j].size() && numbers.back() <= 0xFFFF;
        } catch (...) {
          same = false;
        }
      }
      if (!same || Join(e, numbers) != key) continue;
      found = true;
      out.push_back(static_cast<uint8_t>(i));
      for (uint64_t n : numbers) {
        out.push_back(static_cast<uint8_t>(n));
        out.push_back(static_cast<uint8_t>(n >> 8));
      }
      if (auto w = WriteValue(*e.type, value, out); !w.ok()) return Fail("'" + s + "': " + w.error());
    }
    if (!found) return Fail("'" + key + "' is no setting the fuzzer chooses");
  }
  if (entries.size() > 256) return Fail("more settings than a record's byte chooses");
  return out;
}

namespace {

uint64_t BoardNumber(const FuzzCase& c, const char* key, uint64_t otherwise) {
  if (!c.board.contains(key) || !c.board[key].is_string()) return otherwise;
  try {
    return std::stoull(c.board[key].get<std::string>(), nullptr, 0);
  } catch (...) {
    return otherwise;
  }
}

// Whether a chipset I/O window moved over the Super I/O's configuration ports or the EC mailbox:
// the chipset then answers there and the EC is cut off, as good as stuck.
bool CutsOffTheEc(const FuzzCase& c) {
  const uint64_t ecBase = BoardNumber(c, "sio.ec_base", 0x900);
  const uint64_t ports[] = {0x2E, 0x2F, ecBase + 0x66, ecBase + 0x67, ecBase + 0x69, ecBase + 0x6A};
  const struct {
    const char* key;
    uint64_t base, size;
  } windows[] = {
      {"platform.pm_base", BoardNumber(c, "platform.pm_base", 0x400), Chipset::kPmBlockSize},
      {"platform.gpio_base", BoardNumber(c, "platform.gpio_base", 0x500), Chipset::kGpioBlockSize}};
  for (const auto& w : windows) {
    for (uint64_t p : ports) {
      if (p >= w.base && p < w.base + w.size) return true;
    }
  }
  return false;
}

// Whether the chipset's PM and GPIO windows overlap: one shadows the other, so the firmware's
// writes there (the S5 request among them) reach the wrong block, and a wait for them never ends.
bool ChipsetWindowsOverlap(const FuzzCase& c) {
  const uint64_t pm = BoardNumber(c, "platform.pm_base", 0x400);
  const uint64_t gpio = BoardNumber(c, "platform.gpio_base", 0x500);
  return pm < gpio + Chipset::kGpioBlockSize && gpio < pm + Chipset::kPmBlockSize;
}

}  // namespace

bool AsksForHang(const FuzzCase& c) {
  for (auto it = c.board.begin(); it != c.board.end(); ++it) {
    if (it.value().is_string() && ScriptsStuck(it.key(), it.value().get<std::string>())) return true;
  }
  return CutsOffTheEc(c) || ChipsetWindowsOverlap(c);
}

FuzzVerdict JudgeFuzzBoot(const FuzzCase& c, const Json& result) {
  FuzzVerdict v;
  const std::string kind = result.value("result", "");
  const std::string reason = result.value("reason", "");
  const int exit = result.value("exit", -1);
  auto finding = [&](std::string diagnosis) {
    v.finding = true;
    v.diagnosis = std::move(diagnosis);
    // Counts (polls, times) vary within one kind of finding; the words, the names and the hex
    // numbers (ports, statuses) do not.
    std::string key = kind + ": ";
    const std::string& d = v.diagnosis;
    for (size_t i = 0; i < d.size();) {
      auto isHex = [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0; };
      auto isDigit = [](char ch) { return ch >= '0' && ch <= '9'; };
      if (d.compare(i, 2, "0x") == 0) {
        size_t j = i + 2;
        while (j < d.size() && isHex(d[j])) ++j;
        key += d.substr(i, j - i);
        i = j;
      } else if (isDigit(d[i])) {
        while (i < d.size() && (isDigit(d[i]) || d[i] == '.')) ++i;
        key += "N";
      } else {
        key += d[i++];
      }
    }
    v.key = key;
  };
  const bool ended = kind == "ready_to_boot" || kind == "powered_off";
  if ((ended && exit != 0) || ((kind == "hang" || kind == "fault") && exit != 1)) {
    finding("result " + kind + " with exit status " + std::to_string(exit) + ": " + reason);
    return v;
  }
  if (kind == "fault") {
    finding(reason);
    return v;
  }
  if (kind == "hang") {
    if (!AsksForHang(c)) finding(reason);
    return v;
  }
  if (kind == "ready_to_boot" && !c.board.contains("dxe.fail.InstallProtocolInterface")) {
    bool ran = false, installed = false;
    for (const Json& m : result.value("modules", Json::array())) {
      if (m.value("name", "") == "BoardIdDxe" && m.contains("status") && !m["status"].is_null()) ran = true;
    }
    for (const Json& i : result.value("installs", Json::array())) {
      if (i.value("interface", "") == "BOARD_ID_PROTOCOL" && i.value("status", 1ull) == 0) installed = true;
    }
    if (ran && !installed)
      finding("broken promise: BoardIdDxe ran but BOARD_ID_PROTOCOL is not installed after DXE");
  }
  return v;
}

}  // namespace corvanix
