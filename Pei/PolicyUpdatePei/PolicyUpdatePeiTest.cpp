// PolicyUpdatePei on the simulated board: the three bytes of the policy record, from token 1631 and
// the board inputs at ports 0x053A and 0x050C, at entry or once the policy PPI appears.
#include <Ppi/PlatformPolicy.h>
#include <gtest/gtest.h>

#include "Engine/PeiFixture.h"
#include "Engine/EcMailboxTestSupport.h"
#include "Outside/PeiOutside.h"

namespace corvanix {
namespace {

using ectest::Access;
using ectest::SameSequence;
using ectest::ToGuid;

// A PolicyUpdatePei dispatched on its own, with the policy record it filled.
class Policy {
 public:
  explicit Policy(const std::vector<std::string>& settings, uint32_t bootMode = bootmode::kFullConfiguration)
      : f_(settings, bootMode) {
    result_ = f_.Boot({"PolicyUpdatePei"});
  }
  // The record behind the PPI's unaligned pointer at byte 5; empty when the PPI is not installed.
  std::vector<uint8_t> Record() {
    Addr ppi = f_.Ppi(ToGuid(gPlatformPolicyPpiGuid));
    if (ppi == 0) return {};
    uint8_t field[4];
    f_.machine().Read(ppi + 5, field, 4);
    Addr record = Addr{field[0]} | Addr{field[1]} << 8 | Addr{field[2]} << 16 | Addr{field[3]} << 24;
    return f_.machine().ReadVector(record, PeiOutside::kPolicyRecordSize);
  }
  uint64_t EntryStatus() const { return result_.modules.at(0).status; }
  size_t NotifyRegistrations() const {
    size_t n = 0;
    for (const auto& e : f_.Events("ppi"))
      if (e["op"] == "notify" && e["module"] == "PolicyUpdatePei") ++n;
    return n;
  }
  PeiFixture& f() { return f_; }

