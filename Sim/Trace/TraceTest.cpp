#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "Core/Machine.h"
#include "Trace/Trace.h"

namespace corvanix {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class TraceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("corvanix-trace-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }

  std::string Write(const std::string& name, const std::string& text) const {
    std::string path = PathOf(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
};

TEST_F(TraceFileTest, WritesCommonFieldsFirstThenFieldsInGivenOrder) {
  uint64_t now = 1000;
  std::string module = "EcPatternDxe";
  Trace trace;
  trace.SetPhase(TracePhase::Dxe);
  trace.SetClock([&] { return now; });
  trace.SetModuleProvider([&] { return module; });
  ASSERT_TRUE(trace.Open(PathOf("t.jsonl")).ok());

  trace.Emit("io", {{"dir", "out"}, {"port", 0x80}, {"width", 1}, {"value", 0x1E}});
  now = 2500;
  module.clear();
  trace.Emit("ppi", {{"op", "install"},
                     {"guid", "31BA576A-040A-44DB-A681-538D6CF75DD6"},
                     {"status", 0x800000000000000Eull}});
  trace.SetModuleProvider(nullptr);
  trace.SetModule("SioEcPei");
  trace.SetPhase(TracePhase::Smm);
  trace.Emit("power", {{"state", "S5"}});
  ASSERT_TRUE(trace.Close().ok());

  EXPECT_EQ(
      ReadAll(PathOf("t.jsonl")),
      R"({"seq":1,"t_ns":1000,"phase":"dxe","module":"EcPatternDxe","kind":"io","dir":"out","port":128,"width":1,"value":30})"
      "\n"
      R"({"seq":2,"t_ns":2500,"phase":"dxe","module":"core","kind":"ppi","op":"install","guid":"31BA576A-040A-44DB-A681-538D6CF75DD6","status":9223372036854775822})"
      "\n"
      R"({"seq":3,"t_ns":2500,"phase":"smm","module":"SioEcPei","kind":"power","state":"S5"})"
      "\n");

  ASSERT_EQ(trace.Events().size(), 3u);
  EXPECT_EQ(trace.Events()[1]["module"], "core");
  EXPECT_EQ(trace.Events()[2]["seq"], 3);
}

// `caller` follows `module` only where the code that ran is not the run's own module; the end record
// closes the trace at the last event's time and phase, as the core's.
TEST_F(TraceFileTest, CallerWhereItDiffersAndTheEndRecordLast) {
  std::string runner;
  Trace trace;
  trace.SetCallerSource([&]() -> const std::string& { return runner; });
  ASSERT_TRUE(trace.Open(PathOf("t.jsonl")).ok());
  trace.Record(TracePhase::Pei, "core", 0, "module", {{"op", "dispatch"}, {"name", "EcInitPei"}});
  runner = "EcInitPei";
  trace.Record(TracePhase::Pei, "EcInitPei", 1000, "ppi", {{"op", "locate"}, {"guid", "X"}, {"status", 0}});
  trace.Record(TracePhase::Pei, "SioEcPei", 2000, "ec", {{"dir", "write"}, {"reg", 0x2FC}, {"value", 0xA0}});
  runner = "PowerEventPei";
  trace.Record(TracePhase::Pei, "SioEcPei", 3000, "ec", {{"dir", "read"}, {"reg", 13}, {"value", 0}});
  trace.End("hang", "hang: \"x\" in PowerEventPei", 1);
  ASSERT_TRUE(trace.Close().ok());
  EXPECT_EQ(
      ReadAll(PathOf("t.jsonl")),
      R"({"seq":1,"t_ns":0,"phase":"pei","module":"core","kind":"module","op":"dispatch","name":"EcInitPei"})"
      "\n"
      R"({"seq":2,"t_ns":1000,"phase":"pei","module":"EcInitPei","kind":"ppi","op":"locate","guid":"X","status":0})"
      "\n"
      R"({"seq":3,"t_ns":2000,"phase":"pei","module":"SioEcPei","caller":"EcInitPei","kind":"ec","dir":"write","reg":764,"value":160})"
      "\n"
      R"({"seq":4,"t_ns":3000,"phase":"pei","module":"SioEcPei","caller":"PowerEventPei","kind":"ec","dir":"read","reg":13,"value":0})"
      "\n"
      R"({"seq":5,"t_ns":3000,"phase":"pei","module":"core","kind":"end","result":"hang","reason":"hang: \"x\" in PowerEventPei","exit":1})"
      "\n");
  // Read back as JSON, the caller is a common field: it comes in again as it went out.
  Trace again;
  for (const Json& e : trace.Events()) again.Append(e);
  EXPECT_EQ(again.Events(), trace.Events());
}

TEST_F(TraceFileTest, WithoutFileOrClockEventsStayInMemory) {
  Trace trace;
  trace.Emit("stall", {{"us", 50}});
  trace.Emit("event", {{"op", "signal"}, {"group", nullptr}});
  ASSERT_EQ(trace.Events().size(), 2u);
  EXPECT_EQ(trace.Events()[0].dump(),
            R"({"seq":1,"t_ns":0,"phase":"pei","module":"core","kind":"stall","us":50})");
  EXPECT_EQ(trace.Events()[1].dump(),
            R"({"seq":2,"t_ns":0,"phase":"pei","module":"core","kind":"event","op":"signal","group":null})");

  trace.KeepEvents(false);
  trace.Emit("stall", {{"us", 1}});
  EXPECT_EQ(trace.Events().size(), 2u);
  EXPECT_EQ(trace.NextSeq(), 4u);  // still numbered
}

TEST_F(TraceFileTest, SecondProcessContinuesNumberingAndFile) {
  const std::string path = PathOf("t.jsonl");
  {
    Trace first;
    ASSERT_TRUE(first.Open(path).ok());
    first.Emit("stall", {{"us", 1}});
    first.Emit("stall", {{"us", 2}});
    ASSERT_TRUE(first.Close().ok());
    EXPECT_EQ(first.NextSeq(), 3u);
  }
  Trace second;
  second.SetStartSeq(3);
  ASSERT_TRUE(second.Open(path, /*append=*/true).ok());
  second.Emit("stall", {{"us", 3}});
  ASSERT_TRUE(second.Close().ok());

  auto events = ReadTraceFile(path);
  ASSERT_TRUE(events.ok()) << events.error();
  ASSERT_EQ(events->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*events)[i]["seq"], i + 1);
    EXPECT_EQ((*events)[i]["us"], i + 1);
  }
}

