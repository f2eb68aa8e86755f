// trace diff: two trace files compared module by module.
//
// Each file is read once into compact records: for every event the group it belongs to (its
// phase and the module whose doing it is: the caller, or else the module), a 64-bit hash of its
// content without seq, t_ns and phase (field order does not matter), its shape (kind, op or dir,
// field names) and where its line starts. The text of an event is read again only to show it.
// Within a group the two lists of hashes are aligned as a text diff aligns lines: events that the
// other side never has are set apart first, the rest by the shortest edit script (the forward and
// backward search meeting in the middle), with a cost bound past which the best split found so far
// is taken, so that two long traces that differ all through still take time in proportion to
// their length. Events of the same shape left over on both sides of one gap are paired as changed.
#include "Trace/Trace.h"

#include "Core/Json.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <unordered_map>

namespace corvanix {

namespace {

using OrderedJson = nlohmann::ordered_json;

// A trace longer than this is refused before its records take the machine's memory (about 24
// bytes an event while it is read, a few more while it is aligned).
constexpr uint64_t kMaxEvents = 32'000'000;
// How far ahead in the other side's gap a changed event's partner is looked for.
constexpr size_t kPairWindow = 64;
// The fields every event has that are not compared, and those that name where it belongs.
constexpr const char* kIgnored[] = {"seq", "t_ns", "phase"};

// The text of a JSON value that should have been a string: the string itself, else its JSON.
std::string TextOf(const nlohmann::json* value) {
  if (!value || value->is_null()) return "";
  if (value->is_string()) return value->get<std::string>();
  return value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const nlohmann::json* Find(const nlohmann::json& event, const char* key) {
  auto it = event.find(key);
  return it == event.end() ? nullptr : &*it;
}

// A value as it is shown: JSON, numbers above 9 also in hex.
std::string ShowValue(const OrderedJson& value) {
  std::string text = value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  const bool nonNegative =
      value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
  if (nonNegative && value.get<uint64_t>() > 9) {
    char hex[24];
    std::snprintf(hex, sizeof hex, " (0x%" PRIX64 ")", value.get<uint64_t>());
    text += hex;
  }
  return text;
}

// Reads a file line by line through one buffer, knowing where each line starts.
class LineReader {
 public:
  explicit LineReader(std::FILE* file) : file_(file), buffer_(256 << 10) {}

  // The next line without its newline; false at the end of the file or on a read error.
  bool Next(std::string_view& line, uint64_t& offset) {
    offset = base_ + pos_;
    bool carried = false;
    long_.clear();
    for (;;) {
      if (pos_ == end_) {
        base_ += end_;
        pos_ = 0;
        end_ = std::fread(buffer_.data(), 1, buffer_.size(), file_);
        if (end_ == 0) {
          if (!carried) return false;
          line = long_;
          return true;
        }
      }
      const char* start = buffer_.data() + pos_;
      const char* newline = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
      if (newline) {
        const size_t length = static_cast<size_t>(newline - start);
        pos_ += length + 1;
        if (carried) {
          long_.append(start, length);
          line = long_;
        } else {
          line = std::string_view(start, length);
        }
        return true;
      }
      long_.append(start, end_ - pos_);
      carried = true;
      pos_ = end_;
      // No event is a line this long: a file of another kind (one without newlines holds the
      // whole file in one line) is refused instead of read into memory.
      if (long_.size() > kMaxLine) {
        tooLong_ = true;
        return false;
      }
    }
  }
  static constexpr size_t kMaxLine = 16u << 20;
  // Whether Next stopped at a line longer than kMaxLine.
  bool tooLong() const { return tooLong_; }

 private:
  std::FILE* file_;
  std::vector<char> buffer_;
  size_t pos_ = 0, end_ = 0;
  uint64_t base_ = 0;  // the file offset of buffer_[0]
  std::string long_;   // a line that runs past the buffer
  bool tooLong_ = false;
};

// One side's events of one group, in order.
struct Column {
  std::vector<uint64_t> hash;
  std::vector<uint64_t> offset;
  std::vector<uint32_t> shape;
};

struct Group {
  std::string phase, owner;
  Column side[2];
};

struct Shape {
  std::string label;  // kind, and op or dir where the event has one ("ec write")
};

// What both files hold, as records.
struct Records {
  std::vector<Group> groups;  // in order of first appearance, in A and then in B
  std::unordered_map<std::string, uint32_t> groupIds;
  std::vector<Shape> shapes;
  std::unordered_map<std::string, uint32_t> shapeIds;
  uint64_t events[2] = {0, 0};
};

class TraceFile {
 public:
  ~TraceFile() {
    if (file_) std::fclose(file_);
  }
  Result<void> Open(const std::string& path) {
    path_ = path;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Fail(Name() + ": cannot be read: " + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
      return Fail(Name() + ": " + (S_ISDIR(st.st_mode) ? "is a folder" : "is not a regular file"));
    file_ = std::fopen(path.c_str(), "rb");
    if (!file_) return Fail(Name() + ": cannot be read: " + std::strerror(errno));
    return {};
  }
  std::string Name() const { return "trace '" + path_ + "'"; }
  std::FILE* file() const { return file_; }

  // The event whose line starts at `offset`, with its fields in the order the file has them.
  Result<OrderedJson> EventAt(uint64_t offset) {
    if (::fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0)
      return Fail(Name() + ": cannot be read again: " + std::strerror(errno));
    line_.clear();
    for (int c; (c = std::getc(file_)) != EOF && c != '\n';) line_.push_back(static_cast<char>(c));
    OrderedJson event = OrderedJson::parse(line_, nullptr, /*allow_exceptions=*/false);
    if (event.is_discarded() || !event.is_object())
      return Fail(Name() + ": changed while it was compared (the event at byte " + std::to_string(offset) +
                  " is no longer one)");
    return event;
  }

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
  std::string line_;
};

uint32_t Intern(std::unordered_map<std::string, uint32_t>& ids, const std::string& key, size_t next) {
  return ids.emplace(key, static_cast<uint32_t>(next)).first->second;
}

// Reads one file's events into `records` as side `side` (0: A, 1: B).
Result<void> ReadRecords(TraceFile& file, int side, Records& records) {
  LineReader reader(file.file());
  std::string_view line;
  uint64_t offset = 0;
  uint64_t lineNo = 0;
  std::string key;
  while (reader.Next(line, offset)) {
    ++lineNo;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    const std::string where = file.Name() + ": line " + std::to_string(lineNo);
    // Parsing and showing a value recurse once per level: nesting is bounded first.
    if (FindJsonTooDeep(line) != std::string::npos)
      return Fail(where + " is nested deeper than " + std::to_string(kJsonMaxDepth) + " levels");
    // Keys sorted: one spelling of an event whatever the order of its fields.
    nlohmann::json event = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (event.is_discarded()) return Fail(where + " is not JSON");
    if (!event.is_object()) return Fail(where + " is not a JSON object");
    if (++records.events[side] > kMaxEvents)
      return Fail(file.Name() + ": has more than the " + std::to_string(kMaxEvents) +
                  " events trace diff compares");

    const std::string phase = TextOf(Find(event, "phase"));
    std::string owner = TextOf(Find(event, "caller"));
    if (owner.empty()) owner = TextOf(Find(event, "module"));
    for (const char* ignored : kIgnored) event.erase(ignored);

    key = phase;
    key += '\0';
    key += owner;
    const uint32_t groupId = Intern(records.groupIds, key, records.groups.size());
    if (groupId == records.groups.size()) records.groups.push_back(Group{phase, owner, {}});

    std::string label = TextOf(Find(event, "kind"));
    for (const char* sub : {"op", "dir"}) {
      if (const auto* v = Find(event, sub)) {
        label += " " + TextOf(v);
        break;
      }
    }
    key = label;
    for (auto it = event.begin(); it != event.end(); ++it) {
      key += '\0';
      key += it.key();
    }
    const uint32_t shapeId = Intern(records.shapeIds, key, records.shapes.size());
    if (shapeId == records.shapes.size()) records.shapes.push_back(Shape{label});

    const std::string text = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const uint64_t hash = std::hash<std::string_view>{}(text) ^ (text.size() * 0x9E3779B97F4A7C15ull);
    Column& column = records.groups[groupId].side[side];
    column.hash.push_back(hash);
    column.offset.push_back(offset);
    column.shape.push_back(shapeId);
  }
  if (reader.tooLong())
    return Fail(file.Name() + ": line " + std::to_string(lineNo + 1) + " is longer than " +
                std::to_string(LineReader::kMaxLine >> 20) + " MiB; not a trace");
  if (std::ferror(file.file())) return Fail(file.Name() + ": cannot be read: " + std::strerror(errno));
  return {};
}

// Aligns two lists of hashes: marks the entries of A that B does not have at their place (gone)
// and those of B that A does not (added); the unmarked ones pair up in order.
class Aligner {
 public:
  void Run(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b, std::vector<uint8_t>& gone,
           std::vector<uint8_t>& added) {
    gone.assign(a.size(), 0);
    added.assign(b.size(), 0);
    // What one side never has cannot be matched: set apart before the search.
    MarkUnmatched(a, b, gone);
    MarkUnmatched(b, a, added);
    keptA_.clear();
    keptB_.clear();
    for (size_t i = 0; i < a.size(); ++i)
      if (!gone[i]) keptA_.push_back(static_cast<uint32_t>(i));
    for (size_t j = 0; j < b.size(); ++j)
      if (!added[j]) keptB_.push_back(static_cast<uint32_t>(j));
    a_ = &a;
    b_ = &b;
    gone_ = &gone;
    added_ = &added;
    const int64_t n = static_cast<int64_t>(keptA_.size()), m = static_cast<int64_t>(keptB_.size());
    // Diagonals k = x - y run from -m to n; one more on each side for the sentinels.
    forward_.assign(static_cast<size_t>(n + m + 3), 0);
    backward_.assign(static_cast<size_t>(n + m + 3), 0);
    diagonal0_ = m + 1;
    maxCost_ = std::max<int64_t>(256, static_cast<int64_t>(std::sqrt(static_cast<double>(n + m + 3))));
    todo_.clear();
    todo_.push_back({0, n, 0, m});
    while (!todo_.empty()) {
      Range r = todo_.back();
      todo_.pop_back();
      Compare(r);
    }
    // The search only needs its arrays while it runs.
    forward_ = {};
    backward_ = {};
  }

 private:
  struct Range {
    int64_t x0, x1, y0, y1;
  };

  static void MarkUnmatched(const std::vector<uint64_t>& of, const std::vector<uint64_t>& in,
                            std::vector<uint8_t>& marks) {
    std::vector<uint64_t> sorted(in);
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < of.size(); ++i)
      if (!std::binary_search(sorted.begin(), sorted.end(), of[i])) marks[i] = 1;
  }

  bool Same(int64_t x, int64_t y) const {
    return (*a_)[keptA_[static_cast<size_t>(x)]] == (*b_)[keptB_[static_cast<size_t>(y)]];
  }
  void Gone(int64_t x0, int64_t x1) {
    for (int64_t x = x0; x < x1; ++x) (*gone_)[keptA_[static_cast<size_t>(x)]] = 1;
  }
  void Added(int64_t y0, int64_t y1) {
    for (int64_t y = y0; y < y1; ++y) (*added_)[keptB_[static_cast<size_t>(y)]] = 1;
  }
  int32_t& F(int64_t k) { return forward_[static_cast<size_t>(k + diagonal0_)]; }
  int32_t& B(int64_t k) { return backward_[static_cast<size_t>(k + diagonal0_)]; }

  void Compare(Range r) {
    while (r.x0 < r.x1 && r.y0 < r.y1 && Same(r.x0, r.y0)) ++r.x0, ++r.y0;
    while (r.x0 < r.x1 && r.y0 < r.y1 && Same(r.x1 - 1, r.y1 - 1)) --r.x1, --r.y1;
    if (r.x0 == r.x1 || r.y0 == r.y1) {
      Gone(r.x0, r.x1);
      Added(r.y0, r.y1);
      return;
    }
    int64_t x = 0, y = 0;
    Split(r, x, y);
    const bool inside = x >= r.x0 && x <= r.x1 && y >= r.y0 && y <= r.y1;
    const bool corner = (x == r.x0 && y == r.y0) || (x == r.x1 && y == r.y1);
    if (!inside || corner) {
      // No split that makes progress: the whole range is replaced.
      Gone(r.x0, r.x1);
      Added(r.y0, r.y1);
      return;
    }
    todo_.push_back({x, r.x1, y, r.y1});
    todo_.push_back({r.x0, x, r.y0, y});
  }

  // A point the shortest edit script of the range passes through (or, past the cost bound, the
  // furthest point either search reached).
  void Split(const Range& r, int64_t& sx, int64_t& sy) {
    const int64_t dmin = r.x0 - r.y1, dmax = r.x1 - r.y0;
    const int64_t fmid = r.x0 - r.y0, bmid = r.x1 - r.y1;
    const bool odd = ((fmid - bmid) & 1) != 0;
    int64_t fmin = fmid, fmax = fmid, bmin = bmid, bmax = bmid;
    F(fmid) = static_cast<int32_t>(r.x0);
    B(bmid) = static_cast<int32_t>(r.x1);
    for (int64_t cost = 1;; ++cost) {
      if (fmin > dmin)
        F(--fmin - 1) = -1;
      else
        ++fmin;
      if (fmax < dmax)
        F(++fmax + 1) = -1;
      else
        --fmax;
      for (int64_t d = fmax; d >= fmin; d -= 2) {
        int64_t x = F(d - 1) >= F(d + 1) ? F(d - 1) + 1 : F(d + 1);
        x = std::min({x, r.x1, r.y1 + d});
        int64_t y = x - d;
        while (x < r.x1 && y < r.y1 && Same(x, y)) ++x, ++y;
        F(d) = static_cast<int32_t>(x);
        if (odd && bmin <= d && d <= bmax && B(d) <= x) {
          sx = x, sy = y;
          return;
        }
      }
      if (bmin > dmin)
        B(--bmin - 1) = INT32_MAX;
      else
        ++bmin;
      if (bmax < dmax)
        B(++bmax + 1) = INT32_MAX;
      else
        --bmax;
      for (int64_t d = bmax; d >= bmin; d -= 2) {
        int64_t x = B(d - 1) < B(d + 1) ? B(d - 1) : B(d + 1) - 1;
        x = std::max({x, r.x0, r.y0 + d});
        int64_t y = x - d;
        while (x > r.x0 && y > r.y0 && Same(x - 1, y - 1)) --x, --y;
        B(d) = static_cast<int32_t>(x);
        if (!odd && fmin <= d && d <= fmax && x <= F(d)) {
          sx = x, sy = y;
          return;
        }
      }
      if (cost < maxCost_) continue;
      // Too costly to finish: the point furthest from either end.
      int64_t fbest = -1, fx = 0;
      for (int64_t d = fmax; d >= fmin; d -= 2) {
        int64_t x = std::min<int64_t>(F(d), r.x1), y = x - d;
        if (y > r.y1) x = r.y1 + d, y = r.y1;
        if (x + y > fbest) fbest = x + y, fx = x;
      }
      int64_t bbest = INT64_MAX, bx = 0;
      for (int64_t d = bmax; d >= bmin; d -= 2) {
        int64_t x = std::max<int64_t>(B(d), r.x0), y = x - d;
        if (y < r.y0) x = r.y0 + d, y = r.y0;
        if (x + y < bbest) bbest = x + y, bx = x;
      }
      if ((r.x1 + r.y1) - bbest < fbest - (r.x0 + r.y0)) {
        sx = fx, sy = fbest - fx;
      } else {
        sx = bx, sy = bbest - bx;
      }
      return;
    }
  }

  const std::vector<uint64_t>* a_ = nullptr;
  const std::vector<uint64_t>* b_ = nullptr;
  std::vector<uint8_t>* gone_ = nullptr;
  std::vector<uint8_t>* added_ = nullptr;
  std::vector<uint32_t> keptA_, keptB_;
  std::vector<int32_t> forward_, backward_;
  int64_t diagonal0_ = 0;
  int64_t maxCost_ = 0;
  std::vector<Range> todo_;
};

enum class Op : uint8_t { Same, Changed, Vanished, Appeared };

// Walks an aligned group in order: every event once, as the same, changed (a pair), vanished (A)
// or appeared (B). Events of one gap with the same shape pair up as changed, in order.
template <class Visit>
void Walk(const Group& g, const std::vector<uint8_t>& gone, const std::vector<uint8_t>& added,
          Visit&& visit) {
  const Column& a = g.side[0];
  const Column& b = g.side[1];
  const size_t n = a.hash.size(), m = b.hash.size();
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && !gone[i] && !added[j]) {
      visit(Op::Same, i++, j++);
      continue;
    }
    const size_t a0 = i, b0 = j;
    while (i < n && gone[i]) ++i;
    while (j < m && added[j]) ++j;
    size_t next = b0;  // the first of B's gap not shown yet
    for (size_t x = a0; x < i; ++x) {
      size_t partner = SIZE_MAX;
      for (size_t y = next; y < j && y < next + kPairWindow; ++y) {
        if (b.shape[y] == a.shape[x]) {
          partner = y;
          break;
        }
      }
      if (partner == SIZE_MAX) {
        visit(Op::Vanished, x, SIZE_MAX);
        continue;
      }
      for (; next < partner; ++next) visit(Op::Appeared, SIZE_MAX, next);
      visit(Op::Changed, x, partner);
      next = partner + 1;
    }
    for (; next < j; ++next) visit(Op::Appeared, SIZE_MAX, next);
  }
}

struct Tally {
  uint64_t same = 0, changed = 0, vanished = 0, appeared = 0;
  // Per label, in order of first appearance.
  std::vector<std::pair<std::string, uint64_t>> changedBy, vanishedBy, appearedBy;
  bool Differs() const { return changed + vanished + appeared != 0; }
};

void Count(std::vector<std::pair<std::string, uint64_t>>& by, const std::string& label) {
  for (auto& [l, n] : by)
    if (l == label) {
      ++n;
      return;
    }
  by.emplace_back(label, 1);
}

std::string Breakdown(uint64_t total, const char* what, std::vector<std::pair<std::string, uint64_t>> by) {
  std::string text = std::to_string(total) + " " + what;
  if (by.size() == 1) return text + " (" + by[0].first + ")";
  std::stable_sort(by.begin(), by.end(), [](const auto& l, const auto& r) { return l.second > r.second; });
  text += " (";
  for (size_t k = 0; k < by.size(); ++k) {
    if (k == 6) {
      text += ", ...";
      break;
    }
    text += (k ? ", " : "") + std::to_string(by[k].second) + " " + by[k].first;
  }
  return text + ")";
}

std::string GroupName(const Group& g) {
  return (g.phase.empty() ? std::string("(no phase)") : g.phase) + " " +
         (g.owner.empty() ? std::string("(no module)") : g.owner);
}

bool Shown(const std::string& key) {
  for (const char* k : {"seq", "t_ns", "phase", "kind", "module", "caller"})
    if (key == k) return false;
  return true;
}

// "seq 188: ec write reg=764 (0x2FC) value=160 (0xA0) (in SioEcPei)": the event's own fields in
// its order, the label's sub-kind not repeated, where the code ran when it is not the group's.
std::string Describe(const OrderedJson& e, const Group& g, const std::string& label,
                     const std::vector<std::string>* differing = nullptr,
                     const OrderedJson* other = nullptr) {
  std::string text;
  // seq in decimal, as a search of the file finds it.
  auto seqOf = [](const OrderedJson& event) {
    auto it = event.find("seq");
    return it == event.end() ? std::string("?")
                             : it->dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  };
  if (e.contains("seq") || other) text += "seq " + seqOf(e);
  if (other) text += " -> " + seqOf(*other);
  text += (text.empty() ? "" : ": ") + label;
  const std::string sub = label.find(' ') == std::string::npos ? "" : label.substr(label.find(' ') + 1);
  for (auto it = e.begin(); it != e.end(); ++it) {
    if (!Shown(it.key())) continue;
    if ((it.key() == "op" || it.key() == "dir") && it->is_string() && it->get<std::string>() == sub) continue;
    if (differing && std::find(differing->begin(), differing->end(), it.key()) != differing->end()) continue;
    text += " " + it.key() + "=" + ShowValue(*it);
  }
  auto module = e.find("module");
  if (module != e.end() && module->is_string() && module->get<std::string>() != g.owner)
    text += " (in " + module->get<std::string>() + ")";
  if (differing) {
    text += ":";
    for (size_t k = 0; k < differing->size(); ++k) {
      const std::string& key = (*differing)[k];
      auto va = e.find(key);
      auto vb = other->find(key);
      text += (k ? "; " : " ") + key + " A " + (va != e.end() ? ShowValue(*va) : "(absent)") + ", B " +
              (vb != other->end() ? ShowValue(*vb) : "(absent)");
    }
  }
  return text;
}

// The fields of two events that differ (seq and t_ns aside): A's in order, then those only B has.
std::vector<std::string> DifferingFields(const OrderedJson& a, const OrderedJson& b) {
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  for (auto it = b.begin(); it != b.end(); ++it)
    if (a.find(it.key()) == a.end()) keys.push_back(it.key());
  std::vector<std::string> differing;
  for (const std::string& key : keys) {
    if (key == "seq" || key == "t_ns" || key == "phase") continue;
    auto va = a.find(key);
    auto vb = b.find(key);
    if (va == a.end() || vb == b.end() || *va != *vb) differing.push_back(key);
  }
  return differing;
}

std::string Pad(std::string text, size_t width, bool right = false) {
  if (text.size() >= width) return text;
  return right ? std::string(width - text.size(), ' ') + text : text + std::string(width - text.size(), ' ');
}

}  // namespace

