// The OVMF side's console: the records the loader application printed, each a line of one flat
// JSON object after OVMF_LINE_MARKER, among whatever else OVMF and QEMU printed.
#include <algorithm>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/Depex.h"
#include "Core/EfiGuid.h"
#include "Core/Json.h"
#include "Core/Text.h"
#include "LineMarker.h"
#include "OvmfJudge.h"

namespace corvanix::ovmf {

namespace {

using Json = nlohmann::ordered_json;

Result<std::vector<uint8_t>> ParseHex(const std::string& text) {
  if (text.size() % 2 != 0) return Fail("odd number of hex digits");
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    unsigned v = 0;
    for (int k = 0; k < 2; ++k) {
      char c = text[2 * i + k];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return Fail(std::string("'") + c + "' is not a hex digit");
      v = v * 16 + static_cast<unsigned>(d);
    }
    out[i] = static_cast<uint8_t>(v);
  }
  return out;
}

// A piece of a console line in a message: at most 120 characters of it, as a JSON string.
std::string Quoted(const std::string& text) {
  constexpr size_t kShown = 120;
  std::string shown = text.size() > kShown ? text.substr(0, kShown) : text;
  return Json(shown).dump(-1, ' ', false, Json::error_handler_t::replace) +
         (text.size() > kShown ? "..." : "");
}

// A value of a record in a message: its JSON, at most 60 characters of it.
std::string Shown(const Json& v) {
  const std::string text = v.dump(-1, ' ', false, Json::error_handler_t::replace);
  return text.size() > 60 ? text.substr(0, 60) + "..." : text;
}

// A field of a record that is not what the loader writes there.
struct BadField : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A number field of a record: the loader writes unsigned integers that fit their field. A
// fraction, a sign or a larger number is refused (converting one would be undefined); a missing
// field is `fallback` when there is one.
template <class T>
T Number(const Json& j, const char* key, std::optional<T> fallback = std::nullopt) {
  auto it = j.find(key);
  if (it == j.end()) {
    if (fallback) return *fallback;
    throw BadField(std::string("no field '") + key + "'");
  }
  if (!it->is_number_unsigned() || it->get<uint64_t>() > std::numeric_limits<T>::max())
    throw BadField(std::string("field '") + key + "' is " + Shown(*it) +
                   ", not an unsigned integer of at most " + std::to_string(std::numeric_limits<T>::digits) +
                   " bits");
  return static_cast<T>(it->get<uint64_t>());
}

// Why the loader says a driver was left. For OVMF's dispatcher: the DEPEX it found false, and
// the state at the end of each interface the DEPEX pushes.
std::string BlockedWhy(const Json& j) {
  std::string why = j.at("why");
  if (!j.contains("depex")) return why;
  auto program = ParseHex(j["depex"]);
  if (!program.ok() || program->empty()) return why + "; the file has no DEPEX section";
  why += "; the DEPEX it found false: " + DescribeDepex(*program);
  std::string states;
  for (const Json& p : j.value("pushed", Json::array())) {
    Guid guid;
    std::string text = p.at("guid");
    std::string name = Guid::Parse(text, &guid) ? GuidName(guid) : text;
    states += (states.empty() ? "" : ", ") + name +
              (p.at("installed").get<bool>() ? " installed" : " not installed");
  }
  return states.empty() ? why : why + " (" + states + ")";
}

}  // namespace

std::string LastConsoleLines(const std::string& text, size_t count) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  std::string out;
  for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
    out += "\n  " + lines[i];
  return out;
}