TEST_F(TraceFileTest, RefusesUnwritablePathAndReportsWriteFailure) {
  Trace trace;
  auto r = trace.Open(PathOf("missing-dir/t.jsonl"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "trace '" + PathOf("missing-dir/t.jsonl") + "': cannot be written: No such file or directory");
  EXPECT_FALSE(trace.IsOpen());

  // A device that takes no data: the failure shows when the buffer goes out.
  ASSERT_TRUE(trace.Open("/dev/full").ok());
  trace.Emit("stall", {{"us", 1}});
  auto closed = trace.Close();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(), "trace '/dev/full': write failed: No space left on device");
}

// The same JSON, value types too (an unsigned 5 is not a signed 5 here).
bool SameJson(const Json& a, const Json& b) {
  if (a.type() != b.type() || a != b) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
      if (ia.key() != ib.key() || !SameJson(ia.value(), ib.value())) return false;
  }
  if (a.is_array())
    for (size_t i = 0; i < a.size(); ++i)
      if (!SameJson(a[i], b[i])) return false;
  return true;
}

// Every event line is what the JSON library writes for the same object, for every kind of value,
// strings that need escaping, and more fields than a record holds; the event as an object is the
// object its line parses to, member order and value types included.
TEST(TraceRecords, LinesAreTheJsonOfTheSameObject) {
  struct Case {
    const char* what;
    Json fields;
  };
  const Case cases[] = {
      {"numbers", Json{{"port", 0x80}, {"status", 0x800000000000000Eull}, {"zero", 0}}},
      {"negative, bool, null", Json{{"delta", -5}, {"ok", true}, {"no", false}, {"group", nullptr}}},
      {"escapes", Json{{"name", "quote \" back \\ tab \t nl \n ctl \x01"}, {"utf8", "\xc3\xa9"}}},
      {"nested", Json{{"list", Json::array({1, "a"})}, {"obj", Json{{"k", 1}}}}},
      {"nine fields",
       Json{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}, {"f", 6}, {"g", 7}, {"h", 8}, {"i", "9"}}},
  };
  for (const Case& c : cases) {
    Trace trace;
    trace.Record(TracePhase::Pei, "Mod\"ule", 0, "test", c.fields);
    Json expected = Json{{"seq", 1}, {"t_ns", 0}, {"phase", "pei"}, {"module", "Mod\"ule"}, {"kind", "test"}};
    for (auto it = c.fields.begin(); it != c.fields.end(); ++it) expected[it.key()] = it.value();
    ASSERT_EQ(trace.EventCount(), 1u) << c.what;
    std::string line;
    trace.ForEachEvent([&](const TraceEvent& e) { line = trace.Line(e); });
    EXPECT_EQ(line, expected.dump()) << c.what;
    EXPECT_EQ(trace.Events()[0], expected) << c.what;
    EXPECT_TRUE(SameJson(trace.Events()[0], Json::parse(line))) << c.what;
  }
  // Invalid UTF-8 is written with replacement characters, as the file always was, in a value, a
  // module name and a key alike.
  Trace trace;
  trace.Emit("test", {{"name", "a\xff"}});
  EXPECT_EQ(trace.Events()[0]["name"], "a\xef\xbf\xbd");
  trace.Record(TracePhase::Dxe, "M\xfe", 7, "test", {{"k\xfd", "v"}, {"n", -3}, {"n", 4}});
  std::vector<std::string> lines;
  trace.ForEachEvent([&](const TraceEvent& e) { lines.push_back(trace.Line(e)); });
  ASSERT_EQ(lines.size(), 2u);
  const Json second = trace.Events()[1];
  EXPECT_TRUE(SameJson(second, Json::parse(lines[1]))) << second.dump() << " against " << lines[1];
  // A key given twice keeps its first place and its last value, as the line reads.
  EXPECT_EQ(second["n"], 4);
}

