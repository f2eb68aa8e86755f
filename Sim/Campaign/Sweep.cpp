#include "Campaign/Sweep.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>
#include <unordered_set>

#include "Board/Settings.h"
#include "Core/Files.h"
#include "Core/Json.h"
#include "Core/Sha256.h"

namespace corvanix {

namespace {

using Json = nlohmann::ordered_json;

// A strictly spelt unsigned number: decimal digits, or 0x and hex digits.
bool ParseNumber(const std::string& text, uint64_t* out, bool* hex, size_t* digits) {
  *hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string body = *hex ? text.substr(2) : text;
  if (body.empty() || body.size() > (*hex ? 16u : 20u)) return false;
  uint64_t v = 0;
  for (char c : body) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (*hex && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (*hex && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    const uint64_t base = *hex ? 16 : 10;
    if (v > (std::numeric_limits<uint64_t>::max() - d) / base) return false;
    v = v * base + d;
  }
  *out = v;
  *digits = body.size();
  return true;
}

std::string Spell(uint64_t v, bool hex, size_t digits) {
  if (!hex) return std::to_string(v);
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%0*llX", static_cast<int>(digits), static_cast<unsigned long long>(v));
  return buf;
}

// "A..B" (or "WORD:A..B") into its values; nullopt when the text is not a range.
Result<std::optional<std::vector<std::string>>> ExpandRange(const std::string& text) {
  const size_t dots = text.find("..");
  if (dots == std::string::npos) return std::optional<std::vector<std::string>>{};
  const size_t colon = text.rfind(':', dots);
  const std::string prefix = colon == std::string::npos ? "" : text.substr(0, colon + 1);
  const std::string lowText = text.substr(prefix.size(), dots - prefix.size());
  const std::string highText = text.substr(dots + 2);
  uint64_t low, high;
  bool lowHex, highHex;
  size_t lowDigits, highDigits;
  if (!ParseNumber(lowText, &low, &lowHex, &lowDigits) ||
      !ParseNumber(highText, &high, &highHex, &highDigits)) {
    return Fail("range '" + text + "': each end is a number (decimal or 0x hex), e.g. 0..255 or 0x00..0xFF");
  }
  if (lowHex != highHex) return Fail("range '" + text + "': both ends decimal or both 0x hex");
  if (low > high) return Fail("range '" + text + "' runs backwards (" + lowText + " > " + highText + ")");
  if (high - low >= kMaxAxisValues) {
    return Fail("range '" + text + "' has more than " + std::to_string(kMaxAxisValues) + " values");
  }
  std::vector<std::string> out;
  out.reserve(high - low + 1);
  for (uint64_t v = low;; ++v) {
    out.push_back(prefix + Spell(v, lowHex, std::max(lowDigits, highDigits)));
    if (v == high) break;
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

std::string ValueText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// Checks `key=value` as a boot would, on a fresh set of settings; the error names the axis.
Result<void> CheckSetting(const std::string& axis, const std::string& key, const std::string& value) {
  Settings s;
  if (auto set = s.Set(key, value); !set.ok()) return Fail("axis '" + axis + "': " + set.error());
  return {};
}

Result<std::string> ModeText(const std::string& text) {
  if (text == "full" || text == "s3" || text == "recovery") return text;
  uint64_t v;
  bool hex;
  size_t digits;
  if (ParseNumber(text, &v, &hex, &digits) && v <= 0xFFFFFFFFu) return text;
  return Fail("mode '" + text + "': full, s3, recovery or a boot mode number (0xNN)");
}

Result<unsigned> ReadyToBootCount(const std::string& text) {
  uint64_t v;
  bool hex;
  size_t digits;
  if (!ParseNumber(text, &v, &hex, &digits) || v > 1000) {
    return Fail("ready_to_boot '" + text + "': a count from 0 to 1000");
  }
  return static_cast<unsigned>(v);
}

// The values of one axis, checked.
Result<SweepAxis> ReadAxis(const std::string& key, const Json& given) {
  SweepAxis axis;
  axis.key = key;
  axis.kind = key == "mode"            ? SweepAxis::Kind::Mode
              : key == "ready_to_boot" ? SweepAxis::Kind::ReadyToBoot
                                       : SweepAxis::Kind::Setting;
  std::vector<Json> raw;
  if (given.is_array()) {
    for (const Json& v : given) raw.push_back(v);
  } else if (given.is_string() || given.is_number_unsigned()) {
    // One text: a set of choices (commas), each of which may be a range.
    std::stringstream in(ValueText(given));
    std::string part;
    while (std::getline(in, part, ',')) raw.emplace_back(part);
  } else {
    return Fail("axis '" + key + "': a list, a range (\"0..255\") or choices (\"full,s3\")");
  }
  const bool bundles =
      std::any_of(raw.begin(), raw.end(), [](const Json& v) { return v.is_object() || v.is_null(); });
  if (bundles) {
    if (axis.kind != SweepAxis::Kind::Setting || Settings::Schema().Resolve(key).ok()) {
      return Fail("axis '" + key + "': only an axis that is not a setting holds groups of settings");
    }
    axis.kind = SweepAxis::Kind::Bundle;
  }
  for (const Json& v : raw) {
    if (axis.kind == SweepAxis::Kind::Bundle) {
      if (!v.is_object() && !v.is_null()) {
        return Fail("axis '" + key + "': each value is null or an object of settings, not " + v.dump());
      }
      Json bundle = v.is_null() ? Json(nullptr) : Json::object();
      if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!it.value().is_string() && !it.value().is_number_unsigned()) {
            return Fail("axis '" + key + "': setting '" + it.key() + "' takes a string value");
          }
          const std::string value = ValueText(it.value());
          if (auto ok = CheckSetting(key, it.key(), value); !ok.ok()) return Fail(ok.error());
          bundle[it.key()] = value;
        }
      }
      axis.values.push_back(std::move(bundle));
      continue;
    }
    if (!v.is_string() && !v.is_number_unsigned()) {
      return Fail("axis '" + key + "': value " + v.dump() + " is neither a string nor a number");
    }
    auto expanded = ExpandAxisText(ValueText(v));
    if (!expanded.ok()) return Fail("axis '" + key + "': " + expanded.error());
    for (std::string& text : *expanded) {
      if (axis.kind == SweepAxis::Kind::Mode) {
        if (auto m = ModeText(text); !m.ok()) return Fail("axis 'mode': " + m.error());
      } else if (axis.kind == SweepAxis::Kind::ReadyToBoot) {
        if (auto n = ReadyToBootCount(text); !n.ok()) return Fail("axis 'ready_to_boot': " + n.error());
      } else if (auto ok = CheckSetting(key, key, text); !ok.ok()) {
        return Fail(ok.error());
      }
      axis.values.emplace_back(std::move(text));
      if (axis.values.size() > kMaxAxisValues) {
        return Fail("axis '" + key + "' has more than " + std::to_string(kMaxAxisValues) + " values");
      }
    }
  }
  if (axis.values.empty()) return Fail("axis '" + key + "' has no values");
  std::set<std::string> seen;
  for (const Json& v : axis.values) {
    if (!seen.insert(v.dump()).second) return Fail("axis '" + key + "' lists " + v.dump() + " twice");
  }
  return axis;
}

// splitmix64: a small generator whose sequence is the same on every machine.
struct SplitMix {
  uint64_t state;
  uint64_t Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, bound) without modulo bias.
  uint64_t Below(uint64_t bound) {
    const uint64_t limit =
        std::numeric_limits<uint64_t>::max() - std::numeric_limits<uint64_t>::max() % bound;
    uint64_t v;
    do v = Next();
    while (v >= limit);
    return v % bound;
  }
};

}  // namespace

