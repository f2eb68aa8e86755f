#include "Dxe/DxeCore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Core/Depex.h"
#include "Native/NativeMachine.h"

namespace corvanix {
namespace {

using nlohmann::ordered_json;

Guid TestGuid(uint32_t n) {
  return Guid::FromFields(0xA0000000u | n, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0x00});
}

// The program of a DEPEX that waits for one interface.
std::vector<uint8_t> PushDepex(const Guid& g) { return CompileDepex(g.ToString()).value(); }
const std::vector<uint8_t> kTrueDepex = {depex::kTrue, depex::kEnd};

struct TraceRecord {
  std::string kind;
  ordered_json fields;
};

// The core on a native machine. "Module" code in these tests is host functions made through the
// machine, which call the boot services through the tables as a driver would.
class DxeCoreTest : public ::testing::Test {
 protected:
  DxeCoreTest() {
    DxeCore::Options options;
    options.trace = [this](std::string_view kind, std::initializer_list<TraceField> fields) {
      trace_.push_back(TraceRecord{std::string(kind), TraceFieldsJson(fields)});
    };
    options.stall = [this](uint64_t us) { stalledUs_ += us; };
    options.startRun = [this](const std::string& module) { runsStarted_.push_back(module); };
    core_ = std::make_unique<DxeCore>(m_, modules_, std::move(options));
  }

  uint64_t Bs(size_t offset, const std::vector<uint64_t>& args) {
    return m_.CallModule(m_.Read64(core_->BootServices() + offset), args);
  }
  Addr GuidPtr(const Guid& g) { return m_.AllocateCopy(g.bytes.data(), 16, 8); }
  Addr Cell(uint64_t value = 0) {
    Addr a = m_.Allocate(8, 8);
    m_.Write64(a, value);
    return a;
  }
  uint64_t Err(uint64_t code) const { return m_.Error(code); }

  // A notification that records its tag and the TPL it ran at.
  Addr Recorder(std::string tag) {
    return m_.MakeHostFunction("notify." + tag, [this, tag](const HostCall&) {
      ran_.push_back(tag);
      tplSeen_.push_back(core_->Tpl());
      return 0;
    });
  }
  Addr NewEvent(uint64_t tpl, Addr fn, std::optional<Guid> group = std::nullopt, Addr context = 0) {
    Addr out = Cell();
    uint64_t st =
        group ? Bs(dxe::bs::kCreateEventEx, {dxe::kEvtNotifySignal, tpl, fn, context, GuidPtr(*group), out})
              : Bs(dxe::bs::kCreateEvent, {dxe::kEvtNotifySignal, tpl, fn, context, out});
    EXPECT_EQ(st, 0u);
    return m_.Read64(out);
  }
  uint64_t Install(Addr* handle, const Guid& g, Addr iface) {
    Addr h = Cell(*handle);
    uint64_t st = Bs(dxe::bs::kInstallProtocolInterface, {h, GuidPtr(g), dxe::kNativeInterface, iface});
    *handle = m_.Read64(h);
    return st;
  }
  // LocateProtocol through the table: status and interface.
  std::pair<uint64_t, Addr> Locate(const Guid& g, Addr registration = 0) {
    Addr out = Cell(0xDEAD);
    uint64_t st = Bs(dxe::bs::kLocateProtocol, {GuidPtr(g), registration, out});
    return {st, m_.Read64(out)};
  }
  std::vector<TraceRecord> TraceOf(const std::string& kind) const {
    std::vector<TraceRecord> out;
    for (const auto& r : trace_) {
      if (r.kind == kind) out.push_back(r);
    }
    return out;
  }