// A consumer that counts what reaches it.
class CountingSink : public TraceSink {
 public:
  explicit CountingSink(std::vector<std::string> kinds) : kinds_(std::move(kinds)) {}
  bool Wants(std::string_view kind) const override {
    return std::find(kinds_.begin(), kinds_.end(), kind) != kinds_.end();
  }
  void OnEvent(const Trace& trace, const TraceEvent& e) override {
    TraceEventView v(trace, e);
    seen.push_back(std::string(v.Kind()) + "@" + std::to_string(v.Seq()) + ":" + std::string(v.Str("op")) +
                   std::to_string(v.Uint("us", 99)));
  }
  void OnPhase(const Trace&, TracePhase phase) override { phases.push_back(TracePhaseName(phase)); }
  std::vector<std::string> seen;
  std::vector<std::string> phases;

 private:
  std::vector<std::string> kinds_;
};

TEST(TraceRecords, SinksGetTheKindsTheyWantAndEveryPhaseChange) {
  Trace trace;
  trace.KeepEvents(false);
  CountingSink sink({"stall", "module"});
  trace.AddSink(&sink);
  EXPECT_FALSE(trace.Wants(Trace::kIo)) << "nobody takes io: the board skips building it";
  EXPECT_TRUE(trace.Wants(Trace::kStall));
  trace.Record(TracePhase::Pei, "A", 0, Trace::kIo,
               {{"dir", "in"}, {"port", 0x80}, {"width", 1}, {"value", 0}});
  trace.Record(TracePhase::Pei, "A", 5, "stall", {{"us", 5}});
  trace.Record(TracePhase::Dxe, "", 6, Trace::kIo,
               {{"dir", "in"}, {"port", 0x80}, {"width", 1}, {"value", 0}});
  trace.Record(TracePhase::Dxe, "", 7, "module", {{"op", "dispatch"}, {"name", "B"}});
  EXPECT_EQ(sink.seen, (std::vector<std::string>{"stall@2:5", "module@4:dispatch99"}));
  EXPECT_EQ(sink.phases, (std::vector<std::string>{"pei", "dxe"})) << "the phase changed at an io event";
  EXPECT_EQ(trace.NextSeq(), 5u);
  EXPECT_EQ(trace.LastTimeNs(), 7u);
  EXPECT_EQ(trace.EventCount(), 0u) << "nothing kept unless asked";
  EXPECT_EQ(trace.WantedKinds(), (std::vector<std::string>{"stall", "module"}));
  trace.RemoveSink(&sink);
  EXPECT_FALSE(trace.Wants(Trace::kStall));
}

