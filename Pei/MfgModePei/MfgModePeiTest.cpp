// MfgModePei on the simulated board: flag queries over token 1281 and the event record in token
// 1280, both through the outside token store.
#include <Ppi/MfgMode.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "Engine/PeiFixture.h"
#include "Engine/EcMailboxTestSupport.h"
#include "Outside/TokenStore.h"

namespace corvanix {
namespace {

using ectest::ToGuid;

constexpr uint64_t kInvalidParameter = 0x80000002u;
constexpr uint64_t kNotFound = 0x8000000Eu;
constexpr uint64_t kDeviceError = 0x80000007u;

// MFG_MODE_PPI of a MfgModePei dispatched on its own, called as an outside caller would.
class MfgMode {
 public:
  explicit MfgMode(const std::vector<std::string>& settings = {}) : f_(settings) {
    result_ = f_.Boot({"MfgModePei"});
    ppi_ = f_.Ppi(ToGuid(gMfgModePpiGuid));
  }

  struct Answer {
    uint64_t status;
    uint32_t result;
  };
  // QueryFlags(PeiServices, &result, types...); the result starts as 0xA5A5A5A5 so that an answer
  // left unwritten shows.
  Answer QueryFlags(const std::vector<uint32_t>& types) {
    Addr result = f_.machine().Allocate(4, 4);
    f_.machine().Write32(result, 0xA5A5A5A5u);
    std::vector<uint64_t> args = {f_.core().PeiServices(), result};
    for (uint32_t t : types) args.push_back(t);
    uint64_t st = f_.Call("MfgModePei", f_.machine().Read32(ppi_), args);
    return {st, f_.machine().Read32(result)};
  }
  uint64_t LogEvent(uint64_t first, uint64_t second) {
    return f_.Call("MfgModePei", f_.machine().Read32(ppi_ + 4), {f_.core().PeiServices(), first, second});
  }
  // Token 1280 as the store holds it, or "absent".
  std::string Record() const {
    TokenRead r = f_.platform().tokens.Get(TokenSpace::Mfg, 1280, 16);
    return r.status == TokenStatus::Ok ? FormatHexBytes(r.value.data(), r.value.size()) : "absent";
  }
  size_t TokenSets() const {
    size_t n = 0;
    for (const auto& e : f_.Events("token"))
      if (e["op"] == "set") ++n;
    return n;
  }

  PeiFixture& f() { return f_; }
  const DispatchResult& result() const { return result_; }
  Addr ppi() const { return ppi_; }

