// The PEI helper's answer: what one trace hands over arrives in another as the same lines, and a
// damaged answer is refused, never half read as if whole.
#include "Engine/HandOver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace corvanix {
namespace {

using Json = nlohmann::ordered_json;

class HandOverTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const {
    return ::testing::TempDir() + "corvanix-handover-" + std::to_string(::getpid()) + "-" + name;
  }
  void TearDown() override {
    std::remove(Path("answer").c_str());
    std::remove(Path("cut").c_str());
  }

  // A helper's PEI phase: a few events of several shapes, one string field of each kind, and an
  // io event the reader did not ask for.
  std::string WriteAnswer(std::optional<std::vector<std::string>> kinds, std::vector<std::string>* lines) {
    std::string path = Path("answer");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    Trace helper;
    helper.KeepEvents(false);
    HandOverWriter writer(f, std::move(kinds));
    helper.AddSink(&writer);
    Trace mirror;  // what the helper produced, for comparison
    std::string runner;
    helper.SetCallerSource([&]() -> const std::string& { return runner; });
    mirror.SetCallerSource([&]() -> const std::string& { return runner; });
    auto both = [&](TracePhase phase, const char* module, uint64_t t, const char* kind,
                    std::initializer_list<TraceField> fields) {
      helper.Record(phase, module, t, kind, fields);
      mirror.Record(phase, module, t, kind, fields);
    };
    both(TracePhase::Pei, "", 0, "module", {{"op", "dispatch"}, {"name", "SioEcPei"}});
    runner = "EcInitPei";  // SioEcPei's code, run by EcInitPei's call
    both(TracePhase::Pei, "SioEcPei", 1000, "io",
         {{"dir", "out"}, {"port", 0x2E}, {"width", 1}, {"value", 0x87}});
    both(TracePhase::Pei, "SioEcPei", 2000, "token",
         {{"op", "set"},
          {"space", "mfg"},
          {"token", 7},
          {"size", 1},
          {"status", 0x8000000Eu},
          {"bytes", "0a"}});
    runner.clear();
    both(TracePhase::Pei, "", 3000, "event", {{"op", "signal"}, {"group", nullptr}});
    both(TracePhase::Smm, "EcInitPei\xff", 4000, "ec", {{"dir", "write"}, {"reg", 0x2FC}, {"value", 0x41}});
    mirror.ForEachEvent([&](const TraceEvent& e) { lines->push_back(mirror.Line(e)); });
    EXPECT_TRUE(writer.Finish(helper, Json{{"board", {{"t_ns", 4000}}}}).ok());
    std::fclose(f);
    return path;
  }

  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(HandOverTest, EventsArriveAsTheSameLinesAndNumberingContinues) {
  std::vector<std::string> lines;
  std::string path = WriteAnswer(std::nullopt, &lines);
  Trace boot;
  auto answer = ReadHandOver(path, boot);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["board"]["t_ns"], 4000);
  std::vector<std::string> got;
  boot.ForEachEvent([&](const TraceEvent& e) { got.push_back(boot.Line(e)); });
  EXPECT_EQ(got, lines);
  ASSERT_GE(got.size(), 2u);
  EXPECT_NE(got[1].find(R"("module":"SioEcPei","caller":"EcInitPei")"), std::string::npos) << got[1];
  EXPECT_EQ(boot.NextSeq(), 6u);
  EXPECT_EQ(boot.LastTimeNs(), 4000u);
}

TEST_F(HandOverTest, KindsNotAskedForKeepTheirNumberButStayBehind) {
  std::vector<std::string> lines;
  std::string path = WriteAnswer(std::vector<std::string>{"module", "ec"}, &lines);
  Trace boot;
  ASSERT_TRUE(ReadHandOver(path, boot).ok());
  std::vector<uint64_t> seqs;
  boot.ForEachEvent([&](const TraceEvent& e) { seqs.push_back(e.seq); });
  // module (1) and ec (5) as asked; "event" and "token" are named kinds the reader left out.
  EXPECT_EQ(seqs, (std::vector<uint64_t>{1, 5}));
  EXPECT_EQ(boot.NextSeq(), 6u);
}

TEST_F(HandOverTest, DamagedOrTruncatedAnswersAreRefused) {
  std::vector<std::string> lines;
  const std::string whole = Slurp(WriteAnswer(std::nullopt, &lines));
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  };
  std::string badMagic = whole, badVersion = whole, badLength = whole, trailing = whole + "x";
  badMagic[0] = 'X';
  badVersion[8] = 9;
  badLength[20] = '\x7f';  // the high byte of the first record's length: far past the file
  const Case cases[] = {
      {"empty", "", "no header"},
      {"wrong magic", badMagic, "wrong magic"},
      {"other version", badVersion, "has version 9"},
      {"length past the end", badLength, "a record longer than the file"},
      {"cut in a record", whole.substr(0, whole.size() / 2), "damaged"},
      {"cut before the end record", whole.substr(0, whole.size() - 5), "it ends before its last record"},
      {"bytes after the end", trailing, "bytes after the end"},
  };
  for (const Case& c : cases) {
    std::ofstream(Path("cut"), std::ios::binary) << c.bytes;
    Trace boot;
    auto answer = ReadHandOver(Path("cut"), boot);
    ASSERT_FALSE(answer.ok()) << c.what;
    EXPECT_NE(answer.error().find(c.message), std::string::npos) << c.what << ": " << answer.error();
    EXPECT_NE(answer.error().find("the 32-bit PEI helper's answer"), std::string::npos) << c.what;
  }
  // Every cut of the file is refused.
  for (size_t n = 0; n < whole.size(); n += 7) {
    std::ofstream(Path("cut"), std::ios::binary) << whole.substr(0, n);
    Trace boot;
    EXPECT_FALSE(ReadHandOver(Path("cut"), boot).ok()) << "cut at " << n;
  }
}

}  // namespace
}  // namespace corvanix