TEST(TraceFormat, Guid) {
  struct Case {
    uint8_t bytes[16];
    const char* text;
  };
  const Case cases[] = {
      {{0x6A, 0x57, 0xBA, 0x31, 0x0A, 0x04, 0xDB, 0x44, 0xA6, 0x81, 0x53, 0x8D, 0x6C, 0xF7, 0x5D, 0xD6},
       "31BA576A-040A-44DB-A681-538D6CF75DD6"},
      {{0xE0, 0xCE, 0x7A, 0x41, 0xA9, 0x6F, 0x82, 0x4A, 0x99, 0xD7, 0xF9, 0xB1, 0xDD, 0x27, 0x1E, 0x48},
       "417ACEE0-6FA9-4A82-99D7-F9B1DD271E48"},
      {{0}, "00000000-0000-0000-0000-000000000000"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"},
  };
  for (const Case& c : cases) {
    Guid g;
    std::copy(std::begin(c.bytes), std::end(c.bytes), g.bytes.begin());
    EXPECT_EQ(g.ToString(), c.text);
  }
}

TEST(TraceFormat, HexBytes) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* text;
  };
  const Case cases[] = {
      {{}, ""},
      {{0x01}, "01"},
      {{0xAB}, "ab"},
      {{0x41, 0x00, 0x00, 0x80}, "41000080"},
      {{0x00, 0x0F, 0xF0, 0xFF}, "000ff0ff"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatHexBytes(c.bytes.data(), c.bytes.size()), c.text);
}

// Builds events from compact lines, the way they sit in a trace file.
std::vector<Json> Events(std::initializer_list<const char*> lines) {
  std::vector<Json> out;
  for (const char* line : lines) out.push_back(Json::parse(line));
  return out;
}

