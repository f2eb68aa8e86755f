#include "Engine/HandOver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace corvanix {

namespace {

constexpr char kMagic[8] = {'C', 'V', 'X', 'P', 'E', 'I', '\r', '\n'};
enum Tag : uint8_t { kString = 1, kShape = 2, kEvent = 3, kPhase = 4, kAnswer = 5, kEnd = 6 };
constexpr uint32_t kMaxPayload = 256u << 20;  // far above any answer; a larger length is damage

template <class T>
void Add(std::string& out, T v) {
  char raw[sizeof(T)];
  std::memcpy(raw, &v, sizeof(T));
  out.append(raw, sizeof(T));
}

// Reads integers from a payload, remembering whether it ran short.
class Cursor {
 public:
  Cursor(const std::string& data) : data_(data) {}
  template <class T>
  T Take() {
    T v{};
    if (at_ + sizeof(T) > data_.size()) {
      short_ = true;
      return v;
    }
    std::memcpy(&v, data_.data() + at_, sizeof(T));
    at_ += sizeof(T);
    return v;
  }
  std::string Rest() {
    std::string r = data_.substr(std::min(at_, data_.size()));
    at_ = data_.size();
    return r;
  }
  size_t Left() const { return data_.size() - std::min(at_, data_.size()); }
  bool ok() const { return !short_; }

 private:
  const std::string& data_;
  size_t at_ = 0;
  bool short_ = false;
};

bool IsKnownKind(std::string_view kind) {
  for (const char* k :
       {"io", "mmio", "pci", "ec", "token", "ppi", "protocol", "event", "stall", "module", "power", "smi"})
    if (kind == k) return true;
  return false;
}

}  // namespace

HandOverWriter::HandOverWriter(std::FILE* out, std::optional<std::vector<std::string>> kinds)
    : out_(out), kinds_(std::move(kinds)) {
  std::string header(kMagic, sizeof kMagic);
  Add<uint32_t>(header, kHandOverVersion);
  Add<uint32_t>(header, 0);
  if (std::fwrite(header.data(), 1, header.size(), out_) != header.size()) failed_ = true;
}

bool HandOverWriter::Wants(std::string_view kind) const {
  if (!kinds_ || !IsKnownKind(kind)) return true;
  return std::find(kinds_->begin(), kinds_->end(), kind) != kinds_->end();
}

void HandOverWriter::Put(uint8_t tag, const std::string& payload) {
  char head[5];
  head[0] = static_cast<char>(tag);
  const uint32_t n = static_cast<uint32_t>(payload.size());
  std::memcpy(head + 1, &n, 4);
  if (std::fwrite(head, 1, 5, out_) != 5 ||
      std::fwrite(payload.data(), 1, payload.size(), out_) != payload.size())
    failed_ = true;
}

void HandOverWriter::Catch(const Trace& trace) {
  for (; sentStrings_ < trace.StringCount(); ++sentStrings_) {
    payload_.clear();
    Add<uint32_t>(payload_, static_cast<uint32_t>(sentStrings_));
    payload_ += trace.String(static_cast<uint32_t>(sentStrings_));
    Put(kString, payload_);
  }
  for (; sentShapes_ < trace.ShapeCount(); ++sentShapes_) {
    const TraceShape& s = trace.Shape(static_cast<uint16_t>(sentShapes_));
    payload_.clear();
    Add<uint16_t>(payload_, static_cast<uint16_t>(sentShapes_));
    Add<uint32_t>(payload_, trace.KindNameId(s.kind));
    for (uint32_t k : s.keys) Add<uint32_t>(payload_, k);
    Put(kShape, payload_);
  }
}

void HandOverWriter::LimitTo(uint64_t bytes, std::vector<std::string> kinds) {
  room_ = bytes;
  afterKinds_ = std::move(kinds);
}