Result<std::vector<std::string>> ExpandAxisText(const std::string& text) {
  if (text.empty()) return Fail("an empty value");
  auto range = ExpandRange(text);
  if (!range.ok()) return Fail(range.error());
  if (*range) return std::move(**range);
  return std::vector<std::string>{text};
}

Result<Campaign> ParseCampaign(const Json& campaign) {
  if (!campaign.is_object()) return Fail("a campaign is a JSON object with \"axes\"");
  static const std::set<std::string> kKeys = {"axes",   "set",  "mode", "ready_to_boot",
                                              "sample", "seed", "keep"};
  for (auto it = campaign.begin(); it != campaign.end(); ++it) {
    if (!kKeys.count(it.key())) {
      return Fail("unknown campaign key '" + it.key() +
                  "' (known: axes, set, mode, ready_to_boot, sample, seed, keep)");
    }
  }
  Campaign out;
  if (!campaign.contains("axes") || !campaign["axes"].is_object() || campaign["axes"].empty()) {
    return Fail("\"axes\" is an object of at least one axis, e.g. {\"ec.regs.13\": \"0..255\"}");
  }
  for (auto it = campaign["axes"].begin(); it != campaign["axes"].end(); ++it) {
    auto axis = ReadAxis(it.key(), it.value());
    if (!axis.ok()) return Fail(axis.error());
    out.axes.push_back(std::move(*axis));
  }
  if (campaign.contains("set")) {
    if (!campaign["set"].is_object()) return Fail("\"set\" is an object of settings");
    for (auto it = campaign["set"].begin(); it != campaign["set"].end(); ++it) {
      if (!it.value().is_string() && !it.value().is_number_unsigned()) {
        return Fail("set: '" + it.key() + "' takes a string value");
      }
      const std::string value = ValueText(it.value());
      if (auto ok = CheckSetting("set", it.key(), value); !ok.ok()) return Fail(ok.error());
      out.sets.push_back(it.key() + "=" + value);
    }
  }
  if (campaign.contains("mode")) {
    if (!campaign["mode"].is_string()) return Fail("\"mode\" is a string: full, s3, recovery or 0xNN");
    auto m = ModeText(campaign["mode"].get<std::string>());
    if (!m.ok()) return Fail(m.error());
    out.mode = *m;
  }
  if (campaign.contains("ready_to_boot")) {
    auto n = ReadyToBootCount(ValueText(campaign["ready_to_boot"]));
    if (!n.ok()) return Fail(n.error());
    out.readyToBoot = *n;
  }
  for (const char* k : {"sample", "seed"}) {
    if (!campaign.contains(k)) continue;
    if (!campaign[k].is_number_unsigned()) return Fail(std::string("\"") + k + "\" is a whole number");
    const uint64_t v = campaign[k].get<uint64_t>();
    if (std::string(k) == "sample") {
      if (v == 0) return Fail("\"sample\": 0 points is none; give at least 1");
      out.sample = v;
    } else {
      out.seed = v;
    }
  }
  if (campaign.contains("keep")) {
    if (!campaign["keep"].is_array()) return Fail("\"keep\" is a list: modules, log, published");
    for (const Json& k : campaign["keep"]) {
      if (k == "modules") {
        out.keepModules = true;
      } else if (k == "log") {
        out.keepLog = true;
      } else if (k == "published") {
        out.keepPublished = true;
      } else {
        return Fail("keep: unknown " + k.dump() + " (known: modules, log, published)");
      }
    }
  }
  out.digest = CampaignDigest(out);
  return out;
}

