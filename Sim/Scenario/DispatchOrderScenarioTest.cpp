// Whole-board boots in many dispatch orders (volume, reverse, shuffled with a seed), with the
// outside components arriving after the Nth module of their phase, on each engine. A PI core may
// pick any order among the modules whose dependencies hold; what the firmware promises must hold
// in every one of them. The expected values are written from the interfaces' contracts: the
// power event's acknowledge and the S5 entry, the wake record, the board identity's bytes, the
// ready-to-boot EC sequence with its port save and restore, the Y2K-rollover SMI registration.
//
// The default suite runs a share of the orders and arrival pairs, enough that a wrong dependency
// of any module fails it; CORVANIX_DISPATCH_SWEEP=full runs every pair in several orders and many
// more seeds (about three times the boots).
#include <gtest/gtest.h>

#include <cstdlib>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Engine/Boot.h"
#include "Engine/ImageEngine.h"
#include "Engine/Interfaces.h"
#include "Engine/ModuleCatalog.h"
#include "Engine/Operations.h"
#include "Trace/Trace.h"

namespace corvanix {
namespace {

using Json = nlohmann::ordered_json;

constexpr char kTokenStorePpi[] = "24C4C504-FD7E-4918-817F-33929762E543";
constexpr char kPlatformInfoPpi[] = "22074E71-BCCC-4517-8757-7995EDFD8032";
constexpr char kLanWakePpi[] = "ED883366-CC95-4AE7-AB0D-7AFBCC289856";
constexpr char kGpioTokensReadyProtocol[] = "D35DE5B7-188D-4D3D-913F-553BC2A64E4A";

// The arrival points of a phase, from the module catalog: late:0 is there from the start, late:N
// for N up to one beyond the phase's last module, which arrives only once nothing more can run.
unsigned Points(Phase phase) {
  auto catalog = LoadCatalog(FindBuildPaths().Manifest());
  if (!catalog.ok()) {
    ADD_FAILURE() << catalog.error();
    return 0;
  }
  return static_cast<unsigned>(BootModules(*catalog, phase).size()) + 2;
}

// The orders tried at one arrival point: volume and reverse order, then `seeds` shuffles whose
// seeds no other point uses (`point` numbers the points), so the sweep sees a new order in nearly
// every boot.
std::vector<std::string> Orders(unsigned point, unsigned seeds) {
  std::vector<std::string> out = {"volume", "reverse"};
  for (unsigned s = 0; s < seeds; ++s) out.push_back("shuffle:" + std::to_string(1 + point * seeds + s));
  return out;
}

// Whether CORVANIX_DISPATCH_SWEEP=full asks for the whole sweep.
bool FullSweep() {
  const char* v = std::getenv("CORVANIX_DISPATCH_SWEEP");
  return v != nullptr && std::string(v) == "full";
}

std::string Late(unsigned n) { return "late:" + std::to_string(n); }

class DispatchOrderSweep : public ::testing::TestWithParam<EngineKind> {
 protected:
  // Hundreds of boots one after another: on warm engines, as a campaign boots them (a warm boot
  // gives what the same boot gives alone; WarmStartScenarioTest holds it to that).
  void SetUp() override {
    if (GetParam() == EngineKind::Image) warm_.emplace();
  }
  void TearDown() override { warm_.reset(); }

  BootResult Boot(BootRequest r) const {
    RegisterImageEngineFactories();
    r.engine = GetParam();
    r.keepEvents = true;
    return RunBoot(r);
  }