Result<Observation> ParseOvmfConsole(const std::string& console) {
  Observation o;
  std::istringstream in(console);
  const std::string marker = OVMF_LINE_MARKER;
  size_t lineNo = 0, seen = 0;
  std::string lastKind = "(none)";
  for (std::string line; std::getline(in, line);) {
    ++lineNo;
    size_t at = line.find(marker);
    if (at == std::string::npos) continue;
    std::string text = line.substr(at + marker.size());
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
    // The loader writes flat records; a console line nested deeper is not one, and parsing it
    // would cost a stack frame per level.
    if (FindJsonTooDeep(text) != std::string_view::npos)
      return Fail("console line " + std::to_string(lineNo) + " is nested deeper than " +
                  std::to_string(kJsonMaxDepth) + " levels: not a record of the loader");
    Json j = Json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("kind") || !j["kind"].is_string())
      return Fail("console line " + std::to_string(lineNo) +
                  " is not a record of the loader: " + Quoted(text));
    ++seen;
    const std::string kind = j["kind"];
    lastKind = kind;
    try {
      if (kind == "start") {
        o.dispatch = j.value("dispatch", "");
      } else if (kind == "volume") {
        uint64_t status = Number<uint64_t>(j, "status");
        if (status != 0) return Fail("OVMF's ProcessFirmwareVolume refused the volume: " + Hex(status));
      } else if (kind == "dispatch") {
        o.dispatchStatus.push_back(Number<uint64_t>(j, "status"));
      } else if (kind == "dispatch_time") {
        o.dispatchTicks += Number<uint64_t>(j, "ticks");
      } else if (kind == "port") {
        o.ports[Number<uint16_t>(j, "port")] = Number<uint8_t>(j, "value");
      } else if (kind == "driver" || kind == "outside") {
        DriverResult d;
        d.name = j.at("name");
        d.load = Number<uint64_t>(j, "load");
        if (j.contains("kept")) {
          d.statusKnown = false;
          d.status = j["kept"].get<bool>() ? 0 : kUnknownError;
        } else {
          d.status = Number<uint64_t>(j, "status", 0);
        }
        d.handles = Number<uint64_t>(j, "handles", 0);
        d.round = Number<unsigned>(j, "round", 1);
        (kind == "driver" ? o.drivers : o.outside).push_back(d);
      } else if (kind == "blocked") {
        o.blocked.push_back({j.at("name"), BlockedWhy(j)});
      } else if (kind == "smm_base") {
        o.smmBaseInstalled = j.at("installed");
      } else if (kind == "interface") {
        InterfaceResult& r = o.interfaces[j.at("name")];
        r.installed = j.at("installed");
        r.null = j.at("null");
      } else if (kind == "piece") {
        InterfaceResult& r = o.interfaces[j.at("name")];
        Piece p;
        if (j.contains("error")) {
          p.error = j["error"];
        } else {
          auto bytes = ParseHex(j.at("bytes"));
          if (!bytes.ok()) return Fail("console line " + std::to_string(lineNo) + ": " + bytes.error());
          p.bytes = *bytes;
          p.targets = j.at("targets").get<std::vector<std::string>>();
        }
        size_t index = Number<size_t>(j, "piece");
        if (index != r.pieces.size())
          return Fail("console line " + std::to_string(lineNo) + ": piece " + std::to_string(index) +
                      " out of order");
        r.pieces.push_back(std::move(p));
      } else if (kind == "ready_to_boot") {
        o.readyToBoot.push_back(Number<uint64_t>(j, "status"));
      } else if (kind == "ec_write") {
        o.ecWrites.push_back({j.at("writer"), Number<uint32_t>(j, "reg"), Number<uint32_t>(j, "value")});
      } else if (kind == "ec_log") {
        if (j.contains("error")) return Fail("the loader found no EC log: " + j["error"].get<std::string>());
        o.ecLost = Number<uint64_t>(j, "lost");
      } else if (kind == "end") {
        if (j.contains("error")) return Fail("the loader stopped: " + j["error"].get<std::string>());
        o.ended = true;
      } else {
        return Fail("console line " + std::to_string(lineNo) + " has an unknown kind " + Quoted(kind));
      }
    } catch (const nlohmann::json::exception& e) {
      return Fail("console line " + std::to_string(lineNo) + " (" + Quoted(kind) + "): " + JsonErrorText(e));
    } catch (const BadField& e) {
      return Fail("console line " + std::to_string(lineNo) + " (" + Quoted(kind) + "): " + e.what());
    }
  }
  if (seen == 0)
    return Fail("the loader printed nothing; the console ended with:" +
                LastConsoleLines(console, kQuotedConsoleLines));
  if (!o.ended)
    return Fail("the loader did not finish: its last record was '" + lastKind +
                "'; the console ended with:" + LastConsoleLines(console, kQuotedConsoleLines));
  return o;
}

}  // namespace corvanix::ovmf
