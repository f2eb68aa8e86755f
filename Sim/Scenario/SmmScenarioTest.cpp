// Whole-board boots of the dual-mode Y2K-rollover driver, on both engines with identical traces:
// the boot-services run that has the image loaded into SMRAM, the SMM run that registers the
// handler, the SMIs raised after DXE, and what each missing or failing SMM service leads to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BothEngines.h"
#include "Engine/Boot.h"
#include "Engine/ImageEngine.h"
#include "Trace/Trace.h"

namespace corvanix {
namespace {

using Json = nlohmann::ordered_json;
constexpr char kDriver[] = "Y2kSmiSmm";

Boots BootBoth(const std::vector<std::string>& sets, unsigned smis = 0) {
  BootRequest r;
  r.sets = sets;
  r.smiY2k = smis;
  Boots b = BootOnBothEngines(r);
  ExpectSetUpWithOneTrace(b);
  EXPECT_EQ(b.native.exitCode, 0) << b.native.outcome;
  EXPECT_EQ(b.image.exitCode, 0) << b.image.outcome;
  return b;
}

// The driver's runs as `phase:status`, in the order they returned.
std::vector<std::string> Runs(const BootResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.events)
    if (e["kind"] == "module" && e["op"] == "return" && e["name"] == kDriver)
      out.push_back(e["phase"].get<std::string>() + ":" + std::to_string(e["status"].get<uint64_t>()));
  return out;
}

std::vector<std::string> Smis(const BootResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.events)
    if (e["kind"] == "smi")
      out.push_back(e["phase"].get<std::string>() + ":" + e["module"].get<std::string>() + ":" +
                    e["op"].get<std::string>() + ":" + std::to_string(e["type"].get<uint32_t>()));
  return out;
}

constexpr uint64_t kErr = 1ull << 63;
std::string St(uint64_t code) { return std::to_string(code == 0 ? 0 : kErr | code); }

TEST(SmmScenario, DefaultBootRunsTheDriverTwiceAndRegistersSource6) {
  Boots b = BootBoth({});
  // The SMM copy returns first: it runs inside the boot-services copy's Register call.
  EXPECT_EQ(Runs(b.image), (std::vector<std::string>{"smm:0", "dxe:0"}));
  EXPECT_EQ(Smis(b.image), (std::vector<std::string>{"smm:Y2kSmiSmm:register:6"}));
}

TEST(SmmScenario, EachRaisedSmiDispatchesTheHandlerInSmm) {
  Boots b = BootBoth({}, 3);
  std::vector<std::string> expected = {"smm:Y2kSmiSmm:register:6"};
  for (int i = 0; i < 3; ++i) {
    expected.push_back("smm:core:raise:6");
    expected.push_back("smm:Y2kSmiSmm:dispatch:6");
  }
  EXPECT_EQ(Smis(b.native), expected);
  EXPECT_NE(b.image.log.find("SMM"), std::string::npos) << b.image.log;
}

TEST(SmmScenario, MissingOrFailingServicesGiveTheirStatus) {
  struct Case {
    std::vector<std::string> sets;
    std::vector<std::string> runs;
    size_t registrations;
  };
  const Case cases[] = {
      // The driver waits for both SMM services: without one it is never dispatched; when one
      // comes late the driver runs then and registers as on a normal boot.
      {{"outside.smm_base=absent"}, {}, 0},
      {{"outside.ichn_dispatch=absent"}, {}, 0},
      {{"outside.smm_base=late"}, {"smm:0", "dxe:0"}, 1},
      {{"outside.ichn_dispatch=late"}, {"smm:0", "dxe:0"}, 1},
      // A failing SMM base: one run, nothing loaded, the entry still succeeds.
      {{"outside.smm_base=fail:0x8000000000000007"}, {"dxe:0"}, 0},
      // The SMM run returns the ICHn protocol's status; the boot-services run does not look.
      {{"outside.ichn_dispatch=fail:0x8000000000000009"}, {"smm:" + St(9), "dxe:0"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sets[0]);
    Boots b = BootBoth(c.sets, 1);
    EXPECT_EQ(Runs(b.image), c.runs);
    size_t registrations = 0, dispatches = 0;
    for (const std::string& s : Smis(b.image)) {
      registrations += s.find(":register:") != std::string::npos;
      dispatches += s.find(":dispatch:") != std::string::npos;
    }
    EXPECT_EQ(registrations, c.registrations) << "ICHn registrations";
    EXPECT_EQ(dispatches, c.registrations) << "handler dispatches of the one SMI raised";
  }
}

TEST(SmmScenario, TheSmmCopyIsASecondImageWithItsOwnPlace) {
  // The SMM run is a second loaded copy: it starts from NULL globals and looks the SMM base up
  // itself, and the ICHn registration is credited to the driver by the address of the code that
  // called, which only a loaded copy of it can give.
  Boots b = BootBoth({}, 1);
  size_t loads = 0;
  for (const auto& e : b.image.events)
    if (e["kind"] == "protocol" && e["op"] == "locate" && e["module"] == kDriver &&
        e["guid"] == "1390954D-DA95-4227-9328-7282C217DAA8")
      ++loads;
  EXPECT_EQ(loads, 2u) << "each copy looks the SMM base up for itself";
}

}  // namespace
}  // namespace corvanix