std::string CampaignDigest(const Campaign& campaign) {
  // What decides the points and their boots, in one spelling.
  Json canonical = Json::object();
  for (const SweepAxis& a : campaign.axes) canonical["axes"].push_back({a.key, a.values});
  canonical["set"] = campaign.sets;
  canonical["mode"] = campaign.mode;
  canonical["ready_to_boot"] = campaign.readyToBoot;
  canonical["sample"] = campaign.sample ? Json(*campaign.sample) : Json(nullptr);
  canonical["seed"] = campaign.seed;
  canonical["keep"] = {campaign.keepModules, campaign.keepLog, campaign.keepPublished};
  const std::string text = canonical.dump();
  return Sha256Hex({reinterpret_cast<const uint8_t*>(text.data()), text.size()}).substr(0, 16);
}

Result<Campaign> LoadCampaign(const std::string& path) {
  // A campaign is a few kilobytes: a device, a FIFO or a huge file is refused, not read.
  constexpr uint64_t kMaxCampaign = 16u << 20;
  auto text = ReadFileBounded(path, "campaign", kMaxCampaign);
  if (!text.ok()) return Fail(text.error());
  // Nesting is bounded before the value is walked (each level costs a stack frame).
  auto read = ParseOrderedJson(*text, "campaign '" + path + "'");
  if (!read.ok()) return Fail(read.error());
  const Json& campaign = *read;
  auto parsed = ParseCampaign(campaign);
  if (!parsed.ok()) return Fail("campaign '" + path + "': " + parsed.error());
  return parsed;
}

