// GpioTokenDxe on the simulated board: the record it registers, the pin lookup of both handlers
// called through the registry's record, and the entry's registration and marker paths.
#include <gtest/gtest.h>

#include <Protocol/GpioTokensReady.h>
#include <Protocol/TokenRegistry.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Board/GpioPortBlock.h"
#include "Core/Depex.h"
#include "Core/EfiGuid.h"
#include "Engine/DxeFixture.h"
#include "Outside/TokenRegistry.h"

namespace corvanix {
namespace {

constexpr char kDriver[] = "GpioTokenDxe";

uint64_t EntryStatus(const DispatchReport& r) {
  EXPECT_FALSE(r.stop.has_value());
  EXPECT_EQ(r.runs.size(), 1u) << "drivers dispatched";
  return r.runs.empty() ? ~0ull : r.runs[0].status;
}

TEST(GpioTokenDxe, RegistersItsFortyByteRecordThenInstallsTheMarker) {
  DxeFixture f;
  ASSERT_EQ(EntryStatus(f.Boot({kDriver})), status::kSuccess);
  Addr record = RegisteredTokenHandlerRecord(f.core());
  ASSERT_NE(record, 0u) << "no record registered";
  Machine& m = f.machine();
  EXPECT_EQ(m.Read64(record), 3u) << "first field";
  EXPECT_EQ(m.ModuleAt(m.Read64(record + 8)), kDriver) << "ReadGpioToken lies in the driver";
  EXPECT_EQ(m.ModuleAt(m.Read64(record + 16)), kDriver) << "WriteGpioToken lies in the driver";
  EXPECT_NE(m.Read64(record + 8), m.Read64(record + 16));
  const std::vector<uint8_t> tail = {0x07, 0, 0x04, 0, 0x05, 0, 0x0A, 0, 0, 0, 0x03, 0, 0, 0, 0, 0};
  EXPECT_EQ(m.ReadVector(record + 24, 16), tail) << "bytes 24-39";
  EXPECT_TRUE(f.core().IsInstalled(ToGuid(gGpioTokensReadyProtocolGuid)));
  EXPECT_EQ(f.core().LocateProtocol(ToGuid(gGpioTokensReadyProtocolGuid)), 0u)
      << "the marker has no interface";
  // The support library's status-code notification, the registry, then the marker.
  const std::vector<std::string> services = {
      "create event type 0x200 tpl 8 notify GpioTokenDxe context 0x0 group none",
      "register notify {D2B2B828-0826-48A7-B3DF-983C006024F0} 0x0",
      "signal event group none",
      "run notification group none",
      "locate {D2B2B828-0826-48A7-B3DF-983C006024F0} 0x0",
      "locate {5C8E58F8-0C7F-4515-9DDB-3B7DA3D52DCC} 0x0",
      "install {D35DE5B7-188D-4D3D-913F-553BC2A64E4A} 0x0",
  };
  EXPECT_EQ(f.ServiceCalls(kDriver), services);
}

TEST(GpioTokenDxe, EntryFailuresStopBeforeTheMarker) {
  struct Case {
    const char* what;
    std::vector<std::string> settings;
    const char* failService;  // a boot service made to fail once, or nullptr
    uint64_t entry;
    bool registered;
  };
  const Case cases[] = {
      {"registry missing", {"outside.token_registry=absent"}, nullptr, EFIERR(14), false},
      {"registry installed too late", {"outside.token_registry=late"}, nullptr, EFIERR(14), false},
      {"registration refused",
       {"outside.token_registry=fail:0x8000000000000015"},
       nullptr,
       EFIERR(0x15),
       false},
      {"marker refused", {}, "InstallProtocolInterface", EFIERR(9), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DxeFixture f(c.settings);
    if (c.failService != nullptr) {
      ASSERT_TRUE(f.core().FailNext(c.failService, EFIERR(9)));
    }
    // Dispatched whatever its DEPEX says: the entry's own answer to a registry it cannot use.
    EXPECT_EQ(EntryStatus(f.BootApriori({kDriver})), c.entry);
    EXPECT_FALSE(f.core().IsInstalled(ToGuid(gGpioTokensReadyProtocolGuid))) << "marker installed";
    EXPECT_EQ(RegisteredTokenHandlerRecord(f.core()) != 0, c.registered) << "record registered";
  }
}

// Ports of the data registers as the cases start: each bit pattern tells the bits apart.
const std::vector<std::string> kPorts = {
    "ports.0xc4b=0xff", "ports.0xc4c=0xa1", "ports.0xc4d=0x04", "ports.0xc4f=0x02", "ports.0xc50=0x40",
    "ports.0xc62=0x20", "ports.0xc63=0xfe", "gpio.strap0=0",    "gpio.strap1=0",    "gpio.strap2=0"};

TEST(GpioTokenDxe, HandlersFindThePinOfTheTokenNumber) {
  enum Op { Read, Write };
  struct Case {
    Op op;
    uint64_t token, size, value;  // value: what a write asks for
    uint64_t status;
    std::optional<uint16_t> port;  // the data register touched, or none
    uint8_t after;                 // the register afterwards
    uint8_t buffer;                // Buffer[0] afterwards (starts 0xEE for reads)
  };
  const uint64_t kInvalid = EFIERR(2);
  const Case cases[] = {
      {Read, 23, 1, 0, 0, 0xC4C, 0xA1, 0},   // bit 3 of 0xA1
      {Write, 23, 1, 1, 0, 0xC4C, 0xA9, 1},  // sets bit 3 only
      {Read, 23, 1, 0, 0, 0xC4C, 0xA9, 1},
      {Write, 23, 1, 0, 0, 0xC4C, 0xA1, 0},  // clears bit 3 only
      {Write, 27, 1, 0, 0, 0xC4C, 0x21, 0},
      {Read, 10, 1, 0, 0, 0xC4B, 0xFF, 1},
      {Read, 32, 1, 0, 0, 0xC4D, 0x04, 1},
      {Write, 47, 1, 1, 0, 0xC4E, 0x80, 1},
      {Read, 51, 1, 0, 0, 0xC4F, 0x02, 1},
      {Read, 66, 1, 0, 0, 0xC50, 0x40, 1},
      {Read, 75, 1, 0, 0, 0xC62, 0x20, 1},  // group 7 at 0x62, not 0x51
      {Read, 80, 1, 0, 0, 0xC63, 0xFE, 0},  // group 8 at 0x63
      {Write, 80, 1, 1, 0, 0xC63, 0xFF, 1},
      {Read, 18, 1, 0, 0, 0xC4B, 0xFF, 0},   // bit 8: no bit, reads 0
      {Write, 18, 1, 1, 0, 0xC4B, 0xFF, 1},  // rewrites what it read
      {Write, 19, 1, 0, 0, 0xC4B, 0xFF, 0},
      {Read, 9, 1, 0, kInvalid, std::nullopt, 0, 0xEE},
      {Read, 90, 1, 0, kInvalid, std::nullopt, 0, 0xEE},
      {Read, 255, 1, 0, kInvalid, std::nullopt, 0, 0xEE},
      {Write, 9, 1, 1, kInvalid, std::nullopt, 0, 1},
      {Write, 90, 1, 1, kInvalid, std::nullopt, 0, 1},
      {Write, 255, 1, 0, kInvalid, std::nullopt, 0, 0},
      {Read, 23, 0, 0, kInvalid, std::nullopt, 0, 0xEE},
      {Read, 23, 2, 0, kInvalid, std::nullopt, 0, 0xEE},
      {Write, 23, 0, 1, kInvalid, std::nullopt, 0, 1},
      {Write, 23, 2, 1, kInvalid, std::nullopt, 0, 1},
      {Write, 23, 1, 2, kInvalid, std::nullopt, 0, 2},
      {Read, 23, 0x201, 0, 0, 0xC4C, 0x21, 0},  // only the low byte of the Size slot counts
  };
  DxeFixture f(kPorts);
  ASSERT_EQ(EntryStatus(f.Boot({kDriver})), status::kSuccess);
  Machine& m = f.machine();
  Addr record = RegisteredTokenHandlerRecord(f.core());
  ASSERT_NE(record, 0u);
  const GpioPortBlock* gpio = GpioPortBlock::On(f.board());
  ASSERT_NE(gpio, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op == Read ? "read" : "write") + " token " + std::to_string(c.token) +
                 ", size " + std::to_string(c.size) + ", value " + std::to_string(c.value));
    Addr param = m.Allocate(8, 8);
    m.Write8(param, static_cast<uint8_t>(c.token));
    Addr buffer = m.Allocate(8, 8);
    m.Write8(buffer, c.op == Read ? 0xEE : static_cast<uint8_t>(c.value));
    size_t before = f.Events("io").size();
    Addr fn = m.Read64(record + (c.op == Read ? 8 : 16));
    EXPECT_EQ(f.Call(kDriver, fn, {param, c.size, buffer}), c.status);
    EXPECT_EQ(m.Read8(buffer), c.buffer) << "Buffer[0]";
    std::vector<nlohmann::ordered_json> io = f.Events("io");
    io.erase(io.begin(), io.begin() + static_cast<long>(before));
    if (!c.port) {
      EXPECT_TRUE(io.empty()) << "a rejected request reached a port: " << io.front().dump();
      continue;
    }
    ASSERT_EQ(io.size(), c.op == Read ? 1u : 2u) << "port accesses";
    EXPECT_EQ(io[0]["dir"], "in");
    EXPECT_EQ(io[0]["port"], *c.port) << "port read";
    EXPECT_EQ(io[0]["width"], 1);
    if (c.op == Write) {
      EXPECT_EQ(io[1]["dir"], "out");
      EXPECT_EQ(io[1]["port"], *c.port) << "port written";
      EXPECT_EQ(io[1]["value"], c.after) << "value written";
    }
    EXPECT_EQ(gpio->Peek(*c.port), c.after) << "register afterwards";
  }
}

}  // namespace
}  // namespace corvanix
