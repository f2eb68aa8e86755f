// The boot cost table against what the firmware's sequences imply. The EC mailbox rows are
// derived from the transport's steps, so an access added to (or dropped from) a mailbox
// operation, or a module that makes one more request, turns a row red.
#include <gtest/gtest.h>

#include <string>

#include "BootCost.h"
#include "Engine/ImageEngine.h"

namespace corvanix {
namespace {

// The transport's steps, in port accesses.
constexpr uint64_t kBaseLookup = 8;                   // ports 0x2E/0x2F: six writes, two reads
constexpr uint64_t kMailboxAccess = kBaseLookup + 1;  // every mailbox port access has its own lookup
constexpr uint64_t kIoDelay = 2;                      // port 0x80 read, and written back

// Draining `pending` data bytes: one status read per pass plus the last one that reads zero; each
// byte is one data read and a delay.
constexpr uint64_t Drain(uint64_t pending) {
  return (pending + 1) * kMailboxAccess + pending * (kMailboxAccess + kIoDelay);
}
// A write the EC takes at once: drain, status test (zero), data, address high, address low,
// status test (nonzero).
constexpr uint64_t Write(uint64_t pending) { return Drain(pending) + 5 * kMailboxAccess; }
// A read the EC answers at once: drain, address high, address low, status test (nonzero), data,
// status test (zero).
constexpr uint64_t Read(uint64_t pending) { return Drain(pending) + 5 * kMailboxAccess; }

// The board's EC keeps a completed request's byte pending until the data port is read: after a
// write one byte waits for the next operation's drain; a read takes its own byte.
constexpr uint64_t kAfterWrite = 1;
constexpr uint64_t kAfterRead = 0;

struct Expected {
  const char* path;
  const char* module;
  const char* via;  // whose code makes the accesses
  uint64_t io;
  uint64_t ec;
};

// In a full boot EcInitPei is the first on the mailbox (the EC is idle at power-on), then
// PowerEventPei finds the byte of EcInitPei's last write. Their requests run in SioEcPei's code.
constexpr Expected kRows[] = {
    // Two reads, then the 68-row table; every write but the first drains its predecessor's byte.
    {"full", "EcInitPei", "SioEcPei",
     Read(0) + Read(kAfterRead) + Write(kAfterRead) + 67 * Write(kAfterWrite), 70},
    {"full", "PowerEventPei", "SioEcPei", Read(kAfterWrite), 1},
    // On S3 resume and in recovery EcInitPei does nothing: the flag read finds the EC idle, and
    // the S3 pattern reset comes after it.
    {"s3", "PowerEventPei", "SioEcPei", Read(0), 1},
    {"s3", "S3PatternPei", "SioEcPei", Write(kAfterRead), 1},
    {"recovery", "PowerEventPei", "SioEcPei", Read(0), 1},
    // The flag is set: read, then written back with the acknowledge bit.
    {"power-event", "PowerEventPei", "SioEcPei", Read(kAfterWrite) + Write(kAfterRead), 2},
    {"power-event-lan-wake", "PowerEventPei", "SioEcPei", Read(kAfterWrite) + Write(kAfterRead), 2},
    // Ready-to-boot goes through the DXE EC route, which makes no port access; the five ports are
    // read, zeroed and restored around the eight registers.
    {"ready-to-boot", "EcReadyToBootDxe", "", 5 + 5 + 5, 8},
    {"ready-to-boot", "EcPatternDxe", "", 0, 1},
};

class BootCostTest : public ::testing::TestWithParam<EngineKind> {};

TEST_P(BootCostTest, MailboxRowsAreTheCountsTheTransportImplies) {
  RegisterImageEngineFactories();
  auto paths = MeasureBootPaths(GetParam());
  ASSERT_TRUE(paths.ok()) << paths.error();
  for (const Expected& want : kRows) {
    SCOPED_TRACE(std::string(want.path) + " / " + want.module);
    const PathCost* path = nullptr;
    for (const PathCost& p : *paths)
      if (p.path == want.path) path = &p;
    ASSERT_NE(path, nullptr);
    const ModuleCost* row = nullptr;
    for (const ModuleCost& m : path->modules)
      if (m.module == want.module && m.via == want.via) row = &m;
    ASSERT_NE(row, nullptr) << want.module << " made no access on this path";
    EXPECT_EQ(row->io, want.io) << "port accesses";
    EXPECT_EQ(row->ec, want.ec) << "EC requests";
    EXPECT_EQ(row->mmio + row->pci + row->stalls, 0u);
    // Under the default cost model every port access takes 1 us and nothing else takes time.
    EXPECT_EQ(row->simNs, row->io * 1000) << "simulated time";
  }
  // The LAN wake path programs the controller and waits for it; the other one does neither.
  for (const PathCost& p : *paths) {
    if (p.path == "power-event") {
      EXPECT_EQ(p.total.mmio, 0u);
    }
    if (p.path == "power-event-lan-wake") {
      EXPECT_GT(p.total.mmio, 0u);
      EXPECT_GT(p.total.stallUs, 0u);
    }
    ModuleCost sum;
    for (const ModuleCost& m : p.modules) sum.Add(m);
    EXPECT_EQ(sum.io, p.total.io) << p.path;
    EXPECT_EQ(sum.simNs, p.total.simNs) << p.path;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, BootCostTest, ::testing::Values(EngineKind::Image, EngineKind::Native),
                         [](const auto& info) { return std::string(EngineName(info.param)); });

// Time is counted where the clock moves: an access is recorded after its cost, a stall before.
TEST(BootCostEvents, StallsAndAccessesAreTimedWhereTheClockMoves) {
  using Json = nlohmann::ordered_json;
  std::vector<Json> events = {
      Json{{"seq", 1}, {"t_ns", 1000}, {"module", "A"}, {"kind", "io"}},
      Json{{"seq", 2}, {"t_ns", 1000}, {"module", "A"}, {"kind", "stall"}, {"us", 50}},
      Json{{"seq", 3}, {"t_ns", 52000}, {"module", "B"}, {"kind", "mmio"}},
      Json{{"seq", 4}, {"t_ns", 52000}, {"module", "B"}, {"kind", "ec"}},
      Json{{"seq", 5}, {"t_ns", 53000}, {"module", "B"}, {"kind", "pci"}},
      Json{{"seq", 6}, {"t_ns", 53000}, {"module", "core"}, {"kind", "protocol"}},
  };
  auto rows = CostOfEvents(events);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].module, "A");
  EXPECT_EQ(rows[0].io, 1u);
  EXPECT_EQ(rows[0].stallUs, 50u);
  EXPECT_EQ(rows[0].simNs, 1000u + 50000u);
  EXPECT_EQ(rows[1].module, "B");
  EXPECT_EQ(rows[1].mmio + rows[1].pci + rows[1].ec, 3u);
  EXPECT_EQ(rows[1].simNs, 2000u);
  // Counting from a later event leaves the earlier ones out, yet times the next access right.
  auto tail = CostOfEvents(events, 3);
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_EQ(tail[0].simNs, 2000u);
}

}  // namespace
}  // namespace corvanix