void HandOverWriter::OnEvent(const Trace& trace, const TraceEvent& e) {
  if (cut_) {
    const std::string& kind = trace.KindName(trace.Shape(e.shape).kind);
    if (IsKnownKind(kind) && std::find(afterKinds_.begin(), afterKinds_.end(), kind) == afterKinds_.end())
      return;
  } else if (room_) {
    const uint64_t line = trace.Line(e).size() + 1;
    if (line > *room_) {
      cut_ = true;
    } else {
      *room_ -= line;
    }
  }
  Catch(trace);
  payload_.clear();
  Add<uint64_t>(payload_, e.seq);
  Add<uint64_t>(payload_, e.tNs);
  Add<uint32_t>(payload_, e.module);
  Add<uint32_t>(payload_, e.caller);
  Add<uint16_t>(payload_, e.shape);
  Add<uint8_t>(payload_, static_cast<uint8_t>(e.phase));
  Add<uint8_t>(payload_, e.count);
  Add<uint32_t>(payload_, e.types);
  for (unsigned i = 0; i < e.count; ++i) Add<uint64_t>(payload_, e.values[i]);
  Put(kEvent, payload_);
}

void HandOverWriter::OnPhase(const Trace&, TracePhase phase) {
  payload_.assign(1, static_cast<char>(phase));
  Put(kPhase, payload_);
}

Result<void> HandOverWriter::Finish(const Trace& trace, const nlohmann::ordered_json& answer) {
  Catch(trace);
  nlohmann::ordered_json full = answer;
  full["next_seq"] = trace.NextSeq();
  full["last_t_ns"] = trace.LastTimeNs();
  std::vector<uint8_t> cbor = nlohmann::ordered_json::to_cbor(full);
  Put(kAnswer, std::string(cbor.begin(), cbor.end()));
  Put(kEnd, std::string());
  if (std::fflush(out_) != 0) failed_ = true;
  if (failed_) return Fail(std::string("cannot write the answer: ") + std::strerror(errno));
  return Ok{};
}

namespace {
Result<nlohmann::ordered_json> ReadHandOverFrom(std::unique_ptr<std::FILE, int (*)(std::FILE*)> in,
                                                Trace& trace);
}  // namespace

Result<nlohmann::ordered_json> ReadHandOver(const std::string& path, Trace& trace) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!in)
    return Fail("the 32-bit PEI helper's answer '" + path + "' cannot be read: " + std::strerror(errno));
  return ReadHandOverFrom(std::move(in), trace);
}

Result<nlohmann::ordered_json> ReadHandOver(int fd, Trace& trace) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(own < 0 ? nullptr : ::fdopen(own, "rb"), &std::fclose);
  if (!in) {
    if (own >= 0) ::close(own);
    return Fail(std::string("the 32-bit PEI helper's answer cannot be read: ") + std::strerror(errno));
  }
  // The helper's writes moved the offset the two processes share.
  if (std::fseek(in.get(), 0, SEEK_SET) != 0)
    return Fail(std::string("the 32-bit PEI helper's answer cannot be read: ") + std::strerror(errno));
  return ReadHandOverFrom(std::move(in), trace);
}

namespace {
Result<nlohmann::ordered_json> ReadHandOverFrom(std::unique_ptr<std::FILE, int (*)(std::FILE*)> in,
                                                Trace& trace) {
  struct stat st {};
  if (fstat(fileno(in.get()), &st) != 0) return Fail("the 32-bit PEI helper's answer cannot be read");
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  std::setvbuf(in.get(), nullptr, _IOFBF, 1 << 20);

  uint64_t at = 0;
  auto damaged = [&](const std::string& what) {
    return Fail("the 32-bit PEI helper's answer is damaged: " + what + " at byte " + std::to_string(at));
  };
  char header[16];
  if (size < sizeof header || std::fread(header, 1, sizeof header, in.get()) != sizeof header)
    return damaged("no header");
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0) return damaged("not an answer (wrong magic)");
  uint32_t version = 0;
  std::memcpy(&version, header + 8, 4);
  if (version != kHandOverVersion)
    return Fail("the 32-bit PEI helper's answer has version " + std::to_string(version) +
                ", this program reads " + std::to_string(kHandOverVersion) + " (rebuild the project)");
  at = sizeof header;

