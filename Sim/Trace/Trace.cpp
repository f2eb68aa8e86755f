#include "Trace/Trace.h"

#include "Core/Json.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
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

// ---- reading an event ----

std::string_view TraceEventView::Kind() const { return trace_.KindName(trace_.Shape(event_.shape).kind); }
std::string_view TraceEventView::Module() const { return trace_.String(event_.module); }
std::string_view TraceEventView::Caller() const { return trace_.String(event_.caller); }

int TraceEventView::Index(std::string_view key) const {
  const TraceShape& shape = trace_.Shape(event_.shape);
  for (unsigned i = 0; i < event_.count && i < shape.keys.size(); ++i) {
    if (trace_.String(shape.keys[i]) == key) return static_cast<int>(i);
  }
  return -1;
}

uint64_t TraceEventView::Uint(std::string_view key, uint64_t otherwise) const {
  int i = Index(key);
  if (i < 0) return otherwise;
  TraceType t = event_.TypeOf(static_cast<unsigned>(i));
  return t == TraceType::Uint || t == TraceType::Int || t == TraceType::Bool ? event_.values[i] : otherwise;
}

std::string_view TraceEventView::Str(std::string_view key) const {
  int i = Index(key);
  if (i < 0 || event_.TypeOf(static_cast<unsigned>(i)) != TraceType::String) return {};
  return trace_.String(static_cast<uint32_t>(event_.values[i]));
}

// ---- Trace ----