 private:
  PeiFixture f_;
  DispatchResult result_;
};

// The record the provider starts with: byte i holds the fill plus i.
std::vector<uint8_t> Untouched() {
  std::vector<uint8_t> r(PeiOutside::kPolicyRecordSize);
  for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(PeiOutside::kPolicyRecordFill + i);
  return r;
}

// The untouched record with offsets 5, 6 and 7 as given (a negative value: left alone).
std::vector<uint8_t> Expected(int b5, int b6, int b7) {
  std::vector<uint8_t> r = Untouched();
  if (b5 >= 0) r[5] = static_cast<uint8_t>(b5);
  if (b6 >= 0) r[6] = static_cast<uint8_t>(b6);
  if (b7 >= 0) r[7] = static_cast<uint8_t>(b7);
  return r;
}

std::string Hex(const std::vector<uint8_t>& bytes) { return FormatHexBytes(bytes.data(), bytes.size()); }

std::vector<Access> BothInputs(uint8_t a, uint8_t b) { return {{false, 0x53A, a, 1}, {false, 0x50C, b, 1}}; }

TEST(PolicyUpdatePeiAtEntry, WritesTheThreeBytesFromTheTokenAndTheBoardInputs) {
  struct Case {
    const char* token1631;
    uint8_t port53a, port50c;
    int b5, b7;
  };
  for (const Case& c :
       {Case{"00", 0x00, 0x00, 0, 0}, Case{"80", 0x02, 0x00, 1, 3}, Case{"01", 0xFF, 0xFD, 1, 3},
        Case{"00", 0x02, 0x02, 0, 0}, Case{"ff", 0xFF, 0x02, 1, 0}, Case{"00", 0xFD, 0x00, 0, 0},
        Case{"00", 0x00, 0x02, 0, 0}}) {
    SCOPED_TRACE(std::string("token 1631 ") + c.token1631 + ", ports " + std::to_string(c.port53a) + "/" +
                 std::to_string(c.port50c));
    char a[32], b[32];
    std::snprintf(a, sizeof a, "ports.0x53a=0x%02X", c.port53a);
    std::snprintf(b, sizeof b, "ports.0x50c=0x%02X", c.port50c);
    Policy p({std::string("tokens.platform.1631=") + c.token1631, a, b});
    EXPECT_EQ(p.EntryStatus(), 0u) << "entry status";
    EXPECT_EQ(p.NotifyRegistrations(), 0u) << "NotifyPpi calls";
    EXPECT_EQ(Hex(p.Record()), Hex(Expected(c.b5, 2, c.b7))) << "policy record";
    EXPECT_TRUE(SameSequence("port access", BothInputs(c.port53a, c.port50c),
                             ectest::PortAccesses(p.f(), "PolicyUpdatePei")));
  }
}

TEST(PolicyUpdatePeiAtEntry, ATokenThatCannotBeReadCountsAs0) {
  // Only EFI_SUCCESS from GetToken counts; a warning or an error does not, though the value came
  // with it.
  for (const char* s :
       {"tokens.platform.1631=absent", "outside.token_store=absent", "outside.token_store=fail:0x80000007",
        "tokens.answer_status=0x00000001", "tokens.answer_status=0x80000007"}) {
    SCOPED_TRACE(s);
    std::vector<std::string> board = {"tokens.platform.1631=01", "ports.0x53a=0x02"};
    board.push_back(s);  // a later setting of the same key wins
    Policy p(board);
    EXPECT_EQ(p.EntryStatus(), 0u) << "entry status";
    EXPECT_EQ(Hex(p.Record()), Hex(Expected(0, 2, 3))) << "policy record";
  }
}

TEST(PolicyUpdatePeiOnS3Resume, LeavesTheBoardInputByteButStillReadsBothPorts) {
  Policy p({"tokens.platform.1631=05", "ports.0x53a=0x02", "ports.0x50c=0x00"}, bootmode::kS3Resume);
  EXPECT_EQ(p.EntryStatus(), 0u) << "entry status";
  EXPECT_EQ(Hex(p.Record()), Hex(Expected(1, 2, -1))) << "policy record";
  EXPECT_TRUE(
      SameSequence("port access", BothInputs(0x02, 0x00), ectest::PortAccesses(p.f(), "PolicyUpdatePei")));
}

// A boot mode that cannot be read counts as 0, not as an S3 resume: the board-input byte is written
// even when the boot is one.
TEST(PolicyUpdatePeiOnS3Resume, AFailingGetBootModeCountsAsAFullBoot) {
  for (const char* failure : {"pei.fail.GetBootMode=0x80000003", "pei.fail.GetBootMode=0x8000000E"}) {
    SCOPED_TRACE(failure);
    Policy p({"tokens.platform.1631=05", "ports.0x53a=0x02", "ports.0x50c=0x00", failure},
             bootmode::kS3Resume);
    EXPECT_EQ(p.EntryStatus(), 0u) << "entry status";
    EXPECT_EQ(Hex(p.Record()), Hex(Expected(1, 2, 3))) << "policy record";
  }
}

TEST(PolicyUpdatePeiLater, ThePolicyPpiInstalledLaterGetsTheSameRecord) {
  for (uint32_t mode : {bootmode::kFullConfiguration, bootmode::kS3Resume}) {
    SCOPED_TRACE("boot mode " + std::to_string(mode));
    const std::vector<std::string> board = {"tokens.platform.1631=01", "ports.0x53a=0xFF",
                                            "ports.0x50c=0xFD"};
    Policy early(board, mode);
    std::vector<std::string> lateBoard = board;
    lateBoard.push_back("outside.platform_policy=late");
    Policy late(lateBoard, mode);
    EXPECT_EQ(late.EntryStatus(), 0u) << "entry status: that of NotifyPpi";
    EXPECT_EQ(late.NotifyRegistrations(), 1u) << "NotifyPpi calls";
    EXPECT_EQ(early.NotifyRegistrations(), 0u) << "NotifyPpi calls with the PPI there at entry";
    ASSERT_FALSE(late.Record().empty()) << "policy PPI installed";
    EXPECT_EQ(Hex(late.Record()), Hex(early.Record())) << "policy record";
    EXPECT_EQ(Hex(late.Record()), Hex(Expected(1, 2, mode == bootmode::kS3Resume ? -1 : 3)));
  }
}

TEST(PolicyUpdatePeiNever, WithoutThePolicyPpiItOnlyWaits) {
  Policy p({"outside.platform_policy=absent"});
  EXPECT_EQ(p.EntryStatus(), 0u) << "entry status: that of NotifyPpi";
  EXPECT_EQ(p.NotifyRegistrations(), 1u) << "NotifyPpi calls";
  EXPECT_TRUE(p.f().Events("io").empty()) << "port accesses";
  EXPECT_TRUE(p.f().Events("token").empty()) << "token reads";
  EXPECT_TRUE(p.Record().empty()) << "policy PPI installed";
}

}  // namespace
}  // namespace corvanix