 private:
  mutable PeiFixture f_;
  DispatchResult result_;
  Addr ppi_ = 0;
};

std::string Hex32(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%08llX", static_cast<unsigned long long>(v));
  return buf;
}

TEST(MfgModePeiEntry, InstallsTheTwoFunctionPpiWithOneDescriptor) {
  MfgMode m;
  ASSERT_EQ(m.result().modules.size(), 1u);
  EXPECT_TRUE(m.result().modules[0].ran);
  EXPECT_EQ(m.result().modules[0].status, 0u) << "entry status";
  ASSERT_NE(m.ppi(), 0u) << "MFG_MODE_PPI located";
  size_t installs = 0;
  for (const auto& ppi : m.f().core().Ppis()) {
    if (ppi.installer != "MfgModePei") continue;
    ++installs;
    EXPECT_EQ(ppi.guid, ToGuid(gMfgModePpiGuid));
    EXPECT_EQ(m.f().machine().Read32(ppi.descriptor), 0x80000010u) << "descriptor flags";
    EXPECT_EQ(m.f().machine().ModuleAt(ppi.ppi), "MfgModePei") << "the table is constant module data";
  }
  EXPECT_EQ(installs, 1u) << "PPIs installed";
  EXPECT_TRUE(m.f().Events("token").empty()) << "the entry reads no token";
}

TEST(MfgModePeiQueryFlags, AnswersEachListedTypeInListOrder) {
  struct Case {
    const char* name;
    const char* flagWord;  // token 1281, store order
    std::vector<uint32_t> types;
    uint32_t result;
  };
  const std::vector<Case> cases = {
      {"types 5, 255, 1 set; 16 no bit; 4 clear", "41000080", {5, 255, 1, 16, 4, 0}, 0x7},
      {"token 1281 missing reads as 0", "absent", {1, 2, 3, 4, 5, 255, 0}, 0},
      {"every type of the table",
       "ffffffff",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 255, 0},
       0x7FFF},
      {"15..254 and above 255 stand for no bit", "ffffffff", {15, 16, 100, 254, 256, 511, 0x1FF, 0}, 0},
      {"negative types stand for no bit", "ffffffff", {0xFFFFFFFFu, 0x800000FFu, 0x80000001u, 0}, 0},
      {"bits 4, 5 and 16..30 belong to no type", "3000ff7f", {1, 2, 3, 4, 5, 14, 255, 0}, 0},
      {"types 5..14 take bits 6..15", "c0ff0000", {4, 5, 6, 13, 14, 0}, 0x1E},
      {"an empty list", "ffffffff", {0}, 0},
      {"a repeated type answers at each place", "01000000", {2, 1, 2, 1, 0}, 0xA},
      {"the list ends at the first 0", "ffffffff", {1, 0, 1, 1}, 0x1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MfgMode m({std::string("tokens.mfg.1281=") + c.flagWord});
    MfgMode::Answer a = m.QueryFlags(c.types);
    EXPECT_EQ(a.status, 0u) << "status";
    EXPECT_EQ(Hex32(a.result), Hex32(c.result)) << "result";
    EXPECT_EQ(m.TokenSets(), 0u) << "QueryFlags writes no token";
  }
}

TEST(MfgModePeiQueryFlags, AThirtyThirdTypeIsRefusedKeepingTheFirst32Answers) {
  struct Case {
    size_t types;
    uint64_t status;
  };
  for (const Case& c : {Case{31, 0}, Case{32, 0}, Case{33, kInvalidParameter}, Case{34, kInvalidParameter}}) {
    SCOPED_TRACE(std::to_string(c.types) + " types");
    // Every type answers: the odd places name type 1 (set), the even ones type 2 (clear).
    std::vector<uint32_t> types;
    for (size_t i = 0; i < c.types; ++i) types.push_back(i % 2 == 0 ? 1 : 2);
    types.push_back(0);
    MfgMode m({"tokens.mfg.1281=01000000"});
    MfgMode::Answer a = m.QueryFlags(types);
    EXPECT_EQ(Hex32(a.status), Hex32(c.status)) << "status";
    uint32_t expected = 0;
    for (size_t i = 0; i < c.types && i < 32; i += 2) expected |= 1u << i;
    EXPECT_EQ(Hex32(a.result), Hex32(expected)) << "result";
  }
}

TEST(MfgModePeiQueryFlags, TokenStoreErrorsComeBackWithAResultOf0) {
  struct Case {
    const char* store;
    uint64_t status;
  };
  // An error that comes with the word written is an error all the same.
  for (const Case& c :
       {Case{"outside.token_store=absent", kNotFound},
        Case{"outside.token_store=fail:0x80000007", kDeviceError},
        Case{"outside.token_store=fail:0x8000000E", 0}, Case{"tokens.answer_status=0x80000007", kDeviceError},
        Case{"tokens.answer_status=0x8000000E", 0}}) {
    SCOPED_TRACE(c.store);
    MfgMode m({c.store, "tokens.mfg.1281=ffffffff"});
    MfgMode::Answer a = m.QueryFlags({1, 2, 0});
    // A store that answers EFI_NOT_FOUND for the flag word is a word of 0, not an error.
    EXPECT_EQ(Hex32(a.status), Hex32(c.status)) << "status";
    EXPECT_EQ(Hex32(a.result), Hex32(0)) << "result";
  }
}

// A flag word answered with a warning is the word: the answers are made and the warning returned.
TEST(MfgModePeiQueryFlags, AFlagWordAnsweredWithAWarningIsAnsweredAndTheWarningReturned) {
  MfgMode m({"tokens.mfg.1281=41000080", "tokens.answer_status=0x00000004"});
  MfgMode::Answer a = m.QueryFlags({5, 255, 1, 16, 4, 0});
  EXPECT_EQ(Hex32(a.status), Hex32(4)) << "status";
  EXPECT_EQ(Hex32(a.result), Hex32(0x7)) << "result";
}

TEST(MfgModePeiLogEvent, KeepsTheFirstThreeEventsAndCountsEveryOne) {
  struct Step {
    uint64_t first, second;
    const char* record;  // token 1280 afterwards
  };
  MfgMode m;  // token 1280 missing: the first event starts from an empty record
  ASSERT_EQ(m.Record(), "absent");
  const std::vector<Step> steps = {
      {0x12, 0x34, "01120000340000"}, {0x56, 0x78, "02125600347800"},
      {0x9A, 0xBC, "0312569a3478bc"}, {0xDE, 0xF0, "0412569a3478bc"},  // the fourth is only counted
      {0x01, 0x02, "0512569a3478bc"},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i + 1));
    EXPECT_EQ(m.LogEvent(steps[i].first, steps[i].second), 0u) << "status";
    EXPECT_EQ(m.Record(), steps[i].record) << "token 1280";
  }
}