TEST(TraceDiffTest, Cases) {
  const auto base = Events({
      R"({"seq":1,"t_ns":0,"phase":"pei","module":"SioEcPei","kind":"io","dir":"out","port":46,"width":1,"value":135})",
      R"({"seq":2,"t_ns":1000,"phase":"pei","module":"EcInitPei","kind":"ec","dir":"write","reg":3,"value":30})",
  });
  struct Case {
    const char* name;
    std::vector<Json> b;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"identical", base, {}},
      {"field order does not matter",
       Events(
           {base[0].dump().c_str(),
            R"({"seq":2,"t_ns":1000,"phase":"pei","module":"EcInitPei","kind":"ec","reg":3,"dir":"write","value":30})"}),
       {}},
      {"one value",
       Events(
           {base[0].dump().c_str(),
            R"({"seq":2,"t_ns":1000,"phase":"pei","module":"EcInitPei","kind":"ec","dir":"write","reg":3,"value":31})"}),
       {"seq 2 (ec): value: A 30 (0x1E), B 31 (0x1F)"}},
      {"two fields of one event",
       Events(
           {R"({"seq":1,"t_ns":0,"phase":"pei","module":"SioEcPei","kind":"io","dir":"in","port":47,"width":1,"value":135})",
            base[1].dump().c_str()}),
       {"seq 1 (io): dir: A \"out\", B \"in\"", "seq 1 (io): port: A 46 (0x2E), B 47 (0x2F)"}},
      {"kind and a missing field",
       Events(
           {base[0].dump().c_str(),
            R"({"seq":2,"t_ns":1000,"phase":"pei","module":"EcInitPei","kind":"stall","dir":"write","reg":3})"}),
       {"seq 2: kind: A \"ec\", B \"stall\"", "seq 2: value: A 30 (0x1E), B (absent)"}},
      {"B shorter", Events({base[0].dump().c_str()}), {"B ends after 1 events (A has 2)"}},
      {"B longer",
       Events({base[0].dump().c_str(), base[1].dump().c_str(),
               R"({"seq":3,"t_ns":2000,"phase":"pei","module":"core","kind":"stall","us":5})"}),
       {"A ends after 2 events (B has 3)"}},
      {"B empty", {}, {"B ends after 0 events (A has 2)"}},
  };
  for (const Case& c : cases) {
    TraceDiff d = DiffTraces(base, c.b);
    EXPECT_EQ(d.identical, c.lines.empty()) << c.name;
    EXPECT_EQ(d.lines, c.lines) << c.name;
  }
}

TEST(TraceDiffTest, ShowsAtMostFiveDifferencesThenACount) {
  std::vector<Json> a, b;
  for (int i = 1; i <= 8; ++i) {
    a.push_back(Json{{"seq", i}, {"kind", "stall"}, {"us", i}});
    b.push_back(Json{{"seq", i}, {"kind", "stall"}, {"us", i + 100}});
  }
  b.pop_back();
  TraceDiff d = DiffTraces(a, b);
  EXPECT_FALSE(d.identical);
  const std::vector<std::string> expected = {
      "seq 1 (stall): us: A 1, B 101 (0x65)", "seq 2 (stall): us: A 2, B 102 (0x66)",
      "seq 3 (stall): us: A 3, B 103 (0x67)", "seq 4 (stall): us: A 4, B 104 (0x68)",
      "seq 5 (stall): us: A 5, B 105 (0x69)", "... more differences: 7 of 7 compared events differ",
      "B ends after 7 events (A has 8)",
  };
  EXPECT_EQ(d.lines, expected);
}

