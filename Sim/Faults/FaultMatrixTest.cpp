// The fault matrix, in two parts. First: every outside interface a module consumes (its
// Module.json) made absent, late (once nothing can run, or after the first module) or failing
// with EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES or EFI_DEVICE_ERROR, one row each, generated from the
// module catalog and the table of outside components (Sim/Outside), so a component added there
// gets its rows. Each row boots on both engines along the path on which the module
// uses the interface, and checks: the two engines agree event by event; the run ends as the firmware meant or
// with the watchdog's diagnosis, never with a fault (a call through an interface that was not found faults on
// both engines); and what the module returned, installed and wrote matches the reviewed record of that row in
// FaultMatrix.golden, so that a change in behaviour shows in review.
//
// To record the rows again after a reviewed change:
//   CORVANIX_FAULT_MATRIX_OUT=/tmp/rows ctest --test-dir build -R FaultMatrix
//   (grep '^#' Sim/Faults/FaultMatrix.golden; sort /tmp/rows) > new && mv new Sim/Faults/FaultMatrix.golden
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Core/Depex.h"
#include "Core/ServiceFailures.h"
#include "Engine/Boot.h"
#include "Engine/ImageEngine.h"
#include "Engine/ModuleCatalog.h"
#include "Outside/OutsideComponents.h"
#include "Scenario/BothEngines.h"
#include "Trace/Trace.h"