Result<uint64_t> CrossProductSize(const Campaign& campaign) {
  uint64_t n = 1;
  for (const SweepAxis& a : campaign.axes) {
    if (n > std::numeric_limits<uint64_t>::max() / a.values.size()) {
      return Fail("the cross product of the axes has more than 2^64 points");
    }
    n *= a.values.size();
  }
  return n;
}

Result<std::vector<uint64_t>> CampaignPoints(const Campaign& campaign) {
  auto total = CrossProductSize(campaign);
  if (!total.ok()) return Fail(total.error());
  std::vector<uint64_t> points;
  if (!campaign.sample || *campaign.sample >= *total) {
    if (*total > kMaxSweepPoints) {
      return Fail("the cross product has " + std::to_string(*total) + " points, more than " +
                  std::to_string(kMaxSweepPoints) + " in one campaign: give --sample N");
    }
    points.resize(*total);
    for (uint64_t i = 0; i < *total; ++i) points[i] = i;
    return points;
  }
  if (*campaign.sample > kMaxSweepPoints) {
    return Fail("--sample " + std::to_string(*campaign.sample) + " is more than " +
                std::to_string(kMaxSweepPoints) + " points");
  }
  // Floyd's algorithm: `sample` distinct indices, each subset equally likely.
  SplitMix rng{campaign.seed};
  std::unordered_set<uint64_t> chosen;
  chosen.reserve(*campaign.sample * 2);
  for (uint64_t j = *total - *campaign.sample; j < *total; ++j) {
    const uint64_t t = rng.Below(j + 1);
    if (!chosen.insert(t).second) chosen.insert(j);
  }
  points.assign(chosen.begin(), chosen.end());
  std::sort(points.begin(), points.end());
  return points;
}

std::vector<size_t> PointChoices(const Campaign& campaign, uint64_t index) {
  std::vector<size_t> choices(campaign.axes.size());
  for (size_t i = campaign.axes.size(); i-- > 0;) {
    const uint64_t n = campaign.axes[i].values.size();
    choices[i] = static_cast<size_t>(index % n);
    index /= n;
  }
  return choices;
}

Json PointSettings(const Campaign& campaign, const std::vector<size_t>& choices) {
  Json out = Json::object();
  for (size_t i = 0; i < campaign.axes.size(); ++i)
    out[campaign.axes[i].key] = campaign.axes[i].values[choices[i]];
  return out;
}

Result<SweepBoot> BootOfSettings(const Campaign& campaign, const Json& settings) {
  SweepBoot boot;
  boot.mode = campaign.mode;
  boot.readyToBoot = campaign.readyToBoot;
  boot.sets = campaign.sets;
  if (!settings.is_object()) return Fail("\"settings\" is not an object");
  for (auto it = settings.begin(); it != settings.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    if (key == "mode" && v.is_string()) {
      boot.mode = v.get<std::string>();
    } else if (key == "ready_to_boot" && v.is_string()) {
      auto n = ReadyToBootCount(v.get<std::string>());
      if (!n.ok()) return Fail(n.error());
      boot.readyToBoot = *n;
    } else if (v.is_object()) {
      for (auto b = v.begin(); b != v.end(); ++b) boot.sets.push_back(b.key() + "=" + ValueText(b.value()));
    } else if (v.is_string()) {
      boot.sets.push_back(key + "=" + v.get<std::string>());
    } else if (!v.is_null()) {
      return Fail("setting '" + key + "' is " + v.dump() + ", not a string");
    }
  }
  return boot;
}

SweepBoot PointBoot(const Campaign& campaign, const std::vector<size_t>& choices) {
  // The settings of a point are well formed by construction.
  return *BootOfSettings(campaign, PointSettings(campaign, choices));
}

