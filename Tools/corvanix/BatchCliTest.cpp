// corvanix batch: each boot of a batch is the boot `corvanix boot` makes alone with the same
// options, in one process or in several; a bad request runs nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CliRun.h"

namespace {

using Json = nlohmann::json;

class BatchCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("corvanix-batch-" + std::to_string(::getpid()) + "-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  void Write(const std::string& name, const std::string& text) const { std::ofstream(Path(name)) << text; }
  std::filesystem::path dir_;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<Json> Lines(const std::string& text) {
  std::vector<Json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

// One configuration, as a batch request and as the options of `corvanix boot`.
struct Case {
  const char* name;
  const char* request;  // the request's keys besides engine, trace and keep
  const char* options;  // the same for corvanix boot
  const char* result;   // how the boot ends
  int exit;
};

// A normal boot, the EC's power-event flag (the board enters S5 in PEI), an S3 resume signalled
// twice, and a stuck EC (the watchdog ends the mailbox poll: a hang).
const Case kCases[] = {
    {"normal", R"("id": "n")", "", "ready_to_boot", 0},
    {"power_event", R"("set": {"ec.regs.13": "0x04"})", "--set ec.regs.13=0x04", "powered_off", 0},
    {"s3_twice", R"("mode": "s3", "ready_to_boot": 2)", "--mode s3 --ready-to-boot 2", "ready_to_boot", 0},
    {"stuck_ec", R"("faults": {"ec.status": "stuck:0x00", "watchdog.accesses": 3000})",
     "--set ec.status=stuck:0x00 --set watchdog.accesses=3000", "hang", 1},
};

TEST_F(BatchCliTest, EachBootIsTheSameBootRunAloneOnBothEnginesInOneProcessOrMany) {
  std::string batch;
  std::vector<std::string> names;
  for (const char* engine : {"image", "native"}) {
    for (const Case& c : kCases) {
      const std::string name = std::string(engine) + "_" + c.name;
      names.push_back(name);
      batch += std::string("{\"engine\": \"") + engine + "\", " + c.request + ", \"trace\": \"" +
               Path(name + ".batch.jsonl") + "\", \"keep\": [\"result\", \"log\"]}\n\n";
    }
  }
  Write("boots.jsonl", batch);
  CliRun one = Corvanix("batch " + Path("boots.jsonl"));
  ASSERT_EQ(one.exit, 0) << one.out;
  std::vector<Json> results = Lines(one.out);
  ASSERT_EQ(results.size(), names.size()) << one.out;

  size_t i = 0;
  for (const char* engine : {"image", "native"}) {
    for (const Case& c : kCases) {
      const std::string& name = names[i];
      SCOPED_TRACE(name);
      const Json& r = results[i++];
      // The log is what goes to standard output; standard error is the run's own.
      CliRun alone = Shell(std::string("{ ") + CORVANIX_BUILD_DIR + "/bin/corvanix boot --engine " + engine + " " +
                           c.options + " --trace " + Path(name + ".alone.jsonl") + " > " + Path(name + ".log") +
                           "; }");
      EXPECT_EQ(alone.exit, c.exit) << alone.out;
      EXPECT_EQ(r["exit"], c.exit);
      EXPECT_EQ(r["result"], c.result);
      EXPECT_EQ(r["log"], Slurp(Path(name + ".log")));
      const std::string trace = Slurp(Path(name + ".batch.jsonl"));
      ASSERT_FALSE(trace.empty());
      EXPECT_EQ(trace, Slurp(Path(name + ".alone.jsonl")));

      // The result's record agrees with the trace: every module run and EC write, in order.
      std::vector<Json> events = Lines(trace);
      size_t dispatched = 0, ecWrites = 0;
      for (const Json& e : events) {
        if (e["kind"] == "module" && e["op"] == "dispatch") {
          ASSERT_LT(dispatched, r["modules"].size());
          EXPECT_EQ(r["modules"][dispatched]["name"], e["name"]);
          ++dispatched;
        }
        if (e["kind"] == "ec" && e["dir"] == "write") {
          ASSERT_LT(ecWrites, r["ec_writes"].size());
          EXPECT_EQ(r["ec_writes"][ecWrites]["reg"], e["reg"]);
          EXPECT_EQ(r["ec_writes"][ecWrites]["value"], e["value"]);
          ++ecWrites;
        }
      }
      EXPECT_EQ(dispatched, r["modules"].size());
      EXPECT_EQ(ecWrites, r["ec_writes"].size());
    }
  }
  EXPECT_EQ(results[0]["id"], "n");
  EXPECT_FALSE(results[1].contains("id"));

  // In three processes: the same lines in the same order, put in place whole by --out.
  CliRun many = Corvanix("batch " + Path("boots.jsonl") + " --jobs 3 --out " + Path("results.jsonl"));
  ASSERT_EQ(many.exit, 0) << many.out;
  EXPECT_EQ(many.out, "");
  EXPECT_EQ(Slurp(Path("results.jsonl")), one.out);
}

// What a result line carries is what the request keeps; standard input is a batch file too.
TEST_F(BatchCliTest, ALineKeepsWhatItAsksFor) {
  CliRun r = Shell(std::string("printf '%s\\n%s\\n' '{\"keep\": [\"trace\"], \"id\": [1, 2]}' "
                               "'{\"keep\": [\"timeline\"], \"mode\": \"recovery\"}' | ") +
                   CORVANIX_BUILD_DIR + "/bin/corvanix batch -");
  ASSERT_EQ(r.exit, 0) << r.out;
  std::vector<Json> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0]["id"], Json::parse("[1, 2]"));
  EXPECT_FALSE(lines[0].contains("modules"));
  ASSERT_TRUE(lines[0]["trace"].is_array());
  EXPECT_EQ(lines[0]["trace"].front()["seq"], 1);
  EXPECT_FALSE(lines[1].contains("trace"));
  ASSERT_TRUE(lines[1]["timeline"].is_object()) << r.out.substr(0, 400);
  EXPECT_TRUE(lines[1]["timeline"]["traceEvents"].is_array());
}

// A bad line is refused with its line number and what is wrong, before any boot of the batch runs.
TEST_F(BatchCliTest, ABadRequestRunsNothing) {
  const std::string ran = Path("ran.jsonl");
  struct Bad {
    std::string line;
    std::string says;
  };
  const std::vector<Bad> bad = {
      {"{\"modes\": \"s3\"}", "\"modes\""},
      {"{\"mode\": \"warm\"}", "\"mode\""},
      {"{\"set\": {\"ec.reg.13\": \"0x04\"}}", "ec.regs.13"},
      {"{\"set\": {\"ec.regs.13\": true}}", "ec.regs.13"},
      {"{\"keep\": [\"everything\"]}", "everything"},
      {"{\"ready_to_boot\": 10001}", "ready_to_boot"},
      {"{\"engine\": \"native\", \"fv\": \"x.fv\"}", "\"fv\""},
      {"{\"trace\": \"" + Path("boots.jsonl") + "\"}", "batch file"},
      {"{\"id\": " + std::string(100, '[') + std::string(100, ']') + "}", "nested"},
      {"[\"mode\", \"s3\"]", "JSON object"},
      {"{\"mode\": ", "JSON object"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.line);
    Write("boots.jsonl", "{\"trace\": \"" + ran + "\"}\n\n" + b.line + "\n");
    CliRun r = Corvanix("batch " + Path("boots.jsonl"));
    EXPECT_EQ(r.exit, 2) << r.out;
    EXPECT_NE(r.out.find("line 3: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(b.says), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(ran));
  }
  for (const char* jobs : {"0", "two", "1025"}) {
    CliRun r = Corvanix("batch " + Path("boots.jsonl") + " --jobs " + jobs);
    EXPECT_EQ(r.exit, 2) << r.out;
    EXPECT_NE(r.out.find("--jobs"), std::string::npos) << r.out;
  }
}

}  // namespace