 private:
  std::optional<ImageWarmStart> warm_;
};

// The seq of the first event that `match` picks, or nothing.
template <class Match>
std::optional<uint64_t> FirstSeq(const BootResult& b, Match match) {
  for (const Json& e : b.events)
    if (match(e)) return e["seq"].get<uint64_t>();
  return std::nullopt;
}

std::optional<uint64_t> Dispatched(const BootResult& b, const std::string& module) {
  return FirstSeq(b, [&](const Json& e) {
    return e["kind"] == "module" && e["op"] == "dispatch" && e["name"] == module;
  });
}

std::optional<uint64_t> CoreInstalled(const BootResult& b, const char* guid) {
  return FirstSeq(b, [&](const Json& e) {
    return e["module"] == "core" && (e["kind"] == "ppi" || e["kind"] == "protocol") && e["op"] == "install" &&
           e["guid"] == guid;
  });
}

// Whether the outside `guid` was installed before `module` was dispatched.
bool ThereBefore(const BootResult& b, const char* guid, const std::string& module) {
  auto installed = CoreInstalled(b, guid);
  auto dispatched = Dispatched(b, module);
  return installed && dispatched && *installed < *dispatched;
}

// What ran in `module`'s code, or on its behalf (`caller`), of the given kinds, as compact text:
// "ec w 13=0x84", "io o 0x404/4=0x3c00", "token set 1113=01".
std::vector<std::string> Accesses(const BootResult& b, const std::string& whose,
                                  const std::set<std::string>& kinds, bool asCaller = false) {
  std::vector<std::string> out;
  char text[96];
  for (const Json& e : b.events) {
    const std::string kind = e["kind"];
    if (kinds.count(kind) == 0) continue;
    const bool mine =
        asCaller ? e.value("caller", "") == whose : e["module"] == whose && !e.contains("caller");
    if (!mine) continue;
    if (kind == "ec") {
      std::snprintf(text, sizeof text, "ec %s %u=0x%02x", e["dir"] == "read" ? "r" : "w",
                    e["reg"].get<unsigned>(), e["value"].get<unsigned>());
    } else if (kind == "io") {
      std::snprintf(text, sizeof text, "io %s 0x%x/%u=0x%llx", e["dir"] == "in" ? "i" : "o",
                    e["port"].get<unsigned>(), e["width"].get<unsigned>(),
                    static_cast<unsigned long long>(e["value"].get<uint64_t>()));
    } else if (kind == "token") {
      std::snprintf(text, sizeof text, "token %s %u=%s", e["op"].get<std::string>().c_str(),
                    e["token"].get<unsigned>(), e.value("bytes", "").c_str());
    } else {
      continue;
    }
    out.push_back(text);
  }
  return out;
}

// The modules that never ran, by name.
std::set<std::string> BlockedNames(const BootResult& b) {
  std::set<std::string> out;
  for (const std::string& s : b.blocked) out.insert(s.substr(0, s.find(':')));
  return out;
}

bool Has(const std::vector<std::string>& list, const std::string& item) {
  for (const std::string& s : list)
    if (s == item) return true;
  return false;
}

// A power event on a board that has just woken from S5 through a LAN power-management event,
// with both LAN-wake settings on, the token store (or none) and the platform information
// arriving at every pair of points. Whatever the order:
// - LanWakePei installs LAN_WAKE_PPI; it records the wake (token 1113 := 1) when the platform
//   information and the token store were there at its entry, and writes nothing otherwise;
// - PowerEventPei reads EC register 13 (0x04), writes 0x84 (bit 7 set, the rest as read) and hands
//   over to ArmWakeAndPowerOff, which reads token 1144 then 1042 and rewrites GPE0_EN when the
//   store is there (both settings on), skips both when it is not, and on every path ends with
//   the two PM1_CNT writes (SLP_TYP 7 without, then with SLP_EN) and the power going.
TEST_P(DispatchOrderSweep, PowerEventAndWakeRecordHoldInEveryOrderAndArrival) {
  const unsigned peiPoints = Points(Phase::Pei);
  constexpr unsigned kPmBase = 0x400;
  std::set<std::vector<std::string>> peiOrders;
  unsigned boots = 0, recorded = 0, withSettings = 0;
  // The token store also at one point more: never (absent).
  for (unsigned store = 0; store <= peiPoints; ++store) {
    for (unsigned info = 0; info < peiPoints; ++info) {
      const std::string storeWhen = store == peiPoints ? "absent" : Late(store);
      // The whole sweep: every pair of points in one of the fixed orders (volume or reverse, in
      // turn) and two shuffles. The default one: each pair in one of those four orders, in turn.
      // Without a store a fixed order and a shuffle are kept (the whole sweep: all four), so a
      // board that simply has none is also booted in volume order.
      const unsigned point = store * peiPoints + info;
      std::vector<std::string> orders = Orders(point, 2);
      if (!FullSweep())
        orders = store < peiPoints ? std::vector<std::string>{orders[point % 4]}
                                   : std::vector<std::string>{orders[info % 2], orders[2 + info % 2]};
      else if (store < peiPoints)
        orders.erase(orders.begin() + ((store + info) % 2 == 0 ? 1 : 0));
      for (const std::string& order : orders) {
        SCOPED_TRACE(order + " token_store=" + storeWhen + " platform_info=" + Late(info));
        BootRequest r;
        r.sets = {"dispatch.order=" + order,
                  "outside.token_store=" + storeWhen,
                  "outside.platform_info=" + Late(info),
                  "platform.pm_base=0x0400",
                  "ec.regs.13=0x04",
                  "tokens.platform.1144=07",
                  "tokens.platform.1042=01",
                  "chipset.pm1_sts=0x8000",      // WAK_STS
                  "chipset.pm1_cnt=0x00001C00",  // SLP_TYP 7: from S5
                  "lan.pmcs=0x8000"};            // PME status
        BootResult b = Boot(r);
        ++boots;
        ASSERT_FALSE(b.setupFailed) << b.outcome;
        EXPECT_EQ(b.result, "powered_off") << b.outcome;
        EXPECT_EQ(b.outcome, "powered off (S5) in PowerEventPei");

        std::vector<std::string> pei;
        for (const Json& e : b.events)
          if (e["kind"] == "module" && e["op"] == "dispatch" && e["phase"] == "pei") pei.push_back(e["name"]);
        peiOrders.insert(pei);

        // LanWakePei: the PPI on every path, the record only with both interfaces at entry.
        EXPECT_TRUE(FirstSeq(b, [](const Json& e) {
          return e["module"] == "LanWakePei" && !e.contains("caller") && e["kind"] == "ppi" &&
                 e["op"] == "install" && e["guid"] == kLanWakePpi && e["status"] == 0;
        }));
        const bool recordable =
            ThereBefore(b, kTokenStorePpi, "LanWakePei") && ThereBefore(b, kPlatformInfoPpi, "LanWakePei");
        recorded += recordable;
        const std::vector<std::string> lanWake = Accesses(b, "LanWakePei", {"token"});
        EXPECT_EQ(Has(lanWake, "token set 1113=01"), recordable);

        // PowerEventPei: the acknowledge, then the power-off sequence.
        const std::vector<std::string> ec = Accesses(b, "PowerEventPei", {"ec"}, /*asCaller=*/true);
        EXPECT_EQ(ec, (std::vector<std::string>{"ec r 13=0x04", "ec w 13=0x84"}));
        const bool settings = ThereBefore(b, kTokenStorePpi, "PowerEventPei");
        withSettings += settings;
        const std::vector<std::string> off = Accesses(b, "PowerEventPei", {"io", "token"}, /*asCaller=*/true);
        std::vector<std::string> tokens;
        for (const std::string& a : off)
          if (a.rfind("token ", 0) == 0) tokens.push_back(a);
        const std::vector<std::string> settingReads = {"token get 1144=07", "token get 1042=01"};
        EXPECT_EQ(tokens, settings ? settingReads : std::vector<std::string>());
        bool gpe0EnRewritten = false;
        std::vector<std::string> pm1Cnt;
        char port[32];
        std::snprintf(port, sizeof port, "io o 0x%x/4=", kPmBase + 0x28);
        for (const std::string& a : off) gpe0EnRewritten |= a.rfind(port, 0) == 0;
        std::snprintf(port, sizeof port, "io o 0x%x/4=", kPmBase + 0x04);
        for (const std::string& a : off)
          if (a.rfind(port, 0) == 0) pm1Cnt.push_back(a.substr(a.find('=') + 1));
        EXPECT_EQ(gpe0EnRewritten, settings) << "GPE0_EN is rewritten only when LAN wake is allowed";
        EXPECT_EQ(pm1Cnt, (std::vector<std::string>{"0x1c00", "0x3c00"}));
      }
    }
  }
  // The sweep saw both sides of each condition and more than one order.
  EXPECT_GT(recorded, 0u);
  EXPECT_LT(recorded, boots);
  EXPECT_GT(withSettings, 0u);
  EXPECT_LT(withSettings, boots);
  EXPECT_GT(peiOrders.size(), boots / 4);
}

// A boot without a power event, the token store and the platform policy each arriving at every
// point or never, the platform information there or never. Whatever the order:
// - every PEI module runs, but PowerEventPei when there is no platform information (its power-off
//   sequence has no path without it);
// - EcInitPei reads EC registers 0xCB and 0xB8, then writes its 68 rows, from 0x2FC=0xA0 to
//   0x2D2=0x00, once the EC route is there;
// - LanWakePei installs LAN_WAKE_PPI;
// - the policy update writes offset 6 := 2, offset 5 := 1 exactly when the store was there when the
//   update ran (at the entry, or at the policy's arrival when it came later; token 1631 is 1), and
//   offset 7 := 3 (input A 1, input B 0).
TEST_P(DispatchOrderSweep, EveryPeiModuleKeepsItsPromisesInEveryOrderAndArrival) {
  const unsigned peiPoints = Points(Phase::Pei);
  constexpr char kPolicyPpi[] = "150CE416-EE63-46B6-8BA3-7322BBE04637";
  unsigned boots = 0, policyWithToken = 0;
  for (const bool info : {true, false}) {
    for (unsigned store = 0; store <= peiPoints; ++store) {
      for (unsigned policy = 0; policy <= peiPoints; ++policy) {
        // A third of the pairs without the information; the default sweep takes a third of those.
        const unsigned share = FullSweep() ? 1 : 3;
        if (info ? (store + 2 * policy) % share != 0 : (store + policy) % (3 * share) != 0) continue;
        const std::string storeWhen = store == peiPoints ? "absent" : Late(store);
        const std::string policyWhen = policy == peiPoints ? "absent" : Late(policy);
        const unsigned point = (info ? 0 : 1000) + store * (peiPoints + 1) + policy;
        const std::string order = Orders(point, 1)[point % 3];
        SCOPED_TRACE(order + " token_store=" + storeWhen + " platform_policy=" + policyWhen +
                     (info ? "" : " platform_info=absent"));
        BootRequest r;
        r.sets = {"dispatch.order=" + order,
                  "outside.token_store=" + storeWhen,
                  "outside.platform_policy=" + policyWhen,
                  std::string("outside.platform_info=") + (info ? "present" : "absent"),
                  "tokens.platform.1631=01",
                  "ports.0x53a=0x02"};
        r.until = BootRequest::Until::PeiEnd;
        BootResult b = Boot(r);
        ++boots;
        ASSERT_FALSE(b.setupFailed) << b.outcome;
        EXPECT_EQ(BlockedNames(b), info ? std::set<std::string>() : std::set<std::string>{"PowerEventPei"});

        const std::vector<std::string> ecInit = Accesses(b, "EcInitPei", {"ec"}, /*asCaller=*/true);
        ASSERT_EQ(ecInit.size(), 70u);
        EXPECT_EQ(ecInit[0], "ec r 203=0x00");
        EXPECT_EQ(ecInit[1], "ec r 184=0x00");
        EXPECT_EQ(ecInit[2], "ec w 764=0xa0");
        EXPECT_EQ(ecInit[69], "ec w 722=0x00");
        unsigned writes = 0;
        for (const std::string& a : ecInit) writes += a.rfind("ec w ", 0) == 0;
        EXPECT_EQ(writes, 68u);

        EXPECT_TRUE(FirstSeq(b, [](const Json& e) {
          return e["module"] == "LanWakePei" && !e.contains("caller") && e["kind"] == "ppi" &&
                 e["op"] == "install" && e["guid"] == kLanWakePpi && e["status"] == 0;
        }));

        if (policy == peiPoints) {
          EXPECT_EQ(b.policyRecord, "");
          continue;
        }
        auto policyAt = CoreInstalled(b, kPolicyPpi);
        auto entryAt = Dispatched(b, "PolicyUpdatePei");
        auto storeAt = CoreInstalled(b, kTokenStorePpi);
        ASSERT_TRUE(policyAt && entryAt);
        const bool withToken = storeAt && *storeAt < std::max(*policyAt, *entryAt);
        policyWithToken += withToken;
        ASSERT_GE(b.policyRecord.size(), 16u);
        EXPECT_EQ(b.policyRecord.substr(10, 6), withToken ? "010203" : "000203") << b.policyRecord;
      }
    }
  }
  EXPECT_GT(policyWithToken, 0u);
  EXPECT_LT(policyWithToken, boots);
}

// An S3 resume, the resume trigger arriving at every point: in every order S3PatternPei writes
// 0x1E to EC register 3 exactly once, through the EC route.
TEST_P(DispatchOrderSweep, TheS3PatternIsWrittenOnceInEveryOrderAndArrival) {
  const unsigned peiPoints = Points(Phase::Pei);
  for (unsigned n = 0; n < peiPoints; ++n) {
    for (const std::string& order : Orders(100 + n, 2)) {
      SCOPED_TRACE(order + " resume_trigger=" + Late(n));
      BootRequest r;
      r.bootMode = 0x11;
      r.sets = {"dispatch.order=" + order, "outside.resume_trigger=" + Late(n)};
      r.until = BootRequest::Until::PeiEnd;
      BootResult b = Boot(r);
      ASSERT_FALSE(b.setupFailed) << b.outcome;
      EXPECT_TRUE(b.blocked.empty()) << b.blocked.front();
      EXPECT_EQ(Accesses(b, "S3PatternPei", {"ec"}, /*asCaller=*/true), (std::vector<std::string>{"ec w 3=0x1e"}));
    }
  }
}

// A normal boot with the EC route, the token registry, the SMM base and the ICHn dispatch
// protocol each arriving at another point, every point in turn. Whatever the order:
// - BOARD_ID_PROTOCOL holds 06 00 00 00 06 (straps 1, 1, 0: strap value 6, board 6), and
//   GPIO_TOKENS_READY_PROTOCOL is installed;
// - ready-to-boot writes 0x1E to EC register 3 (EcPatternDxe) and, with ports 0xC16-0xC1A read,
//   zeroed, then restored around them, the eight writes 15=5C, 15=23, 15=14, 15=08, 15=01,
//   0x39C=FF, 13=08, 15=80 (EcReadyToBootDxe);
// - the Y2K-rollover handler (type 6) is registered once in SMM, and the SMI reaches it.
TEST_P(DispatchOrderSweep, DxePromisesHoldInEveryOrderAndArrival) {
  const unsigned dxePoints = Points(Phase::Dxe);
  const std::vector<std::string> readyToBoot = {
      "io i 0xc16/1=0x11", "io i 0xc17/1=0x22", "io i 0xc18/1=0x33", "io i 0xc19/1=0x44", "io i 0xc1a/1=0x55",
      "io o 0xc16/1=0x0",  "io o 0xc17/1=0x0",  "io o 0xc18/1=0x0",  "io o 0xc19/1=0x0",  "io o 0xc1a/1=0x0",
      "ec w 15=0x5c",      "ec w 15=0x23",      "ec w 15=0x14",      "ec w 15=0x08",      "ec w 15=0x01",
      "ec w 924=0xff",     "ec w 13=0x08",      "ec w 15=0x80",      "io o 0xc16/1=0x11", "io o 0xc17/1=0x22",
      "io o 0xc18/1=0x33", "io o 0xc19/1=0x44", "io o 0xc1a/1=0x55"};
  std::set<std::vector<std::string>> dxeOrders;
  unsigned boots = 0;
  for (unsigned n = 0; n < dxePoints; ++n) {
    for (const std::string& order : Orders(n, FullSweep() ? 10 : 2)) {
      ++boots;
      const std::string ec = Late(n), registry = Late((n + 6) % dxePoints),
                        smmBase = Late((n + 12) % dxePoints), ichn = Late((n + 18) % dxePoints);
      SCOPED_TRACE(order + " ec_register_protocol=" + ec + " token_registry=" + registry +
                   " smm_base=" + smmBase + " ichn_dispatch=" + ichn);
      BootRequest r;
      r.sets = {"dispatch.order=" + order,
                "outside.ec_register_protocol=" + ec,
                "outside.token_registry=" + registry,
                "outside.smm_base=" + smmBase,
                "outside.ichn_dispatch=" + ichn,
                "straps=6",
                "ports.0xc16=0x11",
                "ports.0xc17=0x22",
                "ports.0xc18=0x33",
                "ports.0xc19=0x44",
                "ports.0xc1a=0x55"};
      r.until = BootRequest::Until::DxeDispatchEnd;
      r.smiY2k = 1;
      r.dxeOp = [](Platform&, DxeCore& core, Machine& m) -> Result<Json> {
        Json answer = Json::object();
        Addr id = core.LocateProtocol(*InterfaceGuid("BOARD_ID_PROTOCOL"));
        answer["board_id"] = id == 0 ? Json(nullptr) : Json(*DumpBytes(m, id, {}, 5));
        // Then the boot manager's signal, as a full boot gives it.
        if (auto stop = core.SignalReadyToBoot(1)) return Fail("ready-to-boot stopped: " + stop->reason);
        return answer;
      };
      BootResult b = Boot(r);
      ASSERT_FALSE(b.setupFailed) << b.outcome;
      ASSERT_EQ(b.exitCode, 0) << b.outcome;
      EXPECT_TRUE(b.blocked.empty()) << b.blocked.front();

      std::vector<std::string> dxe;
      for (const Json& e : b.events)
        if (e["kind"] == "module" && e["op"] == "dispatch" && e["phase"] == "dxe") dxe.push_back(e["name"]);
      dxeOrders.insert(dxe);

      ASSERT_TRUE(b.dxeAnswer.has_value());
      EXPECT_EQ((*b.dxeAnswer)["board_id"], Json({6, 0, 0, 0, 6})) << "BOARD_ID_PROTOCOL bytes";
      EXPECT_TRUE(FirstSeq(b, [](const Json& e) {
        return e["module"] == "GpioTokenDxe" && e["kind"] == "protocol" && e["op"] == "install" &&
               e["guid"] == kGpioTokensReadyProtocol && e["status"] == 0;
      }));

      EXPECT_EQ(Accesses(b, "EcPatternDxe", {"ec", "io"}), (std::vector<std::string>{"ec w 3=0x1e"}));
      EXPECT_EQ(Accesses(b, "EcReadyToBootDxe", {"ec", "io"}), readyToBoot);

      std::vector<std::string> smi;
      for (const Json& e : b.events)
        if (e["kind"] == "smi" && e["module"] == "Y2kSmiSmm")
          smi.push_back(e["op"].get<std::string>() + " " + std::to_string(e["type"].get<unsigned>()));
      EXPECT_EQ(smi, (std::vector<std::string>{"register 6", "dispatch 6"}));
    }
  }
  EXPECT_GT(dxeOrders.size(), boots / 2);
}

// A registry that answers every call with an error, or none at all, in every order, the EC route
// arriving at every point or never:
// - with a failing registry GpioTokenDxe returns the registry's error and BoardIdDxe still installs
//   its protocol with the straps unread (05 00 00 00 00);
// - only the drivers waiting for what never comes stay undispatched: the two EC drivers without
//   the route, GpioTokenDxe without the registry and BoardIdDxe, which follows it.
TEST_P(DispatchOrderSweep, AFailingOrMissingOutsideDriverHoldsBackOnlyItsUsers) {
  const unsigned dxePoints = Points(Phase::Dxe);
  constexpr uint64_t kDeviceError = 0x8000000000000007ull;
  for (const bool registryThere : {true, false}) {
    // Every third point, then one past the last: never.
    for (unsigned n = 0; n < dxePoints + 3; n += 3) {
      const std::string ec = n >= dxePoints ? "absent" : Late(n);
      for (const std::string& order : Orders(n + (registryThere ? 0 : 100), FullSweep() ? (registryThere ? 6 : 2) : 1)) {
        SCOPED_TRACE(order + " ec_register_protocol=" + ec + (registryThere ? "" : " token_registry=absent"));
        BootRequest r;
        r.sets = {"dispatch.order=" + order,
                  std::string("outside.token_registry=") + (registryThere ? "fail:0x8000000000000007" : "absent"),
                  "outside.ec_register_protocol=" + ec, "straps=6"};
        r.until = BootRequest::Until::DxeDispatchEnd;
        r.dxeOp = [](Platform&, DxeCore& core, Machine& m) -> Result<Json> {
          Addr id = core.LocateProtocol(*InterfaceGuid("BOARD_ID_PROTOCOL"));
          return id == 0 ? Json(nullptr) : Json(*DumpBytes(m, id, {}, 5));
        };
        BootResult b = Boot(r);
        ASSERT_EQ(b.exitCode, 0) << b.outcome;
        std::set<std::string> waiting;
        if (ec == "absent") waiting.insert({"EcPatternDxe", "EcReadyToBootDxe"});
        if (!registryThere) waiting.insert({"GpioTokenDxe", "BoardIdDxe"});
        EXPECT_EQ(BlockedNames(b), waiting);
        if (!registryThere) continue;
        ASSERT_TRUE(b.dxeAnswer.has_value());
        EXPECT_EQ(*b.dxeAnswer, Json({5, 0, 0, 0, 0})) << "BOARD_ID_PROTOCOL bytes";
        std::vector<std::pair<std::string, uint64_t>> returns;
        for (const Json& e : b.events)
          if (e["kind"] == "module" && e["op"] == "return" &&
              (e["name"] == "GpioTokenDxe" || e["name"] == "BoardIdDxe"))
            returns.push_back({e["name"], e["status"]});
        EXPECT_EQ(returns, (std::vector<std::pair<std::string, uint64_t>>{{"GpioTokenDxe", kDeviceError},
                                                                          {"BoardIdDxe", 0}}));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, DispatchOrderSweep,
                         ::testing::Values(EngineKind::Native, EngineKind::Image),
                         [](const ::testing::TestParamInfo<EngineKind>& p) {
                           return std::string(p.param == EngineKind::Native ? "Native" : "Image");
                         });

}  // namespace
}  // namespace corvanix