Result<Shard> ParseShard(const std::string& text) {
  const size_t slash = text.find('/');
  uint64_t k = 0, n = 0;
  bool hex;
  size_t digits;
  if (slash == std::string::npos || !ParseNumber(text.substr(0, slash), &k, &hex, &digits) || hex ||
      !ParseNumber(text.substr(slash + 1), &n, &hex, &digits) || hex) {
    return Fail("--shard '" + text + "': K/N, e.g. 3/8 (shard 3 of 8)");
  }
  if (n == 0 || n > 1'000'000) return Fail("--shard '" + text + "': N is from 1 to 1000000");
  if (k < 1 || k > n) return Fail("--shard '" + text + "': K is from 1 to N (" + std::to_string(n) + ")");
  return Shard{k, n};
}

uint64_t ShardSize(uint64_t points, Shard s) {
  if (s.k - 1 >= points) return 0;
  return (points - (s.k - 1) + s.n - 1) / s.n;
}

Json SweepHeader(const Campaign& campaign, uint64_t points, Shard shard) {
  Json axes = Json::array();
  for (const SweepAxis& a : campaign.axes) axes.push_back(a.key);
  return {{"sweep",
           {{"campaign", campaign.digest},
            {"points", points},
            {"shard", std::to_string(shard.k) + "/" + std::to_string(shard.n)},
            {"axes", axes},
            {"base",
             {{"mode", campaign.mode}, {"ready_to_boot", campaign.readyToBoot}, {"set", campaign.sets}}}}}};
}

Result<Campaign> BaseOfHeader(const Json& header) {
  const Json& base = header["sweep"].contains("base") ? header["sweep"]["base"] : Json();
  if (!base.is_object() || !base.contains("mode") || !base["mode"].is_string() ||
      !base.contains("ready_to_boot") || !base["ready_to_boot"].is_number_unsigned() ||
      !base.contains("set") || !base["set"].is_array()) {
    return Fail("the header has no \"base\" (mode, ready_to_boot, set)");
  }
  Campaign campaign;
  campaign.mode = base["mode"].get<std::string>();
  campaign.readyToBoot = base["ready_to_boot"].get<unsigned>();
  for (const Json& s : base["set"]) {
    if (!s.is_string()) return Fail("the header's base settings are not KEY=VALUE strings");
    campaign.sets.push_back(s.get<std::string>());
  }
  return campaign;
}

std::string SweepLine(const Json& line) { return line.dump() + "\n"; }

namespace {

// The next line of `in` without its newline; false at the end. A line longer than `max` ends the
// reading with *tooLong set instead of being read into memory whole.
bool BoundedLine(std::istream& in, std::string& line, size_t max, bool* tooLong) {
  line.clear();
  std::streambuf* buf = in.rdbuf();
  for (int c = buf->sbumpc(); c != std::char_traits<char>::eof(); c = buf->sbumpc()) {
    if (c == '\n') return true;
    if (line.size() == max) {
      *tooLong = true;
      return false;
    }
    line.push_back(static_cast<char>(c));
  }
  return !line.empty();
}

}  // namespace

Result<SweepFile> ReadSweepFile(const std::string& path) {
  // Not opened unless it is a regular file: opening a FIFO would wait for a writer.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return Fail("cannot read '" + path + "': not a regular file");
  std::ifstream in(path);
  if (!in) return Fail("cannot read '" + path + "'");
  SweepFile f;
  f.path = path;
  std::string text;
  uint64_t lineNo = 0;
  // A result line is a few kilobytes (a boot's settings and digests).
  constexpr size_t kMaxLine = 16u << 20;
  bool tooLong = false;
  while (BoundedLine(in, text, kMaxLine, &tooLong) || tooLong) {
    ++lineNo;
    if (tooLong)
      return Fail(path + ":" + std::to_string(lineNo) + ": longer than " + std::to_string(kMaxLine >> 20) +
                  " MiB, not a result line");
    if (text.empty()) continue;
    const std::string where = path + ":" + std::to_string(lineNo);
    if (FindJsonTooDeep(text) != std::string::npos)
      return Fail(where + ": nested deeper than " + std::to_string(kJsonMaxDepth) +
                  " levels, not a result line");
    Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Fail(where + ": not a JSON object (a line cut short?)");
    if (lineNo == 1) {
      const Json& h = j.contains("sweep") ? j["sweep"] : Json();
      if (!h.is_object() || !h.contains("campaign") || !h["campaign"].is_string() || !h.contains("points") ||
          !h["points"].is_number_unsigned() || !h.contains("shard") || !h["shard"].is_string()) {
        return Fail(where + ": not the header of a sweep result file");
      }
      auto shard = ParseShard(h["shard"].get<std::string>());
      if (!shard.ok()) return Fail(where + ": " + shard.error());
      f.header = j;
      f.campaign = h["campaign"].get<std::string>();
      f.points = h["points"].get<uint64_t>();
      f.shard = *shard;
      continue;
    }
    if (!j.contains("point") || !j["point"].is_number_unsigned() || j["point"].get<uint64_t>() >= f.points) {
      return Fail(where + ": no point of this campaign (\"point\" from 0 to " + std::to_string(f.points) +
                  ")");
    }
    if (!InShard(j["point"].get<uint64_t>(), f.shard)) {
      return Fail(where + ": point " + std::to_string(j["point"].get<uint64_t>()) + " is not in shard " +
                  std::to_string(f.shard.k) + "/" + std::to_string(f.shard.n));
    }
    f.lines.push_back(std::move(j));
  }
  if (lineNo == 0) return Fail("'" + path + "' is empty: not a sweep result file");
  return f;
}

