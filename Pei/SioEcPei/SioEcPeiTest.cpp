// SioEcPei on the simulated board: the two PPIs it installs, and the mailbox transport behind
// them, access by access.
#include <Ppi/EcAddress.h>
#include <Ppi/EcRegister.h>
#include <gtest/gtest.h>

#include "Engine/EcMailboxTestSupport.h"

namespace corvanix {
namespace {

using ectest::Access;
using ectest::EcOp;
using ectest::ExpectedAccesses;
using ectest::SameSequence;
using ectest::ToGuid;

constexpr uint64_t kSuccess = 0;

// SioEcPei dispatched on a board; calls its PPI members as an outside caller would.
class SioEc {
 public:
  explicit SioEc(const std::vector<std::string>& settings = {}) : f_(settings) {
    result_ = f_.Boot({"SioEcPei"});
    reg_ = f_.Ppi(ToGuid(gEcRegisterPpiGuid));
    addr_ = f_.Ppi(ToGuid(gEcAddressPpiGuid));
  }

  PeiFixture& f() { return f_; }
  const DispatchResult& result() const { return result_; }
  SuperIoEc& ec() { return *SuperIoEc::On(f_.board()); }
  Addr registerPpi() const { return reg_; }
  Addr addressPpi() const { return addr_; }

  // EC_REGISTER_PPI members by slot: Read, Write, ReadTable, WriteTable.
  uint64_t CallRegister(unsigned slot, const std::vector<uint64_t>& args) {
    std::vector<uint64_t> all{f_.core().PeiServices()};
    all.insert(all.end(), args.begin(), args.end());
    return f_.Call("SioEcPei", f_.machine().Read32(reg_ + 4 * slot), all);
  }
  // EC_ADDRESS_PPI members by slot: Read, Write, Reserved.
  uint64_t CallAddress(unsigned slot, const std::vector<uint64_t>& args) {
    return f_.Call("SioEcPei", f_.machine().Read32(addr_ + 4 * slot), args);
  }

  uint64_t Read(uint64_t reg, uint8_t* value) {
    Addr out = Scratch();
    f_.machine().Write8(out, 0xEE);
    uint64_t st = CallRegister(0, {reg, out});
    *value = f_.machine().Read8(out);
    return st;
  }
  uint64_t Write(uint64_t reg, uint64_t value) { return CallRegister(1, {reg, value}); }

  // A byte of module memory for Value arguments.
  Addr Scratch() {
    if (scratch_ == 0) scratch_ = f_.machine().Allocate(16);
    return scratch_;
  }

  // The port accesses SioEcPei made since the last call of this function.
  std::vector<Access> NewAccesses() {
    std::vector<Access> all = ectest::PortAccesses(f_, "SioEcPei");
    std::vector<Access> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }

 private:
  PeiFixture f_;
  DispatchResult result_;
  Addr reg_ = 0;
  Addr addr_ = 0;
  Addr scratch_ = 0;
  size_t seen_ = 0;
};

// ---- installation ----

TEST(SioEcPeiEntry, InstallsAddressThenRegisterPpiInOneList) {
  SioEc s;
  ASSERT_EQ(s.result().modules.size(), 1u);
  EXPECT_TRUE(s.result().modules[0].ran);
  EXPECT_EQ(s.result().modules[0].status, kSuccess) << "entry status";

  std::vector<const PeiCore::InstalledPpi*> mine;
  for (const auto& p : s.f().core().Ppis())
    if (p.installer == "SioEcPei") mine.push_back(&p);
  ASSERT_EQ(mine.size(), 2u) << "PPIs installed by SioEcPei";
  EXPECT_EQ(mine[0]->guid, ToGuid(gEcAddressPpiGuid)) << "descriptor 0 GUID";
  EXPECT_EQ(mine[1]->guid, ToGuid(gEcRegisterPpiGuid)) << "descriptor 1 GUID";
  // One list: descriptor 1 directly follows descriptor 0 (12 bytes each in PEI).
  EXPECT_EQ(mine[1]->descriptor, mine[0]->descriptor + 12) << "descriptor 1 address";
  Machine& m = s.f().machine();
  EXPECT_EQ(m.Read32(mine[0]->descriptor), 0x00000010u) << "descriptor 0 flags";
  EXPECT_EQ(m.Read32(mine[1]->descriptor), 0x80000010u) << "descriptor 1 flags";
  EXPECT_EQ(mine[0]->ppi, s.addressPpi());
  EXPECT_EQ(mine[1]->ppi, s.registerPpi());

  size_t installs = 0;
  for (const auto& e : s.f().Events("ppi"))
    if (e["op"] == "install" && e["module"] == "SioEcPei") ++installs;
  EXPECT_GE(installs, 1u);
  EXPECT_TRUE(s.NewAccesses().empty()) << "the entry touches no port";
}

// A refused installation is the entry's status, and leaves neither PPI for anyone to find.
TEST(SioEcPeiEntry, AFailedInstallPpiIsTheEntryStatus) {
  for (const char* st : {"0x80000009", "0x80000002"}) {
    SCOPED_TRACE(st);
    SioEc s({std::string("pei.fail.InstallPpi=") + st});
    ASSERT_EQ(s.result().modules.size(), 1u);
    EXPECT_TRUE(s.result().modules[0].ran);
    EXPECT_EQ(s.result().modules[0].status, std::stoull(st, nullptr, 16)) << "entry status";
    EXPECT_EQ(s.registerPpi(), 0u) << "EC_REGISTER_PPI installed";
    EXPECT_EQ(s.addressPpi(), 0u) << "EC_ADDRESS_PPI installed";
  }
}

// ---- the transport through EC_REGISTER_PPI ----

TEST(SioEcTransport, WriteOnAnIdleMailboxMakesTheDocumentedAccesses) {
  // The base is read from the Super I/O for every access, whatever it is.
  for (uint16_t base : {uint16_t{0x0900}, uint16_t{0x0A00}, uint16_t{0x0000}}) {
    SCOPED_TRACE("mailbox base " + std::to_string(base));
    char setting[32];
    std::snprintf(setting, sizeof setting, "sio.ec_base=0x%04X", base);
    SioEc s({setting});
    EXPECT_EQ(s.Write(0x1234, 0x56), kSuccess) << "Write status";
    ExpectedAccesses want(base);
    want.Status(0).Status(0).DataOut(0x56).AddrHigh(0x12).AddrLow(0x34).Status(1);
    EXPECT_TRUE(SameSequence("access", want.list(), s.NewAccesses()));
    EXPECT_EQ(s.ec().Register(0x1234), 0x56) << "EC register 0x1234";
  }
}

TEST(SioEcTransport, WriteSendsNothingWhenTheStatusIsAlreadyUp) {
  // Any set bit of the status byte counts.
  for (uint8_t status : {uint8_t{0x01}, uint8_t{0x02}, uint8_t{0x10}, uint8_t{0x80}}) {
    SCOPED_TRACE("status " + std::to_string(status));
    SioEc s({"ec.regs.4660=0x77"});
    s.ec().ScriptStatus({0x00, status});  // the drain sees zero, the send loop sees `status`
    EXPECT_EQ(s.Write(0x1234, 0x56), kSuccess) << "Write status";
    ExpectedAccesses want;
    want.Status(0).Status(status);
    EXPECT_TRUE(SameSequence("access", want.list(), s.NewAccesses()));
    EXPECT_EQ(s.ec().Register(0x1234), 0x77) << "EC register 0x1234 is untouched";
  }
}

TEST(SioEcTransport, WriteResendsTheWholeRequestWhileTheStatusStaysZero) {
  SioEc s;
  s.ec().ScriptStatus({0x00, 0x00, 0x00});  // drain, first test, second test
  EXPECT_EQ(s.Write(0x02FC, 0xA0), kSuccess);
  ExpectedAccesses want;
  want.Status(0);
  want.Status(0).DataOut(0xA0).Address(0x02FC);
  want.Status(0).DataOut(0xA0).Address(0x02FC);
  want.Status(1);
  EXPECT_TRUE(SameSequence("access", want.list(), s.NewAccesses()));
}

TEST(SioEcTransport, ReadResendsOnlyTheAddressWhileTheStatusStaysZero) {
  SioEc s({"ec.regs.203=0x5C"});
  s.ec().ScriptStatus({0x00, 0x00, 0x00});  // drain, then two address sends go unanswered
  uint8_t value = 0;
  EXPECT_EQ(s.Read(0x00CB, &value), kSuccess) << "Read status";
  EXPECT_EQ(value, 0x5C) << "value read";
  ExpectedAccesses want;
  want.Status(0);
  want.Address(0x00CB).Status(0);
  want.Address(0x00CB).Status(0);
  want.Address(0x00CB).Status(1);
  want.DataIn(0x5C).Status(0);
  EXPECT_TRUE(SameSequence("access", want.list(), s.NewAccesses()));
}

TEST(SioEcTransport, ReadKeepsTheLastOfSeveralDataBytes) {
  SioEc s({"ec.regs.184=0x01"});
  s.ec().ScriptNextAnswer({0x11, 0x22, 0x33});
  uint8_t value = 0;
  EXPECT_EQ(s.Read(0x00B8, &value), kSuccess);
  EXPECT_EQ(value, 0x33) << "value read is the byte after which the status read zero";
  ExpectedAccesses want;
  want.Status(0).Address(0x00B8).Status(1);
  want.DataIn(0x11).Status(1).DataIn(0x22).Status(1).DataIn(0x33).Status(0);
  EXPECT_TRUE(SameSequence("access", want.list(), s.NewAccesses()));
}

TEST(SioEcTransport, DrainDiscardsEachPendingByteWithADelay) {
  SioEc s({"ports.0x80=0x5A"});
  s.ec().ScriptPendingData({0xA1, 0xA2});
  EXPECT_EQ(s.Write(0x0003, 0xFF), kSuccess);
  ExpectedAccesses want;
  want.Status(1).DataIn(0xA1).Delay(0x5A);
  want.Status(1).DataIn(0xA2).Delay(0x5A);
  want.Status(0);
  want.Status(0).DataOut(0xFF).Address(0x0003).Status(1);
  EXPECT_TRUE(SameSequence("access", want.list(), s.NewAccesses()));
  EXPECT_EQ(s.f().board().Io(false, 0x80, 1, 0, "test"), 0x5Au) << "port 0x80 keeps its byte";
}

TEST(SioEcTransport, ReadDrainsWhatAPreviousWriteLeftPending) {
  SioEc s({"ec.regs.5=0x42"});
  s.Write(0x0004, 0x99);  // the model leaves the answer to a write unread
  s.NewAccesses();
  uint8_t value = 0;
  s.Read(0x0005, &value);
  EXPECT_EQ(value, 0x42);
  ExpectedAccesses want;
  want.Status(1).DataIn(0x99).Delay(0x00).Status(0);
  want.Address(0x0005).Status(1).DataIn(0x42).Status(0);
  EXPECT_TRUE(SameSequence("access", want.list(), s.NewAccesses()));
}

TEST(SioEcTransport, RegisterNumberIsSentHighByteFirst) {
  struct Case {
    uint64_t slot;  // the argument slot; only its low 16 bits are the register
    uint16_t reg;
  };
  for (const Case& c : {Case{0x0003, 0x0003}, Case{0x00FF, 0x00FF}, Case{0x0100, 0x0100},
                        Case{0x02FC, 0x02FC}, Case{0xFFFF, 0xFFFF}, Case{0xABCD0003, 0x0003}}) {
    SCOPED_TRACE("register slot " + std::to_string(c.slot));
    SioEc s;
    s.Write(c.slot, 0x1E);
    uint8_t value = 0;
    s.Read(c.slot, &value);
    std::vector<Access> all = s.NewAccesses();
    std::vector<Access> address;
    for (const Access& a : all)
      if (a.out && (a.port == 0x966 || a.port == 0x967)) address.push_back(a);
    std::vector<Access> want;
    for (int op = 0; op < 2; ++op) {
      want.push_back({true, 0x966, static_cast<uint8_t>(c.reg >> 8), 1});
      want.push_back({true, 0x967, static_cast<uint8_t>(c.reg), 1});
    }
    EXPECT_TRUE(SameSequence("address byte", want, address));
    EXPECT_EQ(value, 0x1E) << "value read back";
    EXPECT_TRUE(SameSequence("ec op", std::vector<EcOp>{{true, c.reg, 0x1E}, {false, c.reg, 0x1E}},
                             ectest::EcOps(s.f())));
  }
}

TEST(SioEcTransport, WriteTakesTheLowByteOfTheValueSlot) {
  SioEc s;
  s.Write(0x0010, 0x1234);
  EXPECT_EQ(s.ec().Register(0x0010), 0x34) << "EC register 0x10";
}

// ---- register tables ----

// Writes raw table bytes into module memory, with a guard byte after them.
Addr PlaceTable(Machine& m, const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> with_guard = bytes;
  with_guard.push_back(0xC5);
  return m.AllocateCopy(with_guard.data(), with_guard.size(), 1);
}

TEST(SioEcTables, WriteTableWritesEveryRowInOrderAtAThreeByteStride) {
  SioEc s;
  // Register 3 is listed twice; both rows are written, in order.
  Addr table = PlaceTable(s.f().machine(), {0x03, 0x00, 0x1E, 0xFC, 0x02, 0xA0, 0x03, 0x00, 0x55});
  EXPECT_EQ(s.CallRegister(3, {table, 3}), kSuccess) << "WriteTable status";
  EXPECT_TRUE(SameSequence(
      "ec op", std::vector<EcOp>{{true, 0x0003, 0x1E}, {true, 0x02FC, 0xA0}, {true, 0x0003, 0x55}},
      ectest::EcOps(s.f())));
  EXPECT_EQ(s.ec().Register(3), 0x55) << "EC register 3 after both rows";
}

TEST(SioEcTables, ReadTableFillsOnlyTheValueBytes) {
  SioEc s({"ec.regs.764=0xA0", "ec.regs.13=0x04", "ec.regs.256=0x99"});
  std::vector<uint8_t> rows{0xFC, 0x02, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x01, 0x00};
  Addr table = PlaceTable(s.f().machine(), rows);
  EXPECT_EQ(s.CallRegister(2, {table, 3}), kSuccess) << "ReadTable status";
  std::vector<uint8_t> got = s.f().machine().ReadVector(table, rows.size() + 1);
  std::vector<uint8_t> want{0xFC, 0x02, 0xA0, 0x0D, 0x00, 0x04, 0x00, 0x01, 0x99, 0xC5};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "table byte " << i;
  EXPECT_TRUE(SameSequence(
      "ec op", std::vector<EcOp>{{false, 0x02FC, 0xA0}, {false, 0x000D, 0x04}, {false, 0x0100, 0x99}},
      ectest::EcOps(s.f())));
}

TEST(SioEcTables, CountIsTheLowByteOfItsSlotAndZeroMakesNoAccess) {
  struct Case {
    unsigned slot;  // ReadTable 2, WriteTable 3
    uint64_t count;
    size_t rows;
  };
  for (const Case& c :
       {Case{2, 0, 0}, Case{3, 0, 0}, Case{2, 0x100, 0}, Case{3, 0x100, 0}, Case{3, 0x0102, 2}}) {
    SCOPED_TRACE("slot " + std::to_string(c.slot) + " count " + std::to_string(c.count));
    SioEc s;
    Addr table = PlaceTable(s.f().machine(), {0x01, 0x00, 0x11, 0x02, 0x00, 0x22, 0x03, 0x00, 0x33});
    EXPECT_EQ(s.CallRegister(c.slot, {table, c.count}), kSuccess) << "table call status";
    EXPECT_EQ(ectest::EcOps(s.f()).size(), c.rows) << "EC operations";
    if (c.rows == 0) {
      EXPECT_TRUE(s.NewAccesses().empty()) << "no drain and no base lookup with count 0";
    }
  }
}

// ---- EC_ADDRESS_PPI ----

TEST(SioEcAddressPpi, RegisterNumberIsTheUpperHalfOfTheAddressWord) {
  for (uint64_t address : {uint64_t{0x00030000}, uint64_t{0x0003FFFF}, uint64_t{0x00031234}}) {
    SCOPED_TRACE("address " + std::to_string(address));
    SioEc s;
    Addr value = s.Scratch();
    s.f().machine().Write8(value, 0x1E);
    // Words 1 and 3 are not used.
    EXPECT_EQ(s.CallAddress(1, {0xDEADBEEF, address, 0xCAFEF00D, value}), kSuccess) << "Write status";
    EXPECT_TRUE(SameSequence("ec op", std::vector<EcOp>{{true, 0x0003, 0x1E}}, ectest::EcOps(s.f())));
  }
}

TEST(SioEcAddressPpi, ReadStoresTheRegisterThroughThePointer) {
  SioEc s({"ec.regs.764=0x6B"});
  Addr value = s.Scratch();
  s.f().machine().Write8(value, 0x00);
  EXPECT_EQ(s.CallAddress(0, {0, 0x02FC0000, 0, value}), kSuccess) << "Read status";
  EXPECT_EQ(s.f().machine().Read8(value), 0x6B) << "byte at Value";
  EXPECT_TRUE(SameSequence("ec op", std::vector<EcOp>{{false, 0x02FC, 0x6B}}, ectest::EcOps(s.f())));
}

TEST(SioEcAddressPpi, ReservedDoesNothing) {
  SioEc s;
  EXPECT_EQ(s.CallAddress(2, {1, 2, 3, 4, 5}), kSuccess);
  EXPECT_EQ(s.CallAddress(2, {0xFFFFFFFF, 0, 0xFFFFFFFF, 0, 0xFFFFFFFF}), kSuccess);
  EXPECT_TRUE(s.NewAccesses().empty()) << "Reserved touches no port";
}

}  // namespace
}  // namespace corvanix