Result<bool> CompareTraceFiles(const std::string& pathA, const std::string& pathB,
                               const TraceDiffOptions& options,
                               const std::function<void(const std::string&)>& out) {
  TraceFile files[2];
  Records records;
  for (int side = 0; side < 2; ++side) {
    if (auto opened = files[side].Open(side == 0 ? pathA : pathB); !opened) return Fail(opened.error());
    if (auto read = ReadRecords(files[side], side, records); !read) return Fail(read.error());
  }

  // Align every group, then count; the marks of a group are kept only while it is looked at.
  Aligner aligner;
  std::vector<uint8_t> gone, added;
  std::vector<Tally> tallies(records.groups.size());
  Tally total;
  for (size_t gi = 0; gi < records.groups.size(); ++gi) {
    const Group& g = records.groups[gi];
    aligner.Run(g.side[0].hash, g.side[1].hash, gone, added);
    Tally& t = tallies[gi];
    Walk(g, gone, added, [&](Op op, size_t i, size_t j) {
      switch (op) {
        case Op::Same:
          ++t.same;
          break;
        case Op::Changed:
          ++t.changed;
          Count(t.changedBy, records.shapes[g.side[0].shape[i]].label);
          break;
        case Op::Vanished:
          ++t.vanished;
          Count(t.vanishedBy, records.shapes[g.side[0].shape[i]].label);
          break;
        case Op::Appeared:
          ++t.appeared;
          Count(t.appearedBy, records.shapes[g.side[1].shape[j]].label);
          break;
      }
    });
    total.same += t.same;
    total.changed += t.changed;
    total.vanished += t.vanished;
    total.appeared += t.appeared;
  }

  const std::string sizes = "A " + pathA + " (" + std::to_string(records.events[0]) + " events), B " + pathB +
                            " (" + std::to_string(records.events[1]) + " events)";
  if (!total.Differs()) {
    out("traces have the same events: " + sizes + ", " + std::to_string(records.groups.size()) +
        " modules; seq and t_ns not compared");
    return false;
  }
  out(sizes + "; compared by phase and module, in order, without seq and t_ns");
  out("- vanished (only in A), + appeared (only in B), ~ changed (A -> B)");

  // Per module: what differs, then the events (the first few, or every one with `all`).
  for (size_t gi = 0; gi < records.groups.size(); ++gi) {
    const Group& g = records.groups[gi];
    const Tally& t = tallies[gi];
    if (!t.Differs()) continue;
    std::string head = GroupName(g) + ":";
    const char* sep = " ";
    if (t.changed) head += sep + Breakdown(t.changed, "changed", t.changedBy), sep = ", ";
    if (t.vanished) head += sep + Breakdown(t.vanished, "vanished", t.vanishedBy), sep = ", ";
    if (t.appeared) head += sep + Breakdown(t.appeared, "appeared", t.appearedBy);
    if (t.same) head += "; " + std::to_string(t.same) + " the same";
    out("");
    out(head);
    aligner.Run(g.side[0].hash, g.side[1].hash, gone, added);
    const uint64_t differing = t.changed + t.vanished + t.appeared;
    uint64_t shown = 0;
    std::string error;
    Walk(g, gone, added, [&](Op op, size_t i, size_t j) {
      if (op == Op::Same || !error.empty()) return;
      if (!options.all && shown == options.shownPerModule) return;
      ++shown;
      const Column& a = g.side[0];
      const Column& b = g.side[1];
      Result<OrderedJson> ea =
          op == Op::Appeared ? Result<OrderedJson>(OrderedJson()) : files[0].EventAt(a.offset[i]);
      Result<OrderedJson> eb =
          op == Op::Vanished ? Result<OrderedJson>(OrderedJson()) : files[1].EventAt(b.offset[j]);
      if (!ea || !eb) {
        error = !ea ? ea.error() : eb.error();
        return;
      }
      if (op == Op::Vanished) {
        out("  - " + Describe(*ea, g, records.shapes[a.shape[i]].label));
      } else if (op == Op::Appeared) {
        out("  + " + Describe(*eb, g, records.shapes[b.shape[j]].label));
      } else {
        const std::vector<std::string> fields = DifferingFields(*ea, *eb);
        out("  ~ " + Describe(*ea, g, records.shapes[a.shape[i]].label, &fields, &*eb));
      }
    });
    if (!error.empty()) return Fail(error);
    if (shown < differing)
      out("  ... " + std::to_string(differing - shown) + " more (trace diff --all shows every event)");
  }

  // The summary: one row per module that differs, then the total.
  size_t sameGroups = 0;
  uint64_t sameEvents = 0;
  size_t width = 12;
  for (size_t gi = 0; gi < records.groups.size(); ++gi) {
    if (tallies[gi].Differs()) {
      width = std::max(width, GroupName(records.groups[gi]).size() + 2);
    } else {
      ++sameGroups;
      sameEvents += tallies[gi].same;
    }
  }
  const std::string sameRow = "(" + std::to_string(sameGroups) + " more, the same)";
  if (sameGroups) width = std::max(width, sameRow.size() + 2);
  auto row = [&](const std::string& name, uint64_t inA, uint64_t inB, const Tally& t) {
    std::string text = Pad(name, width);
    for (uint64_t v : {inA, inB, t.same, t.changed, t.vanished, t.appeared})
      text += Pad(std::to_string(v), 9, true);
    out(text);
  };
  out("");
  std::string header = Pad("phase module", width);
  for (const char* column : {"A", "B", "same", "changed", "vanished", "appeared"})
    header += Pad(column, 9, true);
  out(header);
  for (size_t gi = 0; gi < records.groups.size(); ++gi) {
    const Group& g = records.groups[gi];
    if (tallies[gi].Differs()) row(GroupName(g), g.side[0].hash.size(), g.side[1].hash.size(), tallies[gi]);
  }
  if (sameGroups) {
    Tally same;
    same.same = sameEvents;
    row(sameRow, sameEvents, sameEvents, same);
  }
  row("total", records.events[0], records.events[1], total);
  return true;
}

Result<TraceDiff> DiffTraceFiles(const std::string& pathA, const std::string& pathB,
                                 const TraceDiffOptions& options) {
  TraceDiff diff;
  auto differ =
      CompareTraceFiles(pathA, pathB, options, [&](const std::string& line) { diff.lines.push_back(line); });
  if (!differ) return Fail(differ.error());
  diff.identical = !*differ;
  return diff;
}

}  // namespace corvanix