namespace {

// The kinds of the trace format, in the order of Trace::KnownKind.
constexpr const char* kKnownKinds[] = {"io",       "mmio",  "pci",   "ec",     "token", "ppi",
                                       "protocol", "event", "stall", "module", "power", "smi"};

// A field key after this many fields: the remaining fields, already written as `"k":v,...`.
constexpr std::string_view kRestKey = "";

uint64_t Fnv(uint64_t h, std::string_view s) {
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return (h ^ 0xFF) * 1099511628211ull;  // a separator no string holds at this place
}

void AppendNumber(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendSigned(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::string JsonString(std::string_view text) {
  return nlohmann::ordered_json(std::string(text))
      .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

Trace::Trace() {
  Intern("");  // id 0: no caller
  for (const char* k : kKnownKinds) KindOf(k);
  Intern("core");
}

Trace::~Trace() { (void)Close(); }

Result<void> Trace::Open(const std::string& path, bool append) {
  (void)Close();
  std::FILE* f = nullptr;
  if (append) {
    f = std::fopen(path.c_str(), "a");
    if (!f) return Fail("trace '" + path + "': cannot be written: " + std::strerror(errno));
  } else {
    // A new trace replaces the old one only when it is complete. It is not synced to the disk:
    // that wait made a traced boot take twice as long as an untraced one.
    pending_ = std::make_unique<OutputFile>(false);
    auto opened = pending_->Open(path, "trace '" + path + "'");
    if (!opened.ok()) {
      pending_.reset();
      return Fail(opened.error());
    }
    f = *opened;
  }
  // Lines go out in large blocks: a trace of a hang has millions of them.
  std::setvbuf(f, nullptr, _IOFBF, 1 << 20);
  file_ = f;
  path_ = path;
  fileBytes_ = 0;
  cutAtSeq_.reset();
  if (append) {
    struct stat st;
    if (::fstat(::fileno(f), &st) == 0) fileBytes_ = static_cast<uint64_t>(st.st_size);
  }
  writeError_.clear();
  UpdateWanted();
  return Ok{};
}

Result<void> Trace::Flush() {
  if (file_ && std::fflush(file_) != 0 && writeError_.empty())
    writeError_ = "trace '" + path_ + "': write failed: " + std::strerror(errno);
  if (!writeError_.empty()) return Fail(writeError_);
  return Ok{};
}

void Trace::Abandon() {
  if (!file_) return;
  if (pending_) {
    pending_->Abandon();
    pending_.reset();
  } else {
    std::fclose(file_);
  }
  file_ = nullptr;
  writeError_.clear();
  UpdateWanted();
}

Result<void> Trace::Close() {
  if (!file_) return Ok{};
  auto flushed = Flush();
  if (pending_) {
    auto committed = pending_->Commit();
    if (!committed.ok() && writeError_.empty()) writeError_ = committed.error();
    pending_.reset();
  } else if (std::fclose(file_) != 0 && writeError_.empty()) {
    writeError_ = "trace '" + path_ + "': close failed: " + std::strerror(errno);
  }
  file_ = nullptr;
  UpdateWanted();
  if (!writeError_.empty()) return Fail(writeError_);
  return flushed;
}

void Trace::KeepEvents(bool keep) {
  keepEvents_ = keep;
  UpdateWanted();
}

void Trace::AddSink(TraceSink* sink) {
  sinks_.push_back(sink);
  UpdateWanted();
}

void Trace::RemoveSink(TraceSink* sink) {
  sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
  UpdateWanted();
}

void Trace::UpdateWanted(Kind& kind, uint32_t id) {
  kind.sinkMask = 0;
  for (size_t i = 0; i < sinks_.size() && i < 32; ++i)
    if (sinks_[i]->Wants(kind.name)) kind.sinkMask |= 1u << i;
  kind.wanted = file_ != nullptr || keepEvents_ || kind.sinkMask != 0;
  if (id < 64) wanted_ = kind.wanted ? wanted_ | (1ull << id) : wanted_ & ~(1ull << id);
}

void Trace::UpdateWanted() {
  for (uint32_t i = 0; i < kinds_.size(); ++i) UpdateWanted(kinds_[i], i);
}

std::optional<uint64_t> Trace::FileRoom() const {
  if (!file_ || maxFileBytes_ == 0 || keepEvents_) return std::nullopt;
  if (cutAtSeq_ || fileBytes_ + kEndRoom >= maxFileBytes_) return 0;
  return maxFileBytes_ - kEndRoom - fileBytes_;
}

std::vector<std::string> Trace::SinkKinds() const {
  std::vector<std::string> names;
  for (const Kind& k : kinds_)
    if (k.sinkMask != 0) names.push_back(k.name);
  return names;
}

std::vector<std::string> Trace::WantedKinds() const {
  std::vector<std::string> names;
  for (const Kind& k : kinds_)
    if (k.wanted) names.push_back(k.name);
  return names;
}

uint32_t Trace::Intern(std::string_view text) {
  auto it = stringIds_.find(text);
  if (it != stringIds_.end()) return it->second;
  const uint32_t id = static_cast<uint32_t>(strings_.size());
  strings_.emplace_back(text);
  stringJson_.push_back(JsonString(text));
  stringAscii_.push_back(std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  stringIds_.emplace(std::string_view(strings_.back()), id);
  return id;
}

uint32_t Trace::KindOf(std::string_view kind) {
  for (uint32_t i = 0; i < kinds_.size(); ++i)
    if (kinds_[i].name == kind) return i;
  kinds_.push_back(Kind{std::string(kind), Intern(kind)});
  const uint32_t id = static_cast<uint32_t>(kinds_.size() - 1);
  UpdateWanted(kinds_.back(), id);
  return id;
}

uint16_t Trace::ShapeOf(std::string_view kind, const std::string_view* keys, size_t count) {
  uint64_t h = Fnv(1469598103934665603ull, kind);
  for (size_t i = 0; i < count; ++i) h = Fnv(h, keys[i]);
  auto range = shapeIds_.equal_range(h);
  for (auto it = range.first; it != range.second; ++it) {
    const TraceShape& s = shapes_[it->second];
    if (s.keys.size() != count || kinds_[s.kind].name != kind) continue;
    bool same = true;
    for (size_t i = 0; i < count && same; ++i) same = strings_[s.keys[i]] == keys[i];
    if (same) return it->second;
  }
  if (shapes_.size() > 0xFFFF) throw std::length_error("trace: more than 65536 event shapes");
  TraceShape shape;
  shape.kind = KindOf(kind);
  for (size_t i = 0; i < count; ++i) shape.keys.push_back(Intern(keys[i]));
  shapes_.push_back(std::move(shape));
  const uint16_t id = static_cast<uint16_t>(shapes_.size() - 1);
  shapeIds_.emplace(h, id);
  return id;
}

uint32_t Trace::ModuleId(std::string_view module) {
  if (module.empty()) module = "core";
  if (module != lastModule_) {
    lastModule_.assign(module);
    lastModuleId_ = Intern(module);
  }
  return lastModuleId_;
}

uint32_t Trace::CallerId(const std::string& caller, uint32_t module) {
  if (caller.empty()) return 0;
  if (caller != lastCaller_ || lastCallerId_ == 0) {
    lastCaller_ = caller;
    lastCallerId_ = Intern(caller);
  }
  return lastCallerId_ == module ? 0 : lastCallerId_;
}

void Trace::NotePhase(TracePhase phase) {
  if (hasPhase_ && phase == lastPhase_) return;
  hasPhase_ = true;
  lastPhase_ = phase;
  for (TraceSink* s : sinks_) s->OnPhase(*this, phase);
}

void Trace::Continue(uint64_t nextSeq, uint64_t lastTNs) {
  nextSeq_ = nextSeq;
  lastTNs_ = lastTNs;
}

void Trace::Fill(TraceEvent& e, std::string_view kind, const TraceField* fields, size_t n) {
  std::string_view keys[TraceEvent::kMaxFields];
  const size_t direct = n <= TraceEvent::kMaxFields ? n : TraceEvent::kMaxFields - 1;
  for (size_t i = 0; i < direct; ++i) {
    keys[i] = fields[i].key;
    const TraceValue& v = fields[i].value;
    uint64_t value = v.number();
    if (v.type() == TraceType::String || v.type() == TraceType::Json) value = Intern(v.text());
    e.values[i] = value;
    e.types |= static_cast<uint32_t>(v.type()) << (4 * i);
  }
  size_t count = direct;
  if (direct < n) {
    // More fields than a record holds: the rest travel as one piece of JSON text.
    std::string rest;
    for (size_t i = direct; i < n; ++i) {
      if (i != direct) rest += ',';
      rest += JsonString(fields[i].key);
      rest += ':';
      AppendValue(rest, fields[i].value);
    }
    keys[count] = kRestKey;
    e.values[count] = Intern(rest);
    e.types |= static_cast<uint32_t>(TraceType::Rest) << (4 * count);
    ++count;
  }
  e.count = static_cast<uint8_t>(count);
  e.shape = ShapeOf(kind, keys, count);
}

void Trace::AppendValue(std::string& out, const TraceValue& v) {
  switch (v.type()) {
    case TraceType::Null:
      out += "null";
      break;
    case TraceType::Uint:
      AppendNumber(out, v.number());
      break;
    case TraceType::Int:
      AppendSigned(out, static_cast<int64_t>(v.number()));
      break;
    case TraceType::Bool:
      out += v.number() ? "true" : "false";
      break;
    case TraceType::String:
      out += JsonString(v.text());
      break;
    case TraceType::Json:
    case TraceType::Rest:
      out += v.text();
      break;
  }
}

void Trace::Record(TracePhase phase, std::string_view module, uint64_t tNs, std::string_view kind,
                   std::initializer_list<TraceField> fields) {
  Record(phase, module, tNs, KindOf(kind), kind, fields.begin(), fields.size());
}

void Trace::Record(TracePhase phase, std::string_view module, uint64_t tNs, KnownKind kind,
                   std::initializer_list<TraceField> fields) {
  Record(phase, module, tNs, kind, kinds_[kind].name, fields.begin(), fields.size());
}

void Trace::Record(TracePhase phase, std::string_view module, uint64_t tNs, uint32_t kindId,
                   std::string_view kind, const TraceField* fields, size_t n, const std::string* caller) {
  NotePhase(phase);
  const uint64_t seq = nextSeq_++;
  lastTNs_ = tNs;
  if (!kinds_[kindId].wanted) return;
  TraceEvent e;
  e.seq = seq;
  e.tNs = tNs;
  e.phase = phase;
  e.module = ModuleId(module);
  if (caller != nullptr) {
    e.caller = CallerId(*caller, e.module);
  } else if (callerSource_) {
    e.caller = CallerId(callerSource_(), e.module);
  }
  Fill(e, kind, fields, n);
  Dispatch(e);
}

void Trace::End(std::string_view result, std::string_view reason, int exitStatus) {
  static const std::string kNoCaller;
  const TraceField fields[] = {{"result", result}, {"reason", reason}, {"exit", exitStatus}};
  Record(hasPhase_ ? lastPhase_ : phase_, "core", lastTNs_, KindOf("end"), "end", fields, std::size(fields),
         &kNoCaller);
}

void Trace::Emit(std::string_view kind, std::initializer_list<TraceField> fields) {
  std::string module = moduleProvider_ ? moduleProvider_() : module_;
  Record(phase_, module, clock_ ? clock_() : 0, kind, fields);
}

namespace {
// A JSON value as a field value; `storage` keeps the text of values that are not plain strings.
TraceValue FromJson(const nlohmann::ordered_json& v, std::string& storage) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::null:
      return nullptr;
    case nlohmann::ordered_json::value_t::boolean:
      return v.get<bool>();
    case nlohmann::ordered_json::value_t::number_unsigned:
      return v.get<uint64_t>();
    case nlohmann::ordered_json::value_t::number_integer:
      return v.get<int64_t>();
    case nlohmann::ordered_json::value_t::string:
      return TraceValue(v.get_ref<const std::string&>());
    default:
      storage = v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      return TraceValue::JsonText(storage);
  }
}
}  // namespace

nlohmann::ordered_json TraceFieldsJson(std::initializer_list<TraceField> fields) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const TraceField& f : fields) {
    const TraceValue& v = f.value;
    nlohmann::ordered_json& slot = out[std::string(f.key)];
    switch (v.type()) {
      case TraceType::Null:
        slot = nullptr;
        break;
      case TraceType::Uint:
        slot = v.number();
        break;
      case TraceType::Int:
        slot = static_cast<int64_t>(v.number());
        break;
      case TraceType::Bool:
        slot = v.number() != 0;
        break;
      case TraceType::String:
        slot = std::string(v.text());
        break;
      case TraceType::Json:
      case TraceType::Rest:
        slot = nlohmann::ordered_json::parse(v.text());
        break;
    }
  }
  return out;
}

void Trace::Record(TracePhase phase, std::string_view module, uint64_t tNs, std::string_view kind,
                   const Fields& fields) {
  std::vector<TraceField> list;
  std::deque<std::string> storage;
  if (fields.is_object()) {
    for (auto it = fields.begin(); it != fields.end(); ++it) {
      storage.emplace_back();
      list.push_back(TraceField{it.key(), FromJson(it.value(), storage.back())});
    }
  }
  Record(phase, module, tNs, KindOf(kind), kind, list.data(), list.size());
}

void Trace::Append(const Fields& event) {
  static const char* const kCommon[] = {"seq", "t_ns", "phase", "module", "caller", "kind"};
  std::vector<TraceField> list;
  std::deque<std::string> storage;
  for (auto it = event.begin(); it != event.end(); ++it) {
    if (std::find_if(std::begin(kCommon), std::end(kCommon), [&](const char* c) { return it.key() == c; }) !=
        std::end(kCommon))
      continue;
    storage.emplace_back();
    list.push_back(TraceField{it.key(), FromJson(it.value(), storage.back())});
  }
  const std::string phaseName = event.value("phase", "pei");
  const TracePhase phase = phaseName == "dxe"   ? TracePhase::Dxe
                           : phaseName == "smm" ? TracePhase::Smm
                                                : TracePhase::Pei;
  if (event.contains("seq") && event["seq"].is_number_unsigned()) nextSeq_ = event["seq"].get<uint64_t>();
  const std::string kind = event.value("kind", "");
  const std::string caller = event.value("caller", "");
  Record(phase, event.value("module", "core"), event.value("t_ns", uint64_t{0}), KindOf(kind), kind,
         list.data(), list.size(), &caller);
}

void Trace::Inject(const TraceEvent& event) {
  NotePhase(event.phase);
  nextSeq_ = event.seq + 1;
  lastTNs_ = event.tNs;
  if (kinds_[shapes_[event.shape].kind].wanted) Dispatch(event);
}

void Trace::Dispatch(const TraceEvent& e) {
  // Past the bound only the end record is written (it has the room kept for it).
  if (file_ && (!cutAtSeq_ || kinds_[shapes_[e.shape].kind].name == "end")) {
    line_.clear();
    AppendLine(line_, e);
    line_ += '\n';
    if (!cutAtSeq_ && maxFileBytes_ != 0 && fileBytes_ + line_.size() + kEndRoom > maxFileBytes_) {
      WriteCut(e);
    } else {
      if (std::fwrite(line_.data(), 1, line_.size(), file_) != line_.size() && writeError_.empty())
        writeError_ = "trace '" + path_ + "': write failed: " + std::strerror(errno);
      fileBytes_ += line_.size();
    }
  }
  if (keepEvents_) kept_.push_back(e);
  const uint32_t mask = kinds_[shapes_[e.shape].kind].sinkMask;
  for (size_t i = 0; i < sinks_.size() && i < 32; ++i)
    if (mask & (1u << i)) sinks_[i]->OnEvent(*this, e);
}

void Trace::AppendHead(std::string& out, const TraceEvent& e) const {
  out += "{\"seq\":";
  AppendNumber(out, e.seq);
  out += ",\"t_ns\":";
  AppendNumber(out, e.tNs);
  out += ",\"phase\":\"";
  out += TracePhaseName(e.phase);
  out += "\",\"module\":";
  out += stringJson_[e.module];
}

void Trace::WriteCut(const TraceEvent& e) {
  cutAtSeq_ = e.seq;
  std::string cut;
  AppendHead(cut, e);
  cut += ",\"kind\":\"trace_cut\",\"max_bytes\":";
  AppendNumber(cut, maxFileBytes_);
  cut += "}\n";
  if (std::fwrite(cut.data(), 1, cut.size(), file_) != cut.size() && writeError_.empty())
    writeError_ = "trace '" + path_ + "': write failed: " + std::strerror(errno);
  fileBytes_ += cut.size();
}

// Module names and other strings that are not UTF-8 are written with replacement characters rather
// than losing the event.
void Trace::AppendLine(std::string& out, const TraceEvent& e) const {
  const TraceShape& shape = shapes_[e.shape];
  AppendHead(out, e);
  if (e.caller != 0) {
    out += ",\"caller\":";
    out += stringJson_[e.caller];
  }
  out += ",\"kind\":";
  out += stringJson_[kinds_[shape.kind].nameId];
  for (unsigned i = 0; i < e.count; ++i) {
    const TraceType t = e.TypeOf(i);
    out += ',';
    if (t == TraceType::Rest) {
      out += strings_[e.values[i]];
      continue;
    }
    out += stringJson_[shape.keys[i]];
    out += ':';
    switch (t) {
      case TraceType::Null:
        out += "null";
        break;
      case TraceType::Uint:
        AppendNumber(out, e.values[i]);
        break;
      case TraceType::Int:
        AppendSigned(out, static_cast<int64_t>(e.values[i]));
        break;
      case TraceType::Bool:
        out += e.values[i] ? "true" : "false";
        break;
      case TraceType::String:
        out += stringJson_[e.values[i]];
        break;
      case TraceType::Json:
      case TraceType::Rest:
        out += strings_[e.values[i]];
        break;
    }
  }
  out += '}';
}

std::string Trace::Line(const TraceEvent& event) const {
  std::string out;
  AppendLine(out, event);
  return out;
}

// A string as its JSON line gives it back: the text itself, unless the line's writer replaced what
// is not UTF-8 in it.
Trace::Fields Trace::StringJson(uint32_t id) const {
  return stringAscii_[id] ? Fields(strings_[id]) : Fields::parse(stringJson_[id]);
}

Trace::Fields Trace::ToJson(const TraceEvent& e) const {
  const TraceShape& shape = shapes_[e.shape];
  for (unsigned i = 0; i < e.count; ++i)
    if (e.TypeOf(i) == TraceType::Rest) return Fields::parse(Line(e));
  // Member by member as AppendLine writes them; a key written twice keeps its first place and
  // takes the later value, as the parser does.
  Fields j = Fields::object();
  // Room for every member at once: one allocation, not one for each doubling.
  j.get_ref<Fields::object_t&>().reserve(6 + e.count);
  j["seq"] = e.seq;
  j["t_ns"] = e.tNs;
  j["phase"] = TracePhaseName(e.phase);
  j["module"] = StringJson(e.module);
  if (e.caller != 0) j["caller"] = StringJson(e.caller);
  j["kind"] = StringJson(kinds_[shape.kind].nameId);
  for (unsigned i = 0; i < e.count; ++i) {
    const uint32_t key = shape.keys[i];
    Fields& v = j[stringAscii_[key] ? strings_[key] : Fields::parse(stringJson_[key]).get<std::string>()];
    switch (e.TypeOf(i)) {
      case TraceType::Null:
        v = nullptr;
        break;
      case TraceType::Uint:
        v = e.values[i];
        break;
      case TraceType::Int: {
        // Written as a number: a value that is not negative reads back unsigned.
        const int64_t n = static_cast<int64_t>(e.values[i]);
        if (n < 0) {
          v = n;
        } else {
          v = static_cast<uint64_t>(n);
        }
        break;
      }
      case TraceType::Bool:
        v = e.values[i] != 0;
        break;
      case TraceType::String:
        v = StringJson(static_cast<uint32_t>(e.values[i]));
        break;
      case TraceType::Json:
      case TraceType::Rest:
        v = Fields::parse(strings_[e.values[i]]);
        break;
    }
  }
  return j;
}

std::vector<Trace::Fields> Trace::Events() const {
  std::vector<Fields> out;
  out.reserve(kept_.size());
  for (size_t i = 0; i < kept_.size(); ++i) out.push_back(ToJson(kept_[i]));
  return out;
}

void Trace::ForEachEvent(const std::function<void(const TraceEvent&)>& visit) const {
  for (size_t i = 0; i < kept_.size(); ++i) visit(kept_[i]);
}

void Trace::Kept::push_back(const TraceEvent& e) {
  if (size_ % kChunk == 0 && size_ / kChunk == chunks_.size())
    chunks_.push_back(std::make_unique<TraceEvent[]>(kChunk));
  chunks_[size_ / kChunk][size_ % kChunk] = e;
  ++size_;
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
  // The events are held in memory to be compared: a bound on the file keeps a wrong argument (a
  // device, a runaway trace) from taking the machine's memory. Traces of whole boots are a few MB.
  constexpr uint64_t kMaxTraceFile = 256u << 20;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return Fail("trace '" + path + "': cannot be read: " + std::strerror(errno));
  if (!S_ISREG(st.st_mode))
    return Fail("trace '" + path + "': " + (S_ISDIR(st.st_mode) ? "is a folder" : "is not a regular file"));
  if (static_cast<uint64_t>(st.st_size) > kMaxTraceFile)
    return Fail("trace '" + path + "': is " + std::to_string(st.st_size) + " bytes, more than the " +
                std::to_string(kMaxTraceFile) + " that trace diff compares");
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("trace '" + path + "': cannot be read: " + std::strerror(errno));
  std::vector<Json> events;
  std::string line;
  size_t lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    // Comparing and showing a value recurse once per level: nesting is bounded first.
    if (FindJsonTooDeep(line) != std::string::npos)
      return Fail("trace '" + path + "': line " + std::to_string(lineNo) + " is nested deeper than " +
                  std::to_string(kJsonMaxDepth) + " levels");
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

}  // namespace corvanix