Result<std::string> MergeSweepFiles(const std::vector<SweepFile>& files, Shard into) {
  if (files.empty()) return Fail("nothing to merge");
  const SweepFile& first = files[0];
  const uint64_t parts = first.shard.n;
  if (parts % into.n != 0) {
    return Fail("'" + first.path + "' is a shard of " + std::to_string(parts) +
                ", which does not split shard " + std::to_string(into.k) + "/" + std::to_string(into.n));
  }
  std::vector<const SweepFile*> byShard(parts + 1, nullptr);
  for (const SweepFile& f : files) {
    if (f.campaign != first.campaign || f.points != first.points) {
      return Fail("'" + f.path + "' is of another campaign than '" + first.path + "'");
    }
    // Shards booted by different firmware or engines (another machine's build) describe different
    // boards.
    for (const char* what : {"engine", "build"}) {
      const Json a = first.header["sweep"].value(what, Json()), b = f.header["sweep"].value(what, Json());
      if (a != b) {
        return Fail("'" + f.path + "' was booted with " + what + " " + ValueText(b) + ", '" + first.path +
                    "' with " + ValueText(a) +
                    (std::string(what) == "build" ? " (another build of the firmware)" : ""));
      }
    }
    if (f.shard.n != parts) {
      return Fail("'" + f.path + "' is shard " + std::to_string(f.shard.k) + "/" + std::to_string(f.shard.n) +
                  ", '" + first.path + "' one of " + std::to_string(parts));
    }
    if ((f.shard.k - 1) % into.n != into.k - 1) {
      return Fail("'" + f.path + "' (shard " + std::to_string(f.shard.k) + "/" + std::to_string(parts) +
                  ") is not part of shard " + std::to_string(into.k) + "/" + std::to_string(into.n));
    }
    if (byShard[f.shard.k]) {
      return Fail("shard " + std::to_string(f.shard.k) + "/" + std::to_string(parts) + " is given twice: '" +
                  byShard[f.shard.k]->path + "' and '" + f.path + "'");
    }
    byShard[f.shard.k] = &f;
  }
  for (uint64_t k = into.k; k <= parts; k += into.n) {
    if (!byShard[k]) return Fail("shard " + std::to_string(k) + "/" + std::to_string(parts) + " is missing");
  }
  std::vector<const Json*> lines(first.points, nullptr);
  for (const SweepFile& f : files) {
    for (const Json& l : f.lines) {
      const uint64_t p = l["point"].get<uint64_t>();
      if (lines[p]) return Fail("'" + f.path + "': point " + std::to_string(p) + " is there twice");
      lines[p] = &l;
    }
  }
  Json header = first.header;
  header["sweep"]["shard"] = std::to_string(into.k) + "/" + std::to_string(into.n);
  std::string out = SweepLine(header);
  for (uint64_t p = 0; p < first.points; ++p) {
    if (!InShard(p, into)) continue;
    if (!lines[p]) {
      const SweepFile& owner = *byShard[p % parts + 1];
      return Fail("point " + std::to_string(p) + " is missing from '" + owner.path +
                  "' (a shard cut short?)");
    }
    out += SweepLine(*lines[p]);
  }
  return out;
}

}  // namespace corvanix