  NativeMachine m_{Phase::Dxe};
  ModuleStack modules_;
  std::vector<TraceRecord> trace_;
  uint64_t stalledUs_ = 0;
  std::vector<std::string> runsStarted_;  // where the board would restart its watchdog
  std::vector<std::string> ran_;
  std::vector<uint64_t> tplSeen_;
  std::unique_ptr<DxeCore> core_;
};

// --- Tables ---

uint32_t Crc32(const std::vector<uint8_t>& data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

TEST_F(DxeCoreTest, TablesHaveStandardHeadersAndLinks) {
  struct Case {
    const char* name;
    Addr table;
    uint64_t signature;
    uint32_t size;
  };
  const Case cases[] = {
      {"system table", core_->SystemTable(), 0x5453595320494249ull, 120},
      {"boot services", core_->BootServices(), 0x56524553544F4F42ull, 376},
      {"runtime services", core_->RuntimeServices(), 0x56524553544E5552ull, 136},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m_.Read64(c.table), c.signature);
    EXPECT_EQ(m_.Read32(c.table + 8), (2u << 16) | 70u);
    EXPECT_EQ(m_.Read32(c.table + 12), c.size);
    std::vector<uint8_t> bytes = m_.ReadVector(c.table, c.size);
    uint32_t crc = m_.Read32(c.table + 16);
    for (int i = 16; i < 20; ++i) bytes[i] = 0;
    EXPECT_EQ(crc, Crc32(bytes));
  }
  EXPECT_EQ(m_.Read64(core_->SystemTable() + 96), core_->BootServices());
  EXPECT_EQ(m_.Read64(core_->SystemTable() + 88), core_->RuntimeServices());
  for (size_t i = 0; i < dxe::bs::kSlots; ++i) {
    SCOPED_TRACE("boot services slot " + std::to_string(i));
    if (dxe::bs::Slot(i) == dxe::bs::kReserved) {
      EXPECT_EQ(m_.Read64(core_->BootServices() + dxe::bs::Slot(i)), 0u);
    } else {
      EXPECT_NE(m_.Read64(core_->BootServices() + dxe::bs::Slot(i)), 0u);
    }
  }
}

TEST_F(DxeCoreTest, ServicesWithoutBehaviourAnswerUnsupported) {
  EXPECT_EQ(Bs(dxe::bs::kLoadImage, {0, 0, 0, 0, 0, 0}), Err(status::kUnsupported));
  EXPECT_EQ(Bs(dxe::bs::kAllocatePages, {0, 0, 1, Cell()}), Err(status::kUnsupported));
  Addr getVariable = m_.Read64(core_->RuntimeServices() + dxe::rt::Slot(6));
  EXPECT_EQ(m_.CallModule(getVariable, {0, 0, 0, 0, 0}), Err(status::kUnsupported));
  EXPECT_TRUE(trace_.empty());
}

// --- Protocol database ---

TEST_F(DxeCoreTest, InstallOnNullHandleCreatesHandleAndRefusesDuplicate) {
  const Guid a = TestGuid(1), b = TestGuid(2);
  Addr handle = 0;
  ASSERT_EQ(Install(&handle, a, 0x1000), 0u);
  ASSERT_NE(handle, 0u);
  // A second protocol on the same handle is fine; the same one again is not.
  Addr same = handle;
  EXPECT_EQ(Install(&same, b, 0x2000), 0u);
  EXPECT_EQ(same, handle);
  EXPECT_EQ(Install(&same, a, 0x3000), Err(status::kInvalidParameter));
  EXPECT_EQ(core_->InterfaceOn(handle, a), 0x1000u);
  // Another NULL handle gets a new handle.
  Addr other = 0;
  EXPECT_EQ(Install(&other, a, 0x4000), 0u);
  EXPECT_NE(other, handle);

  auto installed = core_->InstalledProtocols();
  ASSERT_EQ(installed.size(), 3u);
  EXPECT_EQ(installed[0].guid, a);
  EXPECT_EQ(installed[1].guid, b);
  EXPECT_EQ(installed[2].interface, 0x4000u);
  EXPECT_EQ(installed[2].handle, other);
}

TEST_F(DxeCoreTest, InstallRefusesBadRequests) {
  Addr existing = 0;
  ASSERT_EQ(Install(&existing, TestGuid(9), 0x10), 0u);
  struct Case {
    const char* name;
    bool nullHandlePtr;
    Addr handle;
    bool nullGuid;
    uint64_t type;
  };
  const Case cases[] = {
      {"NULL handle pointer", true, 0, false, dxe::kNativeInterface},
      {"NULL protocol", false, 0, true, dxe::kNativeInterface},
      {"not a handle", false, existing + 0x100, false, dxe::kNativeInterface},
      {"interface type not native", false, 0, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Addr h = c.nullHandlePtr ? 0 : Cell(c.handle);
    Addr g = c.nullGuid ? 0 : GuidPtr(TestGuid(10));
    EXPECT_EQ(Bs(dxe::bs::kInstallProtocolInterface, {h, g, c.type, 0x20}), Err(status::kInvalidParameter));
  }
  EXPECT_FALSE(core_->IsInstalled(TestGuid(10)));
  EXPECT_EQ(core_->InstalledProtocols().size(), 1u);
}

TEST_F(DxeCoreTest, NullInterfaceIsAnInstalledInstance) {
  Addr handle = 0;
  ASSERT_EQ(Install(&handle, TestGuid(3), 0), 0u);
  EXPECT_TRUE(core_->IsInstalled(TestGuid(3)));
  auto [st, iface] = Locate(TestGuid(3));
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(iface, 0u);
}

TEST_F(DxeCoreTest, LocateProtocolReturnsFirstInstanceInInstallOrder) {
  const Guid g = TestGuid(4);
  Addr h1 = 0, h2 = 0;
  ASSERT_EQ(Install(&h2, TestGuid(5), 0x50), 0u);  // an earlier handle with another protocol
  ASSERT_EQ(Install(&h1, g, 0x100), 0u);
  ASSERT_EQ(Install(&h2, g, 0x200), 0u);  // on the older handle, but installed later
  auto [st, iface] = Locate(g);
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(iface, 0x100u);
  EXPECT_EQ(core_->LocateProtocol(g), 0x100u);

  auto [missingSt, missingIface] = Locate(TestGuid(6));
  EXPECT_EQ(missingSt, Err(status::kNotFound));
  EXPECT_EQ(missingIface, 0u);
  EXPECT_EQ(Bs(dxe::bs::kLocateProtocol, {GuidPtr(g), 0, 0}), Err(status::kInvalidParameter));
}

TEST_F(DxeCoreTest, LocateWithRegistrationReturnsEachNewInstanceOnce) {
  const Guid g = TestGuid(7);
  Addr h = 0;
  ASSERT_EQ(Install(&h, g, 0x100), 0u);  // before the registration: never handed out by its key

  Addr ev = NewEvent(dxe::kTplCallback, Recorder("n"));
  Addr keyOut = Cell();
  ASSERT_EQ(Bs(dxe::bs::kRegisterProtocolNotify, {GuidPtr(g), ev, keyOut}), 0u);
  Addr key = m_.Read64(keyOut);
  ASSERT_NE(key, 0u);

  EXPECT_EQ(Locate(g, key).first, Err(status::kNotFound));
  Addr h2 = 0, h3 = 0;
  ASSERT_EQ(Install(&h2, g, 0x200), 0u);
  ASSERT_EQ(Install(&h3, g, 0x300), 0u);
  EXPECT_EQ(Locate(g, key), std::make_pair(uint64_t{0}, Addr{0x200}));
  EXPECT_EQ(Locate(g, key), std::make_pair(uint64_t{0}, Addr{0x300}));
  auto [st, iface] = Locate(g, key);
  EXPECT_EQ(st, Err(status::kNotFound));
  EXPECT_EQ(iface, 0u);
  // Without a key the first instance is still the answer.
  EXPECT_EQ(Locate(g).second, 0x100u);
}

TEST_F(DxeCoreTest, RegisterProtocolNotifySignalsOnEveryLaterInstall) {
  const Guid g = TestGuid(8);
  Addr keyOut = Cell();
  std::vector<Addr> seen;
  Addr fn = m_.MakeHostFunction("notify", [&](const HostCall& c) {
    EXPECT_EQ(c.Arg(1), 0xC0u);  // the context
    // Runs inside the install, and the new instance is already there for the key.
    seen.push_back(Locate(g, m_.Read64(keyOut)).second);
    return 0;
  });
  Addr ev = NewEvent(dxe::kTplCallback, fn, std::nullopt, 0xC0);
  ASSERT_EQ(Bs(dxe::bs::kRegisterProtocolNotify, {GuidPtr(g), ev, keyOut}), 0u);
  EXPECT_TRUE(seen.empty());

  Addr h = 0;
  ASSERT_EQ(Install(&h, g, 0x111), 0u);
  EXPECT_EQ(seen, std::vector<Addr>{0x111});
  Addr other = 0;
  ASSERT_EQ(Install(&other, TestGuid(99), 0x999), 0u);
  EXPECT_EQ(seen.size(), 1u);
  Addr h2 = 0;
  ASSERT_EQ(core_->InstallProtocol(g, 0x222, &h2), 0u);  // from the host, too
  EXPECT_EQ(seen, (std::vector<Addr>{0x111, 0x222}));
}

TEST_F(DxeCoreTest, RegisterProtocolNotifyRefusesUnknownEvent) {
  Addr keyOut = Cell(0x77);
  EXPECT_EQ(Bs(dxe::bs::kRegisterProtocolNotify, {GuidPtr(TestGuid(1)), 0x12345678, keyOut}),
            Err(status::kInvalidParameter));
  EXPECT_EQ(m_.Read64(keyOut), 0x77u);
}

TEST_F(DxeCoreTest, HandleProtocolAndLocateHandle) {
  const Guid g = TestGuid(11);
  Addr h1 = 0, h2 = 0, h3 = 0;
  ASSERT_EQ(Install(&h1, g, 0x10), 0u);
  ASSERT_EQ(Install(&h2, TestGuid(12), 0x20), 0u);
  ASSERT_EQ(Install(&h3, g, 0x30), 0u);

  Addr out = Cell(0xFF);
  EXPECT_EQ(Bs(dxe::bs::kHandleProtocol, {h3, GuidPtr(g), out}), 0u);
  EXPECT_EQ(m_.Read64(out), 0x30u);
  EXPECT_EQ(Bs(dxe::bs::kHandleProtocol, {h2, GuidPtr(g), out}), Err(status::kUnsupported));
  EXPECT_EQ(m_.Read64(out), 0u);
  EXPECT_EQ(Bs(dxe::bs::kHandleProtocol, {0x4242, GuidPtr(g), out}), Err(status::kInvalidParameter));

  // LocateHandle by protocol: too small first, then the handles in install order.
  Addr size = Cell(8);
  Addr buffer = m_.Allocate(16, 8);
  EXPECT_EQ(Bs(dxe::bs::kLocateHandle, {dxe::kByProtocol, GuidPtr(g), 0, size, buffer}),
            Err(status::kBufferTooSmall));
  EXPECT_EQ(m_.Read64(size), 16u);
  EXPECT_EQ(Bs(dxe::bs::kLocateHandle, {dxe::kByProtocol, GuidPtr(g), 0, size, buffer}), 0u);
  EXPECT_EQ(m_.Read64(buffer), h1);
  EXPECT_EQ(m_.Read64(buffer + 8), h3);
  EXPECT_EQ(Bs(dxe::bs::kLocateHandle, {dxe::kByProtocol, GuidPtr(TestGuid(13)), 0, size, buffer}),
            Err(status::kNotFound));

  Addr count = Cell(), list = Cell();
  EXPECT_EQ(Bs(dxe::bs::kLocateHandleBuffer, {dxe::kByProtocol, GuidPtr(g), 0, count, list}), 0u);
  ASSERT_EQ(m_.Read64(count), 2u);
  EXPECT_EQ(m_.Read64(m_.Read64(list)), h1);
  EXPECT_EQ(m_.Read64(m_.Read64(list) + 8), h3);
  EXPECT_EQ(Bs(dxe::bs::kFreePool, {m_.Read64(list)}), 0u);
}

TEST_F(DxeCoreTest, UninstallRemovesInstanceAndEmptyHandle) {
  const Guid g = TestGuid(14);
  Addr h = 0;
  ASSERT_EQ(Install(&h, g, 0x10), 0u);
  EXPECT_EQ(Bs(dxe::bs::kUninstallProtocolInterface, {h, GuidPtr(g), 0x11}), Err(status::kNotFound));
  EXPECT_EQ(Bs(dxe::bs::kUninstallProtocolInterface, {h, GuidPtr(g), 0x10}), 0u);
  EXPECT_FALSE(core_->IsInstalled(g));
  // The handle went with its last protocol.
  Addr again = h;
  EXPECT_EQ(Install(&again, g, 0x10), Err(status::kInvalidParameter));
}

// --- Events and TPL ---

TEST_F(DxeCoreTest, CallbackEventSignalledAtApplicationRunsBeforeSignalEventReturns) {
  Addr ev = NewEvent(dxe::kTplCallback, Recorder("a"));
  EXPECT_TRUE(ran_.empty());
  EXPECT_EQ(Bs(dxe::bs::kSignalEvent, {ev}), 0u);
  EXPECT_EQ(ran_, std::vector<std::string>{"a"});
  EXPECT_EQ(tplSeen_, std::vector<uint64_t>{dxe::kTplCallback});
  EXPECT_EQ(core_->Tpl(), dxe::kTplApplication);
}

TEST_F(DxeCoreTest, EventSignalledAtRaisedTplRunsWhenRestoreDropsBelowIt) {
  Addr ev = NewEvent(dxe::kTplCallback, Recorder("a"));
  EXPECT_EQ(Bs(dxe::bs::kRaiseTpl, {dxe::kTplCallback}), dxe::kTplApplication);
  EXPECT_EQ(Bs(dxe::bs::kSignalEvent, {ev}), 0u);
  EXPECT_TRUE(ran_.empty());
  Bs(dxe::bs::kRestoreTpl, {dxe::kTplApplication});
  EXPECT_EQ(ran_, std::vector<std::string>{"a"});
  EXPECT_EQ(tplSeen_, std::vector<uint64_t>{dxe::kTplCallback});

  // From TPL_NOTIFY, dropping to TPL_CALLBACK is not below the event's level yet.
  ran_.clear();
  Bs(dxe::bs::kRaiseTpl, {dxe::kTplNotify});
  Bs(dxe::bs::kSignalEvent, {ev});
  Bs(dxe::bs::kRestoreTpl, {dxe::kTplCallback});
  EXPECT_TRUE(ran_.empty());
  Bs(dxe::bs::kRestoreTpl, {dxe::kTplApplication});
  EXPECT_EQ(ran_, std::vector<std::string>{"a"});
}

TEST_F(DxeCoreTest, HigherNotifyTplRunsFirstAndFifoWithinALevel) {
  Addr cb1 = NewEvent(dxe::kTplCallback, Recorder("callback1"));
  Addr nt1 = NewEvent(dxe::kTplNotify, Recorder("notify1"));
  Addr cb2 = NewEvent(dxe::kTplCallback, Recorder("callback2"));
  Addr nt2 = NewEvent(dxe::kTplNotify, Recorder("notify2"));
  Bs(dxe::bs::kRaiseTpl, {dxe::kTplHighLevel});
  for (Addr ev : {cb2, nt1, cb1, nt2}) Bs(dxe::bs::kSignalEvent, {ev});
  EXPECT_TRUE(ran_.empty());
  Bs(dxe::bs::kRestoreTpl, {dxe::kTplApplication});
  EXPECT_EQ(ran_, (std::vector<std::string>{"notify1", "notify2", "callback2", "callback1"}));
  EXPECT_EQ(tplSeen_, (std::vector<uint64_t>{16, 16, 8, 8}));
}

TEST_F(DxeCoreTest, SignallingAPendingEventTwiceRunsItOnce) {
  Addr ev = NewEvent(dxe::kTplCallback, Recorder("a"));
  Bs(dxe::bs::kRaiseTpl, {dxe::kTplCallback});
  Bs(dxe::bs::kSignalEvent, {ev});
  Bs(dxe::bs::kSignalEvent, {ev});
  Bs(dxe::bs::kRestoreTpl, {dxe::kTplApplication});
  EXPECT_EQ(ran_.size(), 1u);
  // Once it has run, a new signal runs it again.
  Bs(dxe::bs::kSignalEvent, {ev});
  EXPECT_EQ(ran_.size(), 2u);
}

TEST_F(DxeCoreTest, NotificationSignallingHigherLevelRunsItAtOnceAndSameLevelAfterwards) {
  Addr high = NewEvent(dxe::kTplNotify, Recorder("high"));
  Addr same = NewEvent(dxe::kTplCallback, Recorder("same"));
  Addr outer = m_.MakeHostFunction("outer", [&](const HostCall&) {
    ran_.push_back("outer-start");
    Bs(dxe::bs::kSignalEvent, {same});
    Bs(dxe::bs::kSignalEvent, {high});
    ran_.push_back("outer-end");
    return 0;
  });
  Addr ev = NewEvent(dxe::kTplCallback, outer);
  Bs(dxe::bs::kSignalEvent, {ev});
  EXPECT_EQ(ran_, (std::vector<std::string>{"outer-start", "high", "outer-end", "same"}));
}

TEST_F(DxeCoreTest, CreateEventChecksNotifyTplAndFunction) {
  Addr fn = Recorder("x");
  struct Case {
    uint64_t tpl;
    bool withFunction;
    bool ok;
  };
  const Case cases[] = {
      {dxe::kTplApplication, true, false}, {7, true, false}, {dxe::kTplCallback, true, true},
      {dxe::kTplNotify, true, true},       {30, true, true}, {dxe::kTplHighLevel, true, false},
      {dxe::kTplCallback, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("tpl " + std::to_string(c.tpl) + (c.withFunction ? "" : " without function"));
    Addr out = Cell(0x55);
    uint64_t st = Bs(dxe::bs::kCreateEvent, {dxe::kEvtNotifySignal, c.tpl, c.withFunction ? fn : 0, 0, out});
    if (c.ok) {
      EXPECT_EQ(st, 0u);
      EXPECT_NE(m_.Read64(out), 0x55u);
    } else {
      EXPECT_EQ(st, Err(status::kInvalidParameter));
      EXPECT_EQ(m_.Read64(out), 0x55u);
    }
  }
  EXPECT_EQ(Bs(dxe::bs::kCreateEvent, {dxe::kEvtNotifySignal, dxe::kTplCallback, fn, 0, 0}),
            Err(status::kInvalidParameter));
  // A plain event needs neither.
  EXPECT_EQ(Bs(dxe::bs::kCreateEvent, {0, 0, 0, 0, Cell()}), 0u);
}

TEST_F(DxeCoreTest, NotificationGetsEventAndContext) {
  Addr seenEvent = 0, seenContext = 0;
  Addr fn = m_.MakeHostFunction("notify", [&](const HostCall& c) {
    seenEvent = c.Arg(0);
    seenContext = c.Arg(1);
    return 0;
  });
  Addr ev = NewEvent(dxe::kTplCallback, fn, std::nullopt, 0xABCD);
  Bs(dxe::bs::kSignalEvent, {ev});
  EXPECT_EQ(seenEvent, ev);
  EXPECT_EQ(seenContext, 0xABCDu);
}

TEST_F(DxeCoreTest, SignallingOneGroupMemberSignalsTheWholeGroup) {
  const Guid other = TestGuid(20);
  NewEvent(dxe::kTplCallback, Recorder("r1"), ReadyToBootGroupGuid());
  Addr r2 = NewEvent(dxe::kTplCallback, Recorder("r2"), ReadyToBootGroupGuid());
  NewEvent(dxe::kTplCallback, Recorder("r3"), ReadyToBootGroupGuid());
  NewEvent(dxe::kTplCallback, Recorder("other"), other);
  NewEvent(dxe::kTplCallback, Recorder("plain"));

  EXPECT_EQ(Bs(dxe::bs::kSignalEvent, {r2}), 0u);
  EXPECT_EQ(ran_, (std::vector<std::string>{"r1", "r2", "r3"}));
}

TEST_F(DxeCoreTest, ReadyToBootTwiceRunsEachMemberTwice) {
  Addr r1 = NewEvent(dxe::kTplCallback, Recorder("r1"), ReadyToBootGroupGuid());
  NewEvent(dxe::kTplCallback, Recorder("r2"), ReadyToBootGroupGuid());
  EXPECT_EQ(core_->SignalReadyToBoot(2), std::nullopt);
  EXPECT_EQ(ran_, (std::vector<std::string>{"r1", "r2", "r1", "r2"}));

  // A closed member no longer runs.
  ran_.clear();
  EXPECT_EQ(Bs(dxe::bs::kCloseEvent, {r1}), 0u);
  EXPECT_EQ(core_->SignalEventGroup(ReadyToBootGroupGuid()), 1u);
  EXPECT_EQ(ran_, std::vector<std::string>{"r2"});
  EXPECT_EQ(Bs(dxe::bs::kSignalEvent, {r1}), Err(status::kInvalidParameter));
}

TEST_F(DxeCoreTest, ReadyToBootReturnsAStopFromANotification) {
  Addr fn = m_.MakeHostFunction("notify", [](const HostCall&) -> uint64_t {
    throw MachineStop{MachineStop::Kind::PoweredOff, "powered off (S5) in TestDxe"};
  });
  NewEvent(dxe::kTplCallback, fn, ReadyToBootGroupGuid());
  auto stop = core_->SignalReadyToBoot(3);
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->kind, MachineStop::Kind::PoweredOff);
  EXPECT_EQ(core_->Tpl(), dxe::kTplApplication);
}

TEST_F(DxeCoreTest, InjectedCreateEventExFailure) {
  ASSERT_TRUE(core_->FailNext("CreateEventEx", Err(status::kOutOfResources)));
  Addr out = Cell(0x66);
  EXPECT_EQ(Bs(dxe::bs::kCreateEventEx, {dxe::kEvtNotifySignal, dxe::kTplCallback, Recorder("a"), 0,
                                         GuidPtr(ReadyToBootGroupGuid()), out}),
            Err(status::kOutOfResources));
  EXPECT_EQ(m_.Read64(out), 0x66u);
  EXPECT_EQ(core_->SignalEventGroup(ReadyToBootGroupGuid()), 0u);
  EXPECT_TRUE(ran_.empty());
  // Only the next call fails.
  NewEvent(dxe::kTplCallback, Recorder("b"), ReadyToBootGroupGuid());
  EXPECT_EQ(core_->SignalEventGroup(ReadyToBootGroupGuid()), 1u);
  EXPECT_EQ(ran_, std::vector<std::string>{"b"});
}

TEST_F(DxeCoreTest, PersistentInjectedFailureLastsUntilCleared) {
  EXPECT_FALSE(core_->FailNext("LocateProtcol", Err(status::kDeviceError)));  // misspelt
  EXPECT_FALSE(core_->FailNext("LoadImage", Err(status::kDeviceError)));
  ASSERT_TRUE(core_->FailNext("LocateProtocol", Err(status::kDeviceError), -1));
  Addr h = 0;
  ASSERT_EQ(Install(&h, TestGuid(1), 0x10), 0u);
  EXPECT_EQ(Locate(TestGuid(1)).first, Err(status::kDeviceError));
  EXPECT_EQ(Locate(TestGuid(1)).first, Err(status::kDeviceError));
  core_->ClearFailures();
  EXPECT_EQ(Locate(TestGuid(1)).first, 0u);
}

// --- Memory and time ---

TEST_F(DxeCoreTest, AllocatePoolAndItsLimit) {
  Addr out = Cell();
  ASSERT_EQ(Bs(dxe::bs::kAllocatePool, {dxe::kBootServicesData, 64, out}), 0u);
  Addr block = m_.Read64(out);
  ASSERT_NE(block, 0u);
  m_.Write64(block + 56, 0x1122334455667788ull);  // the whole block is usable
  EXPECT_EQ(Bs(dxe::bs::kAllocatePool, {dxe::kBootServicesData, 8, 0}), Err(status::kInvalidParameter));

  core_->SetPoolLimit(100);
  Addr second = Cell(0x99);
  EXPECT_EQ(Bs(dxe::bs::kAllocatePool, {dxe::kBootServicesData, 40, second}), Err(status::kOutOfResources));
  EXPECT_EQ(m_.Read64(second), 0x99u);
  // Freeing gives the bytes back.
  EXPECT_EQ(Bs(dxe::bs::kFreePool, {block}), 0u);
  EXPECT_EQ(Bs(dxe::bs::kAllocatePool, {dxe::kBootServicesData, 40, second}), 0u);
  EXPECT_EQ(Bs(dxe::bs::kFreePool, {block}), Err(status::kInvalidParameter));
  EXPECT_EQ(Bs(dxe::bs::kAllocatePool, {dxe::kBootServicesData, ~0ull, second}),
            Err(status::kOutOfResources));
}

TEST_F(DxeCoreTest, CopyMemIsOverlapSafeAndSetMemFills) {
  struct Case {
    const char* name;
    size_t dst, src, len;
  };
  const Case cases[] = {
      {"destination one above", 1, 0, 16},
      {"destination one below", 0, 1, 16},
      {"apart", 20, 0, 10},
      {"zero length", 3, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> init(32);
    for (size_t i = 0; i < init.size(); ++i) init[i] = static_cast<uint8_t>(0x40 + i);
    Addr buf = m_.AllocateCopy(init.data(), init.size());
    std::vector<uint8_t> expect = init;
    for (size_t i = 0; i < c.len; ++i) expect[c.dst + i] = init[c.src + i];
    Bs(dxe::bs::kCopyMem, {buf + c.dst, buf + c.src, c.len});
    EXPECT_EQ(m_.ReadVector(buf, 32), expect);
  }
  Addr buf = m_.Allocate(8);
  Bs(dxe::bs::kSetMem, {buf + 1, 5, 0x1A5});  // only the low byte of the value
  EXPECT_EQ(m_.ReadVector(buf, 8), (std::vector<uint8_t>{0, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0, 0}));
}

TEST_F(DxeCoreTest, StallAdvancesSimulatedTime) {
  EXPECT_EQ(Bs(dxe::bs::kStall, {250}), 0u);
  EXPECT_EQ(Bs(dxe::bs::kStall, {1000}), 0u);
  EXPECT_EQ(stalledUs_, 1250u);
  auto stalls = TraceOf("stall");
  ASSERT_EQ(stalls.size(), 2u);
  EXPECT_EQ(stalls[0].fields["us"], 250);
}

// --- Trace ---

TEST_F(DxeCoreTest, TraceRecordsProtocolAndEventOperations) {
  const Guid g =
      Guid::FromFields(0xD20E10B9, 0xB763, 0x46C5, {0x93, 0x7D, 0xE5, 0x01, 0x50, 0x72, 0xF5, 0x89});
  Addr h = 0;
  ASSERT_EQ(Install(&h, g, 0x10), 0u);
  Install(&h, g, 0x10);
  Locate(TestGuid(30));
  NewEvent(dxe::kTplCallback, Recorder("a"), ReadyToBootGroupGuid());
  Addr plain = NewEvent(dxe::kTplCallback, Recorder("b"));
  Bs(dxe::bs::kSignalEvent, {plain});

  auto protocols = TraceOf("protocol");
  ASSERT_EQ(protocols.size(), 3u);
  EXPECT_EQ(protocols[0].fields.dump(),
            R"({"op":"install","guid":"D20E10B9-B763-46C5-937D-E5015072F589","status":0})");
  EXPECT_EQ(protocols[1].fields["status"], Err(status::kInvalidParameter));
  EXPECT_EQ(protocols[2].fields["op"], "locate");
  EXPECT_EQ(protocols[2].fields["status"], Err(status::kNotFound));

  auto events = TraceOf("event");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].fields.dump(), R"({"op":"create","group":"7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B"})");
  EXPECT_EQ(events[1].fields.dump(), R"({"op":"create","group":null})");
  EXPECT_EQ(events[2].fields.dump(), R"({"op":"signal","group":null})");
  EXPECT_EQ(events[3].fields.dump(), R"({"op":"notify","group":null})");
}

TEST_F(DxeCoreTest, NotificationIsCreditedToTheModuleHoldingIt) {
  std::string seen;
  Addr fn = m_.MakeHostFunction("notify", [&](const HostCall&) {
    seen = modules_.Top();
    return 0;
  });
  m_.AddModuleRange("EcPatternDxe", fn, fn + 1);
  core_->SignalEventGroup(ReadyToBootGroupGuid());  // nothing in it yet
  NewEvent(dxe::kTplCallback, fn, ReadyToBootGroupGuid());
  ASSERT_EQ(core_->SignalReadyToBoot(), std::nullopt);
  EXPECT_EQ(seen, "EcPatternDxe");
  EXPECT_EQ(modules_.Depth(), 0u);
}

// --- Images and dispatch ---

TEST_F(DxeCoreTest, LoadDriverPublishesLoadedImageWithDevicePaths) {
  Addr image = core_->LoadDriver("Y2kSmiSmm", 0x5000, 0x40000, 0x2000);
  Addr out = Cell();
  ASSERT_EQ(Bs(dxe::bs::kHandleProtocol, {image, GuidPtr(LoadedImageProtocolGuid()), out}), 0u);
  Addr li = m_.Read64(out);
  EXPECT_EQ(m_.Read32(li + dxe::li::kRevisionOffset), 0x1000u);
  EXPECT_EQ(m_.Read64(li + dxe::li::kSystemTable), core_->SystemTable());
  EXPECT_EQ(m_.Read64(li + dxe::li::kImageBase), 0x40000u);
  EXPECT_EQ(m_.Read64(li + dxe::li::kImageSize), 0x2000u);
  EXPECT_EQ(m_.Read32(li + dxe::li::kImageCodeType), dxe::kBootServicesCode);
  EXPECT_EQ(m_.Read32(li + dxe::li::kImageDataType), dxe::kBootServicesData);

  // The device handle carries a device path: one firmware-volume node and the end node.
  Addr device = m_.Read64(li + dxe::li::kDeviceHandle);
  ASSERT_EQ(Bs(dxe::bs::kHandleProtocol, {device, GuidPtr(DevicePathProtocolGuid()), out}), 0u);
  Addr dp = m_.Read64(out);
  EXPECT_EQ(m_.Read8(dp), 0x04);
  EXPECT_EQ(m_.Read8(dp + 1), 0x07);
  EXPECT_EQ(m_.Read16(dp + 2), 20u);
  EXPECT_EQ(ReadGuid(m_, dp + 4), SimulatorFirmwareVolumeGuid());
  EXPECT_EQ(m_.ReadVector(dp + 20, 4), (std::vector<uint8_t>{0x7F, 0xFF, 4, 0}));

  // The file path names the driver in UTF-16, then the end node.
  Addr fp = m_.Read64(li + dxe::li::kFilePath);
  const std::string name = "Y2kSmiSmm";
  const uint16_t nodeLength = static_cast<uint16_t>(4 + 2 * (name.size() + 1));
  EXPECT_EQ(m_.Read8(fp), 0x04);
  EXPECT_EQ(m_.Read8(fp + 1), 0x04);
  EXPECT_EQ(m_.Read16(fp + 2), nodeLength);
  for (size_t i = 0; i < name.size(); ++i) EXPECT_EQ(m_.Read16(fp + 4 + 2 * i), name[i]) << i;
  EXPECT_EQ(m_.Read16(fp + 4 + 2 * name.size()), 0u);
  EXPECT_EQ(m_.ReadVector(fp + nodeLength, 4), (std::vector<uint8_t>{0x7F, 0xFF, 4, 0}));

  // Drivers share the volume's handle; the core's own installs stay out of the trace.
  Addr second = core_->LoadDriver("Other", 0, 0, 0);
  EXPECT_EQ(m_.Read64(core_->InterfaceOn(second, LoadedImageProtocolGuid()) + dxe::li::kDeviceHandle),
            device);
  EXPECT_EQ(TraceOf("protocol").size(), 2u);  // the two HandleProtocol calls above
}

TEST_F(DxeCoreTest, DispatcherRunsDriversWhenTheirDepexHolds) {
  const Guid provided = TestGuid(40), never = TestGuid(41);
  std::vector<std::string> order;
  std::vector<std::string> owners;
  Addr iface = m_.Allocate(8);

  // A driver, as module code would be: reads the boot services from its system table.
  auto driver = [&](std::string name, std::function<uint64_t(Addr image, Addr st)> body) {
    return m_.MakeHostFunction(name, [&, name, body](const HostCall& c) {
      order.push_back(name);
      owners.push_back(modules_.Top());
      return body(c.Arg(0), c.Arg(1));
    });
  };
  Addr consumer = driver("Consumer", [&](Addr image, Addr st) -> uint64_t {
    EXPECT_NE(core_->InterfaceOn(image, LoadedImageProtocolGuid()), 0u);
    Addr bsAddr = m_.Read64(st + dxe::st::kBootServices);
    Addr out = Cell();
    uint64_t s = m_.CallModule(m_.Read64(bsAddr + dxe::bs::kLocateProtocol), {GuidPtr(provided), 0, out});
    EXPECT_EQ(m_.Read64(out), iface);
    return s;
  });
  Addr provider = driver("Provider", [&](Addr, Addr st) -> uint64_t {
    Addr bsAddr = m_.Read64(st + dxe::st::kBootServices);
    Addr handle = Cell();
    return m_.CallModule(m_.Read64(bsAddr + dxe::bs::kInstallProtocolInterface),
                         {handle, GuidPtr(provided), dxe::kNativeInterface, iface});
  });
  Addr waiting = driver("Waiting", [](Addr, Addr) -> uint64_t { return 0; });
  Addr failing = driver("Failing", [&](Addr, Addr) -> uint64_t { return Err(status::kUnsupported); });

  DispatchReport report = core_->Dispatch({
      {"Consumer", consumer, 0, 0, PushDepex(provided)},
      {"Waiting", waiting, 0, 0, PushDepex(never)},
      {"Provider", provider, 0, 0, kTrueDepex},
      {"Failing", failing, 0, 0, kTrueDepex},
  });

  EXPECT_EQ(order, (std::vector<std::string>{"Provider", "Failing", "Consumer"}));
  EXPECT_EQ(owners, order);
  ASSERT_EQ(report.runs.size(), 3u);
  EXPECT_EQ(report.runs[0].name, "Provider");
  EXPECT_EQ(report.runs[0].status, 0u);
  EXPECT_EQ(report.runs[1].status, Err(status::kUnsupported));
  EXPECT_EQ(report.runs[2].name, "Consumer");
  EXPECT_EQ(report.runs[2].status, 0u);
  EXPECT_FALSE(report.stop.has_value());
  ASSERT_EQ(report.blocked.size(), 1u);
  EXPECT_EQ(report.blocked[0].name, "Waiting");
  EXPECT_EQ(report.blocked[0].missing, std::vector<std::string>{never.ToString()});
  EXPECT_NE(report.blocked[0].depex.find(never.ToString()), std::string::npos);
  EXPECT_EQ(modules_.Depth(), 0u);

  auto modules = TraceOf("module");
  ASSERT_EQ(modules.size(), 6u);
  EXPECT_EQ(modules[0].fields.dump(), R"({"op":"dispatch","name":"Provider"})");
  EXPECT_EQ(modules[1].fields.dump(), R"({"op":"return","name":"Provider","status":0})");
  EXPECT_EQ(modules[3].fields["status"], Err(status::kUnsupported));
  EXPECT_EQ(modules[4].fields["name"], "Consumer");
}

// Each driver entry, and each notification that a host signal runs, is a run of its own for the
// board's watchdog; a notification inside a driver's run is part of that run.
TEST_F(DxeCoreTest, EachDriverEntryAndHostSignalledNotificationStartsARun) {
  Addr inner = Recorder("inner");
  Addr driver = m_.MakeHostFunction("Driver", [&](const HostCall&) {
    Addr ev = NewEvent(dxe::kTplCallback, inner);
    return Bs(dxe::bs::kSignalEvent, {ev});  // runs before SignalEvent returns, inside this run
  });
  Addr idle = m_.MakeHostFunction("Idle", [](const HostCall&) { return uint64_t{0}; });
  core_->Dispatch({{"Driver", driver, 0, 0, kTrueDepex}, {"Idle", idle, 0, 0, kTrueDepex}});
  EXPECT_EQ(runsStarted_, (std::vector<std::string>{"Driver", "Idle"}));
  EXPECT_EQ(ran_, std::vector<std::string>{"inner"});

  NewEvent(dxe::kTplCallback, Recorder("ready"), ReadyToBootGroupGuid());
  runsStarted_.clear();
  core_->SignalReadyToBoot(2);
  EXPECT_EQ(runsStarted_, (std::vector<std::string>{"core", "core"})) << "host functions lie in no module";
}

TEST_F(DxeCoreTest, DispatcherReportsAMalformedDepex) {
  Addr never = m_.MakeHostFunction("never", [](const HostCall&) -> uint64_t {
    ADD_FAILURE() << "driver with a malformed DEPEX ran";
    return 0;
  });
  DispatchReport report = core_->Dispatch({{"Broken", never, 0, 0, {depex::kAnd, depex::kEnd}}});
  EXPECT_TRUE(report.runs.empty());
  ASSERT_EQ(report.blocked.size(), 1u);
  EXPECT_FALSE(report.blocked[0].error.empty());
}

TEST_F(DxeCoreTest, DispatcherStopsAtAMachineStop) {
  bool laterRan = false;
  Addr stopping = m_.MakeHostFunction("stopping", [](const HostCall&) -> uint64_t {
    throw MachineStop{MachineStop::Kind::Hang, "hang: watchdog in HangDxe"};
  });
  Addr later = m_.MakeHostFunction("later", [&](const HostCall&) -> uint64_t {
    laterRan = true;
    return 0;
  });
  DispatchReport report = core_->Dispatch({
      {"HangDxe", stopping, 0, 0, kTrueDepex},
      {"Later", later, 0, 0, kTrueDepex},
  });
  EXPECT_FALSE(laterRan);
  ASSERT_TRUE(report.stop.has_value());
  EXPECT_EQ(report.stop->reason, "hang: watchdog in HangDxe");
  ASSERT_EQ(report.runs.size(), 1u);
  ASSERT_TRUE(report.runs[0].stop.has_value());
  EXPECT_EQ(report.runs[0].stop->kind, MachineStop::Kind::Hang);
  EXPECT_TRUE(report.blocked.empty());
  EXPECT_EQ(modules_.Depth(), 0u);
}

// A driver entry in the manner of the package's ready-to-boot drivers: its CreateEventEx status
// is its return value, and each signal of the group runs its notification once.
TEST_F(DxeCoreTest, DriverWithReadyToBootEventThroughDispatch) {
  int notified = 0;
  Addr notify = m_.MakeHostFunction("notify", [&](const HostCall&) {
    ++notified;
    return 0;
  });
  Addr entry = m_.MakeHostFunction("entry", [&](const HostCall& c) -> uint64_t {
    Addr bsAddr = m_.Read64(c.Arg(1) + dxe::st::kBootServices);
    Addr event = Cell();
    uint64_t st = m_.CallModule(
        m_.Read64(bsAddr + dxe::bs::kCreateEventEx),
        {dxe::kEvtNotifySignal, dxe::kTplCallback, notify, 0, GuidPtr(ReadyToBootGroupGuid()), event});
    return m_.IsError(st) ? st : 0;
  });
  struct Case {
    const char* name;
    bool fail;
    uint64_t status;
    int notifications;
  };
  const Case cases[] = {
      {"normal", false, 0, 2},
      {"CreateEventEx out of resources", true, Err(status::kOutOfResources), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core_ = std::make_unique<DxeCore>(m_, modules_);  // a fresh core for each case
    notified = 0;
    if (c.fail) {
      ASSERT_TRUE(core_->FailNext("CreateEventEx", c.status));
    }
    DispatchReport report = core_->Dispatch({{"EcPatternDxe", entry, 0, 0, kTrueDepex}});
    ASSERT_EQ(report.runs.size(), 1u);
    EXPECT_EQ(report.runs[0].status, c.status);
    EXPECT_EQ(core_->SignalReadyToBoot(2), std::nullopt);
    EXPECT_EQ(notified, c.notifications);
  }
}

}  // namespace
}  // namespace corvanix