namespace corvanix {
namespace {

using Json = nlohmann::ordered_json;

// The faults of every row, with the width of a status in each phase.
std::vector<std::string> Faults(Phase phase) {
  const bool pei = phase == Phase::Pei;
  auto error = [&](uint64_t low) {
    return "fail:" + Hex((pei ? 0x80000000ull : 0x8000000000000000ull) | low);
  };
  return {"absent", "late", "late:1", error(0x0E), error(0x09), error(0x07)};
}

// Where a module uses what it consumes, when the default boot does not get there.
struct UsePath {
  uint32_t bootMode = 0;
  std::vector<std::string> sets;
  Json peiOps = Json::array();  // calls made after PEI dispatch, as an outside caller would
};
UsePath PathOf(const std::string& module) {
  UsePath p;
  if (module == "S3PatternPei") p.bootMode = 0x11;  // S3 resume: the pattern reset runs
  if (module == "LanWakePei")
    p.sets = {"tokens.platform.1144=07", "chipset.pm1_sts=0x8000", "chipset.pm1_cnt=0x1C00",
              "lan.pmcs=0x8100"};  // a LAN wake from S5: both tokens read, one written
  if (module == "MfgModePei")
    p.peiOps =
        Json::array({Json{{"op", "call"}, {"member", "MFG_MODE_PPI.QueryFlags"}, {"args", {5, 255, 1, 0}}},
                     Json{{"op", "call"}, {"member", "MFG_MODE_PPI.LogEvent"}, {"args", {0x12, 0x34}}}});
  return p;
}

struct Row {
  std::string module, guidName, setting, fault;
  Phase phase;
  std::string Key() const { return module + " " + setting + "=" + fault; }
};
// gtest prints a row by this in failures and test lists, instead of its bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.Key(); }

std::vector<Row> Rows() {
  std::vector<Row> rows;
  auto catalog = LoadCatalog(BuildPaths{CORVANIX_BUILD_DIR}.Manifest());
  if (!catalog.ok()) return rows;
  for (Phase phase : {Phase::Pei, Phase::Dxe}) {
    for (const ModuleDescription& m : BootModules(*catalog, phase)) {
      for (const std::string& consumed : m.consumes) {
        for (const OutsideComponentInfo& c : OutsideComponents()) {
          if (consumed != c.installs) continue;
          for (const std::string& fault : Faults(phase))
            rows.push_back({m.name, c.installs, c.name, fault, phase});
        }
      }
    }
  }
  return rows;
}

std::string Name(const Json& guidText) {
  Guid g;
  return guidText.is_string() && Guid::Parse(guidText.get<std::string>(), &g) ? GuidName(g) : guidText.dump();
}

// How a boot ended, as a record shows it: ready to boot, or which hang the watchdog diagnosed,
// without the details after that (how often ready-to-boot was signalled, the watchdog's counts).
std::string Ending(const std::string& outcome) {
  if (outcome.rfind("ready to boot", 0) == 0) return "ready to boot";
  if (outcome.rfind("hang: ", 0) == 0) return outcome.substr(0, outcome.find(" for ")) + " (watchdog)";
  return outcome;
}

// Boots a row on both engines, bounded by a small watchdog, and checks what every row must give:
// both set up, the same ending, one trace and the same answers to the calls made.
Boots BootRow(BootRequest request) {
  request.sets.push_back("watchdog.accesses=20000");
  Boots b = BootOnBothEngines(std::move(request));
  ExpectSetUpWithOneTrace(b);
  EXPECT_EQ(b.native.outcome, b.image.outcome);
  EXPECT_EQ(b.native.peiOps.dump(), b.image.peiOps.dump()) << "answers of the calls";
  return b;
}

std::map<std::string, std::string> Golden();

// The row's record as its reviewed line in FaultMatrix.golden says, or, while recording
// (CORVANIX_FAULT_MATRIX_OUT), appended to that file.
void ExpectRecorded(const std::string& key, const std::string& record) {
  if (const char* out = std::getenv("CORVANIX_FAULT_MATRIX_OUT")) {
    int fd = ::open(out, O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0) << out;
    const std::string line = record + "\n";
    EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(fd);
    return;
  }
  static const std::map<std::string, std::string> golden = Golden();
  auto it = golden.find(key);
  ASSERT_NE(it, golden.end()) << "a row that FaultMatrix.golden does not have yet:\n" << record;
  EXPECT_EQ(record, it->second) << "the row differs from its reviewed record";
}

// A parameter's name as gtest wants it: letters and digits, the rest '_'.
std::string TestName(std::string name) {
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

// What a row records: the module's dispatch statuses (a dual-mode driver returns twice), what it
// installed, the tokens and EC registers written in the whole boot (the EC transport's code and
// the DXE EC route are credited to their own modules), the policy record, the answers of calls
// made to it, and how the boot ended.
std::string Record(const Row& row, const BootResult& b) {
  std::string returns, installs, answers;
  size_t tokenSets = 0, ecWrites = 0;
  for (const Json& e : b.events) {
    const std::string kind = e["kind"];
    if (kind == "module" && e["op"] == "return" && e["name"] == row.module)
      returns += (returns.empty() ? "returned " : ", ") + Hex(e["status"].get<uint64_t>());
    if (kind == "token" && e["op"] == "set") ++tokenSets;
    if (kind == "ec" && e["dir"] == "write") ++ecWrites;
    if (e["module"] == row.module && (kind == "ppi" || kind == "protocol") && e["op"] == "install")
      installs += (installs.empty() ? "" : ",") + Name(e["guid"]) +
                  (e["status"] == 0 ? "" : "(" + Hex(e["status"].get<uint64_t>()) + ")");
  }
  const Json calls = PathOf(row.module).peiOps;
  for (size_t i = 0; i < b.peiOps.size() && i < calls.size(); ++i) {
    const Json& op = b.peiOps[i];
    std::string member = calls[i]["member"].get<std::string>();
    member = member.substr(member.find('.') + 1);
    answers += (answers.empty() ? "" : ", ") + member + " ";
    if (op.value("ok", false) && op["result"].contains("status")) {
      answers += Hex(op["result"]["status"].get<uint64_t>());
      if (op["result"].contains("result"))
        answers += " result " + Hex(op["result"]["result"].get<uint64_t>());
    } else {
      answers += op.dump();
    }
  }
  return row.Key() + ": " + (returns.empty() ? "not dispatched" : returns) + "; installs " +
         (installs.empty() ? "-" : installs) + "; boot: token sets " + std::to_string(tokenSets) +
         ", EC writes " + std::to_string(ecWrites) +
         (b.policyRecord.empty() ? "" : ", policy " + b.policyRecord) +
         (answers.empty() ? "" : "; calls " + answers) + "; " + Ending(b.outcome);
}

std::map<std::string, std::string> Golden() {
  std::map<std::string, std::string> rows;
  std::ifstream in(std::string(CORVANIX_SOURCE_DIR) + "/Sim/Faults/FaultMatrix.golden");
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    rows[line.substr(0, line.find(": "))] = line;
  }
  return rows;
}

class FaultMatrix : public ::testing::TestWithParam<Row> {};

TEST_P(FaultMatrix, EndsAsRecordedOnBothEnginesWithoutCallingThroughAMissingInterface) {
  const Row& row = GetParam();
  const UsePath path = PathOf(row.module);
  BootRequest r;
  r.bootMode = path.bootMode;
  r.sets = path.sets;
  r.sets.push_back("outside." + row.setting + "=" + row.fault);
  if (!path.peiOps.empty()) {
    r.until = BootRequest::Until::PeiEnd;
    r.peiOps = path.peiOps;
  }
  const Boots b = BootRow(r);
  ASSERT_FALSE(b.native.setupFailed) << b.native.outcome;
  EXPECT_TRUE(b.native.exitCode == 0 || b.native.outcome.rfind("hang: ", 0) == 0)
      << "neither an ending the firmware meant nor a diagnosed hang: " << b.native.outcome;

  const std::string record = Record(row, b.native);
  EXPECT_EQ(record, Record(row, b.image));
  ExpectRecorded(row.Key(), record);
}

std::string RowName(const ::testing::TestParamInfo<Row>& info) {
  return TestName(info.param.module + "_" + info.param.setting + "_" + info.param.fault);
}

INSTANTIATE_TEST_SUITE_P(Outside, FaultMatrix, ::testing::ValuesIn(Rows()), RowName);

// ---- core services ----
//
// Each PEI service and boot service the cores can fail, failing on every call by a module with
// EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES or EFI_DEVICE_ERROR, along a normal boot. A service fails
// for every module at once, so a row records the whole boot: every module that returned an error
// or never ran, the interfaces installed, the tokens and EC registers written, how it ended.
struct ServiceRow {
  std::string setting;  // pei.fail.SERVICE or dxe.fail.SERVICE
  std::string status;
  std::string Key() const { return "core " + setting + "=" + status; }
};
void PrintTo(const ServiceRow& row, std::ostream* os) { *os << row.Key(); }

std::vector<ServiceRow> ServiceRows() {
  std::vector<ServiceRow> rows;
  for (uint64_t low : {0x0Eull, 0x09ull, 0x07ull}) {
    for (std::string_view service : PeiFailableServices())
      rows.push_back({"pei.fail." + std::string(service), Hex(0x80000000ull | low)});
    for (std::string_view service : DxeFailableServices())
      rows.push_back({"dxe.fail." + std::string(service), Hex(0x8000000000000000ull | low)});
  }
  return rows;
}

// The boot's modules and the interfaces they produce, from the catalog: a row records what of
// them is missing, so that a module added to the package changes no row it plays no part in. Where
// most of a phase's producers fail alike, or most of its interfaces are missing, the row names the
// exceptions instead (`every DXE interface but ...`), so that a new producer that fails like the
// others changes no row either.
struct PhaseInventory {
  const char* name;                     // "PEI"
  std::vector<std::string> producers;   // modules that produce an interface
  std::vector<std::string> interfaces;  // GUID names, in catalog order
};
struct Inventory {
  std::vector<std::string> modules;
  std::vector<PhaseInventory> phases;
};
const Inventory& BootInventory() {
  static const Inventory inventory = [] {
    Inventory inv;
    auto catalog = LoadCatalog(BuildPaths{CORVANIX_BUILD_DIR}.Manifest());
    if (!catalog.ok()) return inv;
    for (Phase phase : {Phase::Pei, Phase::Dxe}) {
      PhaseInventory p{phase == Phase::Pei ? "PEI" : "DXE", {}, {}};
      for (const ModuleDescription& m : BootModules(*catalog, phase)) {
        inv.modules.push_back(m.name);
        if (!m.produces.empty()) p.producers.push_back(m.name);
        p.interfaces.insert(p.interfaces.end(), m.produces.begin(), m.produces.end());
      }
      inv.phases.push_back(std::move(p));
    }
    return inv;
  }();
  return inventory;
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

// When `some` holds more than half of `all` (two at least): `every WHAT but` the others, and those
// of `all` are taken out of `some`; otherwise nothing.
std::optional<std::string> MostOf(std::set<std::string>& some, const std::vector<std::string>& all,
                                  const std::string& what) {
  std::vector<std::string> others;
  size_t in = 0;
  for (const std::string& a : all) {
    if (some.count(a))
      ++in;
    else
      others.push_back(a);
  }
  if (in < 2 || in * 2 <= all.size()) return std::nullopt;
  for (const std::string& a : all) some.erase(a);
  return "every " + what + (others.empty() ? "" : " but " + Joined(others));
}

std::string BootRecord(const std::string& key, const BootResult& b) {
  std::map<std::string, std::string> returns;  // the last return of each module
  std::vector<std::string> order;
  std::set<std::string> installed;
  size_t tokenSets = 0, ecWrites = 0;
  for (const Json& e : b.events) {
    const std::string kind = e["kind"];
    if (kind == "module" && e["op"] == "dispatch" && !returns.count(e["name"])) {
      order.push_back(e["name"]);
      returns[e["name"]] = "no return";
    }
    if (kind == "module" && e["op"] == "return") returns[e["name"]] = Hex(e["status"].get<uint64_t>());
    if ((kind == "ppi" || kind == "protocol") && e["op"] == "install" && e["status"] == 0 &&
        e["module"] != "core")
      installed.insert(Name(e["guid"]));
    if (kind == "token" && e["op"] == "set") ++tokenSets;
    if (kind == "ec" && e["dir"] == "write") ++ecWrites;
  }
  const Inventory& inv = BootInventory();
  std::vector<std::string> notRun, failed, notInstalled;
  for (const std::string& m : inv.modules)
    if (!returns.count(m)) notRun.push_back(m);
  // Failures by status: most of a phase's producers failing alike as one entry, the rest one by
  // one in dispatch order.
  std::map<std::string, std::set<std::string>> byStatus;
  for (const std::string& m : order)
    if (returns[m] != "0x0") byStatus[returns[m]].insert(m);
  for (const PhaseInventory& p : inv.phases)
    for (auto& [status, modules] : byStatus)
      if (auto most = MostOf(modules, p.producers, std::string(p.name) + " producer"))
        failed.push_back(*most + " " + status);
  for (const std::string& m : order)
    if (byStatus.count(returns[m]) && byStatus[returns[m]].count(m)) failed.push_back(m + " " + returns[m]);
  for (const PhaseInventory& p : inv.phases) {
    std::set<std::string> missing;
    for (const std::string& i : p.interfaces)
      if (!installed.erase(i)) missing.insert(i);
    if (auto most = MostOf(missing, p.interfaces, std::string(p.name) + " interface"))
      notInstalled.push_back(*most);
    for (const std::string& i : p.interfaces)
      if (missing.count(i)) notInstalled.push_back(i);
  }
  const std::vector<std::string> extra(installed.begin(), installed.end());
  return key + ": " + (notRun.empty() ? "every module ran" : "not run: " + Joined(notRun)) +
         (failed.empty() ? "" : "; not 0: " + Joined(failed)) + "; " +
         (notInstalled.empty() ? "every interface installed" : "not installed: " + Joined(notInstalled)) +
         (extra.empty() ? "" : "; installed beyond the catalog: " + Joined(extra)) + "; token sets " +
         std::to_string(tokenSets) + ", EC writes " + std::to_string(ecWrites) + "; " + Ending(b.outcome);
}

class ServiceFaultMatrix : public ::testing::TestWithParam<ServiceRow> {};

TEST_P(ServiceFaultMatrix, EndsAsRecordedOnBothEngines) {
  const ServiceRow& row = GetParam();
  BootRequest r;
  r.sets = {row.setting + "=" + row.status};
  const Boots b = BootRow(r);
  ASSERT_FALSE(b.native.setupFailed) << b.native.outcome;
  EXPECT_TRUE(b.native.exitCode == 0 || b.native.outcome.rfind("hang: ", 0) == 0 ||
              b.native.outcome.find("fail") != std::string::npos)
      << "a boot that ended in neither a meant ending, a diagnosed hang nor a reported failure: "
      << b.native.outcome;
  EXPECT_EQ(b.native.outcome.rfind("fault", 0), std::string::npos) << b.native.outcome;

  const std::string record = BootRecord(row.Key(), b.native);
  EXPECT_EQ(record, BootRecord(row.Key(), b.image));
  ExpectRecorded(row.Key(), record);
}

std::string ServiceRowName(const ::testing::TestParamInfo<ServiceRow>& info) {
  return TestName(info.param.setting + "_" + info.param.status);
}

INSTANTIATE_TEST_SUITE_P(CoreServices, ServiceFaultMatrix, ::testing::ValuesIn(ServiceRows()),
                         ServiceRowName);

// The matrix is generated: without the catalog it would silently be empty.
TEST(FaultMatrixRows, TheCatalogGivesRowsAndEveryRecordedRowIsStillGenerated) {
  const std::vector<Row> rows = Rows();
  ASSERT_FALSE(rows.empty()) << "no module description consumes an outside interface";
  ASSERT_FALSE(BootInventory().modules.empty()) << "the core rows' records need the catalog";
  std::map<std::string, bool> generated;
  for (const Row& r : rows) generated[r.Key()] = true;
  for (const ServiceRow& r : ServiceRows()) generated[r.Key()] = true;
  for (const auto& [key, line] : Golden())
    EXPECT_TRUE(generated.count(key)) << "a recorded row no module has: " << line;
}

}  // namespace
}  // namespace corvanix
