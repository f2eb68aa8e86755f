// TOKEN_STORE_PPI as the modules reach it: located in a PEI phase and called through its
// function table with the IA32 argument slots, on the native engine (32-bit build) and on the
// image engine (the same calls from emulated code). Each case gives every slot a value that
// only that slot may carry, so a member that reads another slot, or the other member, fails.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Core/Depex.h"
#include "Engine/PeiPhase.h"
#include "Engine/Platform.h"
#include "Engine/PeiRun.h"
#include "Pei/PeiCore.h"
#ifdef TOKEN_STORE_ON_IMAGE_ENGINE
#include "Engine/ImageEngine.h"
#else
#include "Engine/NativePei.h"
#endif

namespace corvanix {
namespace {

constexpr uint64_t kSuccess = 0;
constexpr uint64_t kBadBufferSize = 0x80000004u;
constexpr uint64_t kBufferTooSmall = 0x80000005u;
constexpr uint64_t kInvalidParameter = 0x80000002u;
constexpr uint64_t kNotFound = 0x8000000Eu;
constexpr uint8_t kFill = 0xEE;  // what an untouched buffer byte holds

PeiEngineFactory Engine() {
#ifdef TOKEN_STORE_ON_IMAGE_ENGINE
  return ImagePeiEngine();
#else
  return NativePeiEngine();
#endif
}

// A PEI phase with the outside PPIs only, and the token store's two members.
class TokenStorePpi {
 public:
  explicit TokenStorePpi(const std::vector<std::string>& settings = {}) {
    auto s = Settings::Layered(std::nullopt, settings);
    if (!s.ok()) ADD_FAILURE() << s.error();
    platform_ = std::make_unique<Platform>(std::move(*s), bootmode::kFullConfiguration);
    engine_ = Engine()(*platform_);
    core_ = std::make_unique<PeiCore>(m(), platform_->board, platform_->stack, platform_->bootMode);
    RunPeiPhase(*platform_, *core_, {});
    Addr ppi = 0;
    if (m().IsError(core_->LocatePpi(KnownGuid("gTokenStorePpiGuid"), 0, nullptr, &ppi, "test"))) {
      ADD_FAILURE() << "TOKEN_STORE_PPI is not installed";
      return;
    }
    set_ = m().Read32(ppi);
    get_ = m().Read32(ppi + 4);
    platformSpace_ = m().AllocateCopy(KnownGuid("gPlatformTokenSpaceGuid").bytes.data(), 16, 4);
    mfgSpace_ = m().AllocateCopy(KnownGuid("gMfgModeTokenSpaceGuid").bytes.data(), 16, 4);
    otherSpace_ = m().AllocateCopy(KnownGuid("gTokenStorePpiGuid").bytes.data(), 16, 4);
  }

  Machine& m() { return engine_->machine(); }
  Platform& platform() { return *platform_; }
  Addr Space(const std::string& name) {
    return name == "platform" ? platformSpace_ : name == "mfg" ? mfgSpace_ : otherSpace_;
  }

  struct Got {
    uint64_t status;
    uint32_t size;               // *Size after the call
    std::vector<uint8_t> bytes;  // the whole buffer after the call
  };
  // GetToken (PeiServices, Token, Space, *Size, Buffer) with a buffer of `size` bytes.
  Got Get(uint32_t token, const std::string& space, uint32_t size) {
    Addr sizeCell = m().Allocate(4, 4);
    m().Write32(sizeCell, size);
    Addr buffer = Buffer(size);
    uint64_t st = Call(get_, {core_->PeiServices(), token, Space(space), sizeCell, buffer});
    return {st, m().Read32(sizeCell), m().ReadVector(buffer, std::max<uint32_t>(size, 1))};
  }
  // SetToken (PeiServices, Token, Space, Size, Buffer).
  uint64_t Set(uint32_t token, const std::string& space, const std::vector<uint8_t>& bytes) {
    Addr buffer = Buffer(static_cast<uint32_t>(bytes.size()));
    if (!bytes.empty()) m().Write(buffer, bytes.data(), bytes.size());
    return Call(set_, {core_->PeiServices(), token, Space(space), bytes.size(), buffer});
  }

 private:
  Addr Buffer(uint32_t size) {
    Addr buffer = m().Allocate(std::max<uint32_t>(size, 1), 4);
    std::vector<uint8_t> fill(std::max<uint32_t>(size, 1), kFill);
    m().Write(buffer, fill.data(), fill.size());
    return buffer;
  }
  uint64_t Call(Addr fn, const std::vector<uint64_t>& args) {
    return core_->CallPublished("TokenTestPei", fn, args) & 0xFFFFFFFFu;
  }