// trace diff aligns each phase and module's own events (a caller's, where another module's code
// ran), whatever the seq, the time, the field order or how modules interleave.
TEST_F(TraceFileTest, DiffAlignsTheEventsOfEachModule) {
  const std::string a = Write(
      "a.jsonl",
      R"({"seq":1,"t_ns":0,"phase":"pei","module":"core","kind":"module","op":"dispatch","name":"EcInitPei"}
{"seq":2,"t_ns":10,"phase":"pei","module":"SioEcPei","caller":"EcInitPei","kind":"ec","dir":"write","reg":3,"value":30}
{"seq":3,"t_ns":20,"phase":"pei","module":"SioEcPei","caller":"EcInitPei","kind":"ec","dir":"write","reg":4,"value":1}
{"seq":4,"t_ns":30,"phase":"pei","module":"core","kind":"module","op":"dispatch","name":"PowerEventPei"}
{"seq":5,"t_ns":40,"phase":"pei","module":"PowerEventPei","kind":"stall","us":5}
{"seq":6,"t_ns":50,"phase":"dxe","module":"PowerEventPei","kind":"stall","us":5}
)");
  // B: other seq and times, PowerEventPei's stall before EcInitPei's writes, fields reordered.
  const std::string same = Write(
      "same.jsonl",
      R"({"seq":1,"t_ns":0,"phase":"pei","module":"core","kind":"module","op":"dispatch","name":"EcInitPei"}
{"seq":7,"t_ns":5,"phase":"pei","module":"core","kind":"module","op":"dispatch","name":"PowerEventPei"}
{"seq":8,"t_ns":6,"phase":"pei","module":"PowerEventPei","kind":"stall","us":5}

{"seq":9,"t_ns":99,"phase":"pei","module":"SioEcPei","caller":"EcInitPei","kind":"ec","reg":3,"dir":"write","value":30}
{"seq":10,"t_ns":100,"phase":"pei","module":"SioEcPei","caller":"EcInitPei","kind":"ec","dir":"write","reg":4,"value":1}
{"t_ns":200,"seq":11,"module":"PowerEventPei","phase":"dxe","kind":"stall","us":5})");
  auto d = DiffTraceFiles(a, same);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_TRUE(d->identical);
  EXPECT_EQ(d->lines, std::vector<std::string>{"traces have the same events: A " + a + " (6 events), B " +
                                               same + " (6 events), 4 modules; seq and t_ns not compared"});

  // B: one write inserted before the others (all later positions shift), the second write's
  // value changed, PowerEventPei's DXE stall gone, a new module's event.
  const std::string other = Write(
      "other.jsonl",
      R"({"seq":1,"t_ns":0,"phase":"pei","module":"core","kind":"module","op":"dispatch","name":"EcInitPei"}
{"seq":2,"t_ns":10,"phase":"pei","module":"SioEcPei","caller":"EcInitPei","kind":"ec","dir":"write","reg":764,"value":160}
{"seq":3,"t_ns":10,"phase":"pei","module":"SioEcPei","caller":"EcInitPei","kind":"ec","dir":"write","reg":3,"value":30}
{"seq":4,"t_ns":20,"phase":"pei","module":"SioEcPei","caller":"EcInitPei","kind":"ec","dir":"write","reg":4,"value":2}
{"seq":5,"t_ns":30,"phase":"pei","module":"core","kind":"module","op":"dispatch","name":"PowerEventPei"}
{"seq":6,"t_ns":40,"phase":"pei","module":"PowerEventPei","kind":"stall","us":5}
{"seq":7,"t_ns":40,"phase":"dxe","module":"BoardIdDxe","kind":"protocol","op":"install","guid":"X","status":0}
)");
  auto d2 = DiffTraceFiles(a, other);
  ASSERT_TRUE(d2.ok()) << d2.error();
  EXPECT_FALSE(d2->identical);
  const std::vector<std::string> expected = {
      "A " + a + " (6 events), B " + other +
          " (7 events); compared by phase and module, in order, without seq and t_ns",
      "- vanished (only in A), + appeared (only in B), ~ changed (A -> B)",
      "",
      "pei EcInitPei: 1 changed (ec write), 1 appeared (ec write); 1 the same",
      "  + seq 2: ec write reg=764 (0x2FC) value=160 (0xA0) (in SioEcPei)",
      "  ~ seq 3 -> 4: ec write reg=4 (in SioEcPei): value A 1, B 2",
      "",
      "dxe PowerEventPei: 1 vanished (stall)",
      "  - seq 6: stall us=5",
      "",
      "dxe BoardIdDxe: 1 appeared (protocol install)",
      "  + seq 7: protocol install guid=\"X\" status=0",
      "",
      "phase module                A        B     same  changed vanished appeared",
      "pei EcInitPei               2        3        1        1        0        1",
      "dxe PowerEventPei           1        0        0        0        1        0",
      "dxe BoardIdDxe              0        1        0        0        0        1",
      "(2 more, the same)          3        3        3        0        0        0",
      "total                       6        7        4        1        1        2",
  };
  EXPECT_EQ(d2->lines, expected);
}

