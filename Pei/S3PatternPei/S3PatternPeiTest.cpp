// S3PatternPei on the simulated board: the pattern reset on S3 resume, once per notification of
// the resume trigger.
#include <Ppi/EcRegister.h>
#include <Ppi/ResumeTrigger.h>
#include <gtest/gtest.h>

#include "Engine/EcMailboxTestSupport.h"

namespace corvanix {
namespace {

using ectest::EcOp;
using ectest::SameSequence;
using ectest::ToGuid;

size_t NotifyRegistrations(const PeiFixture& f) {
  size_t n = 0;
  for (const auto& e : f.Events("ppi"))
    if (e["op"] == "notify" && e["module"] == "S3PatternPei") ++n;
  return n;
}

const DispatchRecord* Record(const DispatchResult& r, const std::string& name) {
  for (const auto& m : r.modules)
    if (m.name == name) return &m;
  return nullptr;
}

TEST(S3PatternPeiEntry, OnlyS3ResumeRegistersTheNotification) {
  struct Case {
    uint32_t mode;
    size_t registrations;
  };
  for (const Case& c : {Case{bootmode::kFullConfiguration, 0}, Case{bootmode::kRecovery, 0}, Case{0x05, 0},
                        Case{0x10, 0}, Case{bootmode::kS3Resume, 1}}) {
    SCOPED_TRACE("boot mode " + std::to_string(c.mode));
    PeiFixture f({"ec.regs.3=0x44"}, c.mode);
    DispatchResult r = f.Boot({"SioEcPei", "S3PatternPei"});
    const DispatchRecord* rec = Record(r, "S3PatternPei");
    ASSERT_NE(rec, nullptr);
    EXPECT_TRUE(rec->ran);
    EXPECT_EQ(rec->status, 0u) << "entry status";
    EXPECT_EQ(NotifyRegistrations(f), c.registrations) << "NotifyPpi calls";
    if (c.registrations == 0) {
      EXPECT_TRUE(ectest::EcOps(f).empty()) << "EC operations";
    }
  }
}

// The entry does not look at what NotifyPpi returned: a refused registration still ends in
// EFI_SUCCESS, and nothing is written when the trigger comes.
TEST(S3PatternPeiEntry, AFailedNotifyPpiIsIgnored) {
  for (const char* st : {"0x80000009", "0x80000002"}) {
    SCOPED_TRACE(st);
    PeiFixture f({"ec.regs.3=0x44", std::string("pei.fail.NotifyPpi=") + st}, bootmode::kS3Resume);
    DispatchResult r = f.Boot({"SioEcPei", "S3PatternPei"});
    const DispatchRecord* rec = Record(r, "S3PatternPei");
    ASSERT_NE(rec, nullptr);
    EXPECT_TRUE(rec->ran);
    EXPECT_EQ(rec->status, 0u) << "entry status";
    EXPECT_EQ(NotifyRegistrations(f), 1u) << "NotifyPpi calls";
    EXPECT_TRUE(ectest::EcOps(f).empty()) << "EC operations";
    EXPECT_EQ(SuperIoEc::On(f.board())->Register(3), 0x44) << "EC register 3";
  }
}

TEST(S3PatternPeiResume, WithoutTheTriggerRegister3IsUntouched) {
  PeiFixture f({"ec.regs.3=0x44", "outside.resume_trigger=absent"}, bootmode::kS3Resume);
  f.Boot({"SioEcPei", "S3PatternPei"});
  EXPECT_EQ(NotifyRegistrations(f), 1u) << "NotifyPpi calls";
  EXPECT_TRUE(ectest::EcOps(f).empty()) << "EC operations";
  EXPECT_EQ(SuperIoEc::On(f.board())->Register(3), 0x44) << "EC register 3";
}

TEST(S3PatternPeiResume, EachTriggerNotificationWrites1EOnce) {
  // present: installed before S3PatternPei runs; late: installed after the first pass.
  for (const char* when : {"present", "late"}) {
    SCOPED_TRACE(std::string("resume trigger ") + when);
    PeiFixture f({"ec.regs.3=0x44", std::string("outside.resume_trigger=") + when}, bootmode::kS3Resume);
    f.Boot({"SioEcPei", "S3PatternPei"});
    EXPECT_TRUE(SameSequence("ec op", std::vector<EcOp>{{true, 3, 0x1E}}, ectest::EcOps(f)));
    EXPECT_EQ(SuperIoEc::On(f.board())->Register(3), 0x1E) << "EC register 3";

    // A second installation of the trigger is a second notification.
    f.core().InstallHostPpi(ToGuid(gResumeTriggerPpiGuid), f.machine().Allocate(8, 8), "test");
    EXPECT_TRUE(SameSequence("ec op", std::vector<EcOp>{{true, 3, 0x1E}, {true, 3, 0x1E}}, ectest::EcOps(f)));
  }
}

TEST(S3PatternPeiResume, WaitsForTheEcRegisterPpiBeforeItRuns) {
  PeiFixture f({"ec.regs.3=0x44"}, bootmode::kS3Resume);
  DispatchResult r = f.Boot({"S3PatternPei"});
  ASSERT_EQ(r.modules.size(), 1u);
  EXPECT_FALSE(r.modules[0].ran) << "dispatched without EC_REGISTER_PPI";
  EXPECT_EQ(SuperIoEc::On(f.board())->Register(3), 0x44) << "EC register 3";
}

// Run past its dependency on purpose: the notification then finds no EC_REGISTER_PPI.
TEST(S3PatternPeiResume, WithoutEcRegisterPpiTheCallbackCallsNothing) {
  PeiFixture f({"ec.regs.3=0x44"}, bootmode::kS3Resume);
  Addr entry = f.Entry("S3PatternPei");
  EXPECT_EQ(f.Call("S3PatternPei", entry, {0, f.core().PeiServices()}), 0u) << "entry status";
  f.core().InstallHostPpi(ToGuid(gResumeTriggerPpiGuid), f.machine().Allocate(8), "test");
  size_t failedLocates = 0;
  for (const auto& e : f.Events("ppi")) {
    if (e["op"] == "locate" && e["module"] == "S3PatternPei" &&
        e["guid"] == ToGuid(gEcRegisterPpiGuid).ToString()) {
      EXPECT_EQ(e["status"], 0x8000000Eu) << "LocatePpi status";
      ++failedLocates;
    }
  }
  EXPECT_EQ(failedLocates, 1u) << "LocatePpi calls for EC_REGISTER_PPI";
  EXPECT_TRUE(f.Events("io").empty()) << "port accesses";
  EXPECT_EQ(SuperIoEc::On(f.board())->Register(3), 0x44) << "EC register 3";
}

}  // namespace
}  // namespace corvanix