  std::vector<uint32_t> strings;   // the helper's string ids -> ours
  std::vector<uint16_t> shapes;    // the helper's shape ids -> ours
  std::vector<uint8_t> shapeKeys;  // keys per shape, to check events against
  uint64_t lastSeq = 0;
  std::optional<nlohmann::ordered_json> answer;
  std::string payload;
  for (;;) {
    char head[5];
    if (at + 5 > size || std::fread(head, 1, 5, in.get()) != 5)
      return damaged("it ends before its last record");
    const uint8_t tag = static_cast<uint8_t>(head[0]);
    uint32_t length = 0;
    std::memcpy(&length, head + 1, 4);
    if (length > kMaxPayload || at + 5 + length > size) return damaged("a record longer than the file");
    payload.resize(length);
    if (length != 0 && std::fread(payload.data(), 1, length, in.get()) != length)
      return damaged("a short record");
    Cursor c(payload);
    switch (tag) {
      case kString: {
        const uint32_t id = c.Take<uint32_t>();
        if (!c.ok() || id != strings.size()) return damaged("a string out of order");
        strings.push_back(trace.Intern(c.Rest()));
        break;
      }
      case kShape: {
        const uint16_t id = c.Take<uint16_t>();
        const uint32_t kind = c.Take<uint32_t>();
        if (!c.ok() || id != shapes.size() || kind >= strings.size() || c.Left() % 4 != 0 ||
            c.Left() / 4 > TraceEvent::kMaxFields)
          return damaged("a bad event shape");
        std::vector<std::string> keys;
        while (c.Left() != 0) {
          const uint32_t k = c.Take<uint32_t>();
          if (k >= strings.size()) return damaged("a bad event shape");
          keys.push_back(trace.String(strings[k]));
        }
        std::vector<std::string_view> views(keys.begin(), keys.end());
        const std::string kindName = trace.String(strings[kind]);
        shapes.push_back(trace.ShapeOf(kindName, views.data(), views.size()));
        shapeKeys.push_back(static_cast<uint8_t>(keys.size()));
        break;
      }
      case kEvent: {
        TraceEvent e;
        e.seq = c.Take<uint64_t>();
        e.tNs = c.Take<uint64_t>();
        const uint32_t module = c.Take<uint32_t>();
        const uint32_t caller = c.Take<uint32_t>();
        const uint16_t shape = c.Take<uint16_t>();
        const uint8_t phase = c.Take<uint8_t>();
        e.count = c.Take<uint8_t>();
        e.types = c.Take<uint32_t>();
        if (!c.ok() || module >= strings.size() || caller >= strings.size() || shape >= shapes.size() ||
            phase > 2 || e.count > TraceEvent::kMaxFields || e.count != shapeKeys[shape] ||
            c.Left() != 8u * e.count || e.seq <= lastSeq)
          return damaged("a bad event");
        e.module = strings[module];
        e.caller = strings[caller];
        e.shape = shapes[shape];
        e.phase = static_cast<TracePhase>(phase);
        for (unsigned i = 0; i < e.count; ++i) {
          uint64_t v = c.Take<uint64_t>();
          const TraceType t = e.TypeOf(i);
          if (t > TraceType::Rest) return damaged("a bad event value");
          if (t == TraceType::String || t == TraceType::Json || t == TraceType::Rest) {
            if (v >= strings.size()) return damaged("a bad event value");
            v = strings[v];
          }
          e.values[i] = v;
        }
        if (e.count < TraceEvent::kMaxFields && (e.types >> (4 * e.count)) != 0)
          return damaged("a bad event");
        lastSeq = e.seq;
        trace.Inject(e);
        break;
      }
      case kPhase: {
        const uint8_t phase = c.Take<uint8_t>();
        if (!c.ok() || phase > 2 || c.Left() != 0) return damaged("a bad phase");
        trace.NotePhase(static_cast<TracePhase>(phase));
        break;
      }
      case kAnswer: {
        auto parsed = nlohmann::ordered_json::from_cbor(payload, /*strict=*/true, /*allow_exceptions=*/false);
        if (parsed.is_discarded() || !parsed.is_object() || answer) return damaged("a bad answer");
        answer = std::move(parsed);
        break;
      }
      case kEnd: {
        if (length != 0 || !answer) return damaged("an early end");
        at += 5;
        if (at != size) return damaged("bytes after the end");
        const uint64_t nextSeq = answer->value("next_seq", uint64_t{0});
        if (nextSeq <= lastSeq) return damaged("a bad sequence number in the answer");
        trace.Continue(nextSeq, answer->value("last_t_ns", uint64_t{0}));
        return *answer;
      }
      default:
        return damaged("an unknown record " + std::to_string(tag));
    }
    at += 5 + length;
  }
}
}  // namespace

}  // namespace corvanix