  std::unique_ptr<Platform> platform_;
  std::unique_ptr<PeiEngine> engine_;
  std::unique_ptr<PeiCore> core_;
  Addr set_ = 0, get_ = 0;
  Addr platformSpace_ = 0, mfgSpace_ = 0, otherSpace_ = 0;
};

std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> b) { return b; }

TEST(TokenStorePpi, GetTokenAnswersByTokenSpaceAndBufferSize) {
  // The same number in both spaces holds different values.
  TokenStorePpi t({"tokens.platform.1042=05", "tokens.mfg.1281=41000080", "tokens.platform.4000=aabb",
                   "tokens.mfg.4000=ccddeeff"});
  struct Case {
    const char* what;
    uint32_t token;
    const char* space;
    uint32_t size;
    uint64_t status;
    uint32_t sizeAfter;
    std::vector<uint8_t> buffer;
  };
  const Case cases[] = {
      {"located platform token", 1042, "platform", 1, kSuccess, 1, Bytes({0x05})},
      {"four-byte token, exact buffer", 1281, "mfg", 4, kSuccess, 4, Bytes({0x41, 0x00, 0x00, 0x80})},
      {"value shorter than the buffer", 1042, "platform", 4, kSuccess, 1, Bytes({0x05, kFill, kFill, kFill})},
      {"platform 4000", 4000, "platform", 4, kSuccess, 2, Bytes({0xAA, 0xBB, kFill, kFill})},
      {"mfg 4000", 4000, "mfg", 4, kSuccess, 4, Bytes({0xCC, 0xDD, 0xEE, 0xFF})},
      {"buffer too small: the size needed", 1281, "mfg", 2, kBufferTooSmall, 4, Bytes({kFill, kFill})},
      {"no value", 1280, "mfg", 7, kNotFound, 7, std::vector<uint8_t>(7, kFill)},
      {"number only in the other space", 1281, "platform", 4, kNotFound, 4, std::vector<uint8_t>(4, kFill)},
      {"not a token space", 1042, "other", 1, kInvalidParameter, 1, Bytes({kFill})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TokenStorePpi::Got got = t.Get(c.token, c.space, c.size);
    EXPECT_EQ(got.status, c.status) << "GetToken status";
    EXPECT_EQ(got.size, c.sizeAfter) << "*Size";
    EXPECT_EQ(got.bytes, c.buffer) << "buffer";
  }
}

TEST(TokenStorePpi, SetTokenStoresWhatGetTokenReturns) {
  TokenStorePpi t;
  EXPECT_EQ(t.Set(1280, "mfg", Bytes({1, 2, 3, 4, 5, 6, 7})), kSuccess);
  EXPECT_EQ(t.Set(1113, "platform", Bytes({0x01})), kSuccess);
  EXPECT_EQ(t.Get(1280, "mfg", 7).bytes, Bytes({1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(t.Get(1113, "platform", 1).bytes, Bytes({0x01}));
  EXPECT_EQ(t.Get(1280, "platform", 7).status, kNotFound) << "the set went to the mfg space only";
  EXPECT_EQ(t.Get(1113, "mfg", 1).status, kNotFound) << "the set went to the platform space only";

  // A located token keeps its size; the refused value is not stored.
  EXPECT_EQ(t.Set(1042, "platform", Bytes({0x07, 0x07})), kBadBufferSize);
  EXPECT_EQ(t.Get(1042, "platform", 1).bytes, Bytes({0x02})) << "factory value of 1042";
  EXPECT_EQ(t.Set(1042, "other", Bytes({0x07})), kInvalidParameter);

  // The store the rest of the boot sees holds what was set.
  TokenRead r = t.platform().tokens.Get(TokenSpace::Mfg, 1280, 7);
  EXPECT_EQ(r.value, Bytes({1, 2, 3, 4, 5, 6, 7}));
}

TEST(TokenStorePpi, AFailingStoreAnswersItsStatusAndChangesNothing) {
  for (const char* st : {"0x80000007", "0x80000003"}) {
    SCOPED_TRACE(st);
    const uint64_t status = std::stoull(st, nullptr, 16);
    TokenStorePpi t({std::string("outside.token_store=fail:") + st, "tokens.mfg.1281=41000080"});
    TokenStorePpi::Got got = t.Get(1281, "mfg", 4);
    EXPECT_EQ(got.status, status) << "GetToken status";
    EXPECT_EQ(got.size, 4u) << "*Size";
    EXPECT_EQ(got.bytes, std::vector<uint8_t>(4, kFill)) << "buffer";
    EXPECT_EQ(t.Set(1280, "mfg", Bytes({1, 2, 3, 4, 5, 6, 7})), status) << "SetToken status";
    EXPECT_EQ(t.platform().tokens.Get(TokenSpace::Mfg, 1280, 7).status, TokenStatus::NotFound)
        << "a failing store stored a value";
  }
}

// Every call is traced with what the module asked and what it got.
TEST(TokenStorePpi, CallsAreTraced) {
  TokenStorePpi t({"tokens.mfg.1281=41000080"});
  t.Get(1281, "mfg", 2);
  t.Set(1113, "platform", Bytes({0x01}));
  std::vector<std::string> seen;
  for (const auto& e : t.platform().trace.Events())
    if (e["kind"] == "token")
      seen.push_back(e["op"].get<std::string>() + " " + e["space"].get<std::string>() + " " +
                     std::to_string(e["token"].get<uint64_t>()) + " size " +
                     std::to_string(e["size"].get<uint64_t>()) + " status " +
                     std::to_string(e["status"].get<uint64_t>()) + " '" + e["bytes"].get<std::string>() +
                     "'");
  EXPECT_EQ(seen,
            (std::vector<std::string>{"get mfg 1281 size 2 status " + std::to_string(kBufferTooSmall) + " ''",
                                      "set platform 1113 size 1 status 0 '01'"}));
}

}  // namespace
}  // namespace corvanix