TEST(MfgModePeiLogEvent, UsesOnlyTheLowByteOfEachArgumentSlot) {
  MfgMode m;
  EXPECT_EQ(m.LogEvent(0xFFFFFF12u, 0x00000134u), 0u) << "status";
  EXPECT_EQ(m.Record(), "01120000340000") << "token 1280";
}

// The count stops at 255 rather than wrapping to 0: a wrapped count would store the next three
// events over the first three.
TEST(MfgModePeiLogEvent, TheCountStopsAt255AndTheFirstThreeEventsStay) {
  struct Case {
    const char* before;
    const char* after;
  };
  for (const Case& c : {Case{"02111200445500", "0311129944557a"}, Case{"fd111213445556", "fe111213445556"},
                        Case{"fe111213445556", "ff111213445556"}, Case{"ff111213445556", "ff111213445556"}}) {
    SCOPED_TRACE(std::string("record before ") + c.before);
    MfgMode m({std::string("tokens.mfg.1280=") + c.before});
    EXPECT_EQ(m.LogEvent(0x99, 0x7A), 0u) << "status";
    EXPECT_EQ(m.Record(), c.after) << "token 1280";
  }
}

// A store may hold a shorter record than the seven bytes read (one written by another caller of
// SetToken, or an NV file from another tool): the bytes it does not fill are 0, never what the
// stack held before.
TEST(MfgModePeiLogEvent, AShortStoredRecordIsFilledUpWithZeros) {
  struct Case {
    std::vector<uint8_t> before;
    const char* after;
  };
  for (const Case& c : {Case{{0x02, 0xaa}, "03aa0012000034"}, Case{{0x00}, "01120000340000"},
                        Case{{0x01, 0xbb, 0x00}, "02bb1200003400"}}) {
    SCOPED_TRACE("record before " + FormatHexBytes(c.before.data(), c.before.size()));
    MfgMode m;
    m.f().platform().tokens.Set(TokenSpace::Mfg, 1280, c.before);
    EXPECT_EQ(m.LogEvent(0x12, 0x34), 0u) << "status";
    EXPECT_EQ(m.Record(), c.after) << "token 1280";
  }
}

TEST(MfgModePeiLogEvent, The256thCallFindsTheRecordOfTheFirstThree) {
  MfgMode m;
  for (unsigned i = 1; i <= 256; ++i) {
    ASSERT_EQ(m.LogEvent(i, 0x100 - i), 0u) << "status of call " << i;
  }
  EXPECT_EQ(m.Record(), "ff010203fffefd") << "token 1280";
}

TEST(MfgModePeiLogEvent, TokenStoreErrorsComeBackAndNothingIsWritten) {
  struct Case {
    const char* tokenStore;
    uint64_t status;
  };
  for (const Case& c : {Case{"outside.token_store=absent", kNotFound},
                        Case{"outside.token_store=fail:0x80000007", kDeviceError},
                        Case{"tokens.answer_status=0x80000007", kDeviceError}}) {
    SCOPED_TRACE(c.tokenStore);
    MfgMode m({c.tokenStore, "tokens.mfg.1280=01aa0000bb0000"});
    EXPECT_EQ(Hex32(m.LogEvent(0x12, 0x34)), Hex32(c.status)) << "status";
    EXPECT_EQ(m.TokenSets(), 0u) << "SetToken calls";
    EXPECT_EQ(m.Record(), "01aa0000bb0000") << "token 1280";
  }
}

}  // namespace
}  // namespace corvanix