TEST_F(TraceFileTest, DiffShowsTheFirstTenEventsOfAModuleOrEveryOne) {
  std::string text;
  for (int i = 1; i <= 15; ++i)
    text += R"({"seq":)" + std::to_string(i) + R"(,"phase":"pei","module":"EcInitPei","kind":"stall","us":)" +
            std::to_string(i) + "}\n";
  const std::string a = Write("a.jsonl", text);
  const std::string b = Write("b.jsonl", "");
  auto few = DiffTraceFiles(a, b);
  ASSERT_TRUE(few.ok()) << few.error();
  const auto shown = [](const std::vector<std::string>& lines) {
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.rfind("  - ", 0) == 0; });
  };
  EXPECT_EQ(shown(few->lines), 10);
  EXPECT_NE(
      std::find(few->lines.begin(), few->lines.end(), "  ... 5 more (trace diff --all shows every event)"),
      few->lines.end());
  TraceDiffOptions all;
  all.all = true;
  auto every = DiffTraceFiles(a, b, all);
  ASSERT_TRUE(every.ok()) << every.error();
  EXPECT_EQ(shown(every->lines), 15);
  EXPECT_EQ(every->lines[3 + 15], "  - seq 15: stall us=15 (0xF)");
}

// The alignment keeps as many events in place as the longest common subsequence of each module's
// events has (checked against the textbook table on random lists over a small alphabet, where
// repeats make a wrong alignment likely), and every event is counted once.
TEST_F(TraceFileTest, DiffKeepsTheLongestCommonRunOfEvents) {
  std::mt19937 random(4500);
  for (int round = 0; round < 150; ++round) {
    std::vector<int> va(random() % 40), vb(random() % 40);
    for (int& v : va) v = static_cast<int>(random() % 3);
    for (int& v : vb) v = static_cast<int>(random() % 3);
    auto file = [&](const char* name, const std::vector<int>& values) {
      std::string text;
      for (int v : values)
        text += R"({"phase":"pei","module":"M","kind":"io","value":)" + std::to_string(v) + "}\n";
      return Write(name, text);
    };
    std::vector<std::vector<size_t>> lcs(va.size() + 1, std::vector<size_t>(vb.size() + 1, 0));
    for (size_t i = 1; i <= va.size(); ++i)
      for (size_t j = 1; j <= vb.size(); ++j)
        lcs[i][j] = va[i - 1] == vb[j - 1] ? lcs[i - 1][j - 1] + 1 : std::max(lcs[i - 1][j], lcs[i][j - 1]);
    const size_t common = lcs[va.size()][vb.size()];
    auto d = DiffTraceFiles(file("a.jsonl", va), file("b.jsonl", vb));
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(d->identical, va == vb);
    if (va == vb) continue;
    std::istringstream total(d->lines.back());
    std::string word;
    uint64_t inA, inB, same, changed, vanished, appeared;
    total >> word >> inA >> inB >> same >> changed >> vanished >> appeared;
    ASSERT_EQ(word, "total") << d->lines.back();
    EXPECT_EQ(same, common) << "round " << round;
    EXPECT_EQ(same + changed + vanished, va.size()) << "round " << round;
    EXPECT_EQ(same + changed + appeared, vb.size()) << "round " << round;
  }
}

TEST_F(TraceFileTest, DiffRefusesUnreadableOrBrokenFiles) {
  const std::string good = Write("good.jsonl", "{\"seq\":1}\n");
  const std::string broken = Write("broken.jsonl", "{\"seq\":1}\n{\"seq\":2,\"kind\":\n");
  const std::string array = Write("array.jsonl", "[1,2]\n");
  const std::string missing = PathOf("missing.jsonl");
  const std::string deep = Write("deep.jsonl", "{\"seq\":1}\n{\"seq\":2,\"v\":" + std::string(100000, '[') +
                                                   std::string(100000, ']') + "}\n");

  struct Case {
    std::string a, b, error;
  };
  const Case cases[] = {
      {good, missing, "trace '" + missing + "': cannot be read: No such file or directory"},
      {broken, good, "trace '" + broken + "': line 2 is not JSON"},
      {good, array, "trace '" + array + "': line 1 is not a JSON object"},
      {good, deep, "trace '" + deep + "': line 2 is nested deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    auto d = DiffTraceFiles(c.a, c.b);
    ASSERT_FALSE(d.ok()) << c.error;
    EXPECT_EQ(d.error(), c.error);
  }
}

}  // namespace
}  // namespace corvanix
