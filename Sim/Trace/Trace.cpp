#include "Trace/Trace.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <fstream>

namespace corvanix {

const char* TracePhaseName(TracePhase phase) {
  switch (phase) {
    case TracePhase::Pei:
      return "pei";
    case TracePhase::Dxe:
      return "dxe";
    case TracePhase::Smm:
      return "smm";
  }
  return "?";
}

std::string FormatGuid(const uint8_t b[16]) {
  const uint32_t data1 = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
  const unsigned data2 = static_cast<unsigned>(b[4] | b[5] << 8);
  const unsigned data3 = static_cast<unsigned>(b[6] | b[7] << 8);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08" PRIX32 "-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", data1, data2,
                data3, b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return buf;
}

std::string FormatHexBytes(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0xF];
  }
  return out;
}

// ---- Trace ----

Trace::~Trace() { (void)Close(); }

Result<void> Trace::Open(const std::string& path, bool append) {
  (void)Close();
  std::FILE* f = std::fopen(path.c_str(), append ? "a" : "w");
  if (!f) return Fail("trace '" + path + "': cannot be written: " + std::strerror(errno));
  file_ = f;
  path_ = path;
  writeError_.clear();
  return Ok{};
}

Result<void> Trace::Flush() {
  if (file_ && std::fflush(file_) != 0 && writeError_.empty())
    writeError_ = "trace '" + path_ + "': write failed: " + std::strerror(errno);
  if (!writeError_.empty()) return Fail(writeError_);
  return Ok{};
}

Result<void> Trace::Close() {
  if (!file_) return Ok{};
  auto flushed = Flush();
  if (std::fclose(file_) != 0 && writeError_.empty())
    writeError_ = "trace '" + path_ + "': close failed: " + std::strerror(errno);
  file_ = nullptr;
  if (!writeError_.empty()) return Fail(writeError_);
  return flushed;
}

void Trace::Emit(std::string_view kind, Fields fields) {
  Fields event = Fields::object();
  event["seq"] = nextSeq_++;
  event["t_ns"] = clock_ ? clock_() : uint64_t{0};
  event["phase"] = TracePhaseName(phase_);
  std::string module = moduleProvider_ ? moduleProvider_() : module_;
  event["module"] = module.empty() ? std::string("core") : std::move(module);
  event["kind"] = std::string(kind);
  if (fields.is_object())
    for (auto it = fields.begin(); it != fields.end(); ++it) event[it.key()] = std::move(it.value());

  Record(std::move(event));
}

void Trace::Append(Fields event) {
  if (event.contains("seq") && event["seq"].is_number_unsigned()) nextSeq_ = event["seq"].get<uint64_t>() + 1;
  Record(std::move(event));
}

// Module names and other strings that are not UTF-8 are written with replacement characters rather
// than losing the event.
void Trace::Record(Fields event) {
  if (file_) {
    std::string line = event.dump(-1, ' ', false, Fields::error_handler_t::replace);
    line += '\n';
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() && writeError_.empty())
      writeError_ = "trace '" + path_ + "': write failed: " + std::strerror(errno);
  }
  if (keepEvents_) events_.push_back(std::move(event));
}

// ---- comparing traces ----

namespace {

using Json = nlohmann::ordered_json;

std::string Show(const Json* value) {
  if (!value) return "(absent)";
  std::string text = value->dump(-1, ' ', false, Json::error_handler_t::replace);
  // Registers, ports and statuses read better in hex as well.
  const bool nonNegative =
      value->is_number_unsigned() || (value->is_number_integer() && value->get<int64_t>() >= 0);
  if (nonNegative && value->get<uint64_t>() > 9) {
    char hex[24];
    std::snprintf(hex, sizeof hex, " (0x%" PRIX64 ")", value->get<uint64_t>());
    text += hex;
  }
  return text;
}

const Json* Field(const Json& event, const std::string& key) {
  if (!event.is_object()) return nullptr;
  auto it = event.find(key);
  return it == event.end() ? nullptr : &*it;
}

// The differing fields of two events: A's fields in order, then those only B has.
std::vector<std::string> DifferingFields(const Json& a, const Json& b) {
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  for (auto it = b.begin(); it != b.end(); ++it)
    if (!Field(a, it.key())) keys.push_back(it.key());
  std::vector<std::string> differing;
  for (const std::string& key : keys) {
    const Json* va = Field(a, key);
    const Json* vb = Field(b, key);
    if (!va || !vb || *va != *vb) differing.push_back(key);
  }
  return differing;
}

std::string EventLabel(const Json& a, const Json& b, size_t index) {
  const Json* seq = Field(a, "seq");
  std::string label = seq ? "seq " + Show(seq) : "event " + std::to_string(index + 1);
  const Json* kindA = Field(a, "kind");
  const Json* kindB = Field(b, "kind");
  if (kindA && kindB && *kindA == *kindB && kindA->is_string())
    label += " (" + kindA->get<std::string>() + ")";
  return label;
}

}  // namespace

TraceDiff DiffTraces(const std::vector<Json>& a, const std::vector<Json>& b) {
  constexpr size_t kMaxLines = 5;
  TraceDiff diff;
  const size_t common = std::min(a.size(), b.size());
  size_t differingEvents = 0;
  bool truncated = false;
  for (size_t i = 0; i < common; ++i) {
    std::vector<std::string> fields = DifferingFields(a[i], b[i]);
    if (fields.empty()) continue;
    ++differingEvents;
    const std::string label = EventLabel(a[i], b[i], i);
    for (const std::string& key : fields) {
      if (diff.lines.size() == kMaxLines) {
        truncated = true;
        break;
      }
      diff.lines.push_back(label + ": " + key + ": A " + Show(Field(a[i], key)) + ", B " +
                           Show(Field(b[i], key)));
    }
  }
  if (truncated)
    diff.lines.push_back("... more differences: " + std::to_string(differingEvents) + " of " +
                         std::to_string(common) + " compared events differ");
  if (a.size() > b.size())
    diff.lines.push_back("B ends after " + std::to_string(b.size()) + " events (A has " +
                         std::to_string(a.size()) + ")");
  else if (b.size() > a.size())
    diff.lines.push_back("A ends after " + std::to_string(a.size()) + " events (B has " +
                         std::to_string(b.size()) + ")");
  diff.identical = differingEvents == 0 && a.size() == b.size();
  return diff;
}

Result<std::vector<Json>> ReadTraceFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("trace '" + path + "': cannot be read: " + std::strerror(errno));
  std::vector<Json> events;
  std::string line;
  size_t lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Json event = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (event.is_discarded())
      return Fail("trace '" + path + "': line " + std::to_string(lineNo) + " is not JSON");
    if (!event.is_object())
      return Fail("trace '" + path + "': line " + std::to_string(lineNo) + " is not a JSON object");
    events.push_back(std::move(event));
  }
  if (in.bad()) return Fail("trace '" + path + "': cannot be read: " + std::strerror(errno));
  return events;
}

Result<TraceDiff> DiffTraceFiles(const std::string& pathA, const std::string& pathB) {
  auto a = ReadTraceFile(pathA);
  if (!a) return Fail(a.error());
  auto b = ReadTraceFile(pathB);
  if (!b) return Fail(b.error());
  return DiffTraces(*a, *b);
}

}  // namespace corvanix
