// The token map on the whole board: a default boot dispatches TokenMapDxe, and the map it
// publishes reads the same on both engines, byte for byte the block built from the map's rows.
#include <gtest/gtest.h>

#include <Protocol/TokenMap.h>
#include <TokenMapData.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "BothEngines.h"
#include "Core/Depex.h"
#include "Dxe/DxeCore.h"
#include "Engine/Boot.h"
#include "Engine/ImageEngine.h"
#include "Trace/Trace.h"

namespace corvanix {
namespace {

using Json = nlohmann::ordered_json;

std::string Hex(const std::vector<uint8_t>& bytes) { return FormatHexBytes(bytes.data(), bytes.size()); }

// Boots to the end of DXE dispatch and reads the map as an outside reader would: the record's
// pointers as offsets from the header, the block and the key map up to its closing pair.
BootResult BootAndReadTheMap(EngineKind engine) {
  RegisterImageEngineFactories();
  BootRequest r;
  r.engine = engine;
  r.until = BootRequest::Until::DxeDispatchEnd;
  r.keepEvents = true;
  r.dxeOp = [](Platform&, DxeCore& core, Machine& m) -> Result<Json> {
    Guid guid;
    if (!LookupGuid("gTokenMapProtocolGuid", &guid)) return Fail("gTokenMapProtocolGuid unknown");
    Addr record = core.LocateProtocol(guid);
    if (record == 0) return Fail("TOKEN_MAP_PROTOCOL not installed");
    Json answer;
    Addr header = m.Read64(record);
    for (int i = 1; i < 10; ++i) answer["offsets"].push_back(m.Read64(record + 8 * i) - header);
    answer["block"] = Hex(m.ReadVector(header, TOKEN_MAP_BLOCK_SIZE));
    Addr keys = m.Read64(record + 80);
    answer["key_map_aligned"] = keys % 4 == 0;
    std::vector<uint8_t> pairs;
    for (Addr at = keys; pairs.size() < 4 * 100; at += 4) {
      std::vector<uint8_t> pair = m.ReadVector(at, 4);
      pairs.insert(pairs.end(), pair.begin(), pair.end());
      if (pair == std::vector<uint8_t>(4, 0)) break;
    }
    answer["key_map"] = Hex(pairs);
    return answer;
  };
  return RunBoot(r);
}

TEST(TokenMapScenario, TheMapReadsTheSameOnBothEngines) {
  BootResult native = BootAndReadTheMap(EngineKind::Native);
  BootResult image = BootAndReadTheMap(EngineKind::Image);
  for (const BootResult* b : {&native, &image}) {
    ASSERT_EQ(b->exitCode, 0) << b->outcome;
    ASSERT_TRUE(b->dxeAnswer.has_value()) << b->outcome;
  }
  EXPECT_EQ(*native.dxeAnswer, *image.dxeAnswer);

  const Json& a = *image.dxeAnswer;
  EXPECT_EQ(a["offsets"], Json({0x0010, 0x0020, 0x0680, 0x0688, 0x0A38, 0x0A48, 0x0AD8, 0x0BE8, 0x0D3E}));
  EXPECT_EQ(a["block"],
            Hex(std::vector<uint8_t>(kTokenMapBlock.Bytes, kTokenMapBlock.Bytes + TOKEN_MAP_BLOCK_SIZE)));
  EXPECT_TRUE(a["key_map_aligned"].get<bool>());
  const auto* keys = reinterpret_cast<const uint8_t*>(kTokenMapKeyPairs);
  EXPECT_EQ(a["key_map"], Hex(std::vector<uint8_t>(keys, keys + sizeof(kTokenMapKeyPairs))));

  ASSERT_FALSE(native.events.empty()) << "no events kept";
  ExpectSameTrace(native.events, image.events);
}

TEST(TokenMapScenario, ADefaultBootDispatchesTheDriverAndLogsItsInterface) {
  for (EngineKind engine : {EngineKind::Native, EngineKind::Image}) {
    SCOPED_TRACE(EngineName(engine));
    RegisterImageEngineFactories();
    BootRequest r;
    r.engine = engine;
    r.keepEvents = true;
    BootResult b = RunBoot(r);
    ASSERT_EQ(b.exitCode, 0) << b.outcome;
    bool returned = false, installed = false;
    for (const auto& e : b.events) {
      if (e["kind"] == "module" && e["op"] == "return" && e["name"] == "TokenMapDxe") {
        returned = true;
        EXPECT_EQ(e["status"], 0u) << e.dump();
      }
      if (e["kind"] == "protocol" && e["op"] == "install" && e["module"] == "TokenMapDxe") {
        installed = true;
        EXPECT_EQ(e["guid"], "76A0009E-96B3-4724-B421-C739F9D2D553") << e.dump();
      }
    }
    EXPECT_TRUE(returned) << "TokenMapDxe not dispatched";
    EXPECT_TRUE(installed) << "TOKEN_MAP_PROTOCOL not installed";
    EXPECT_NE(b.log.find("TokenMapDxe"), std::string::npos) << b.log;
    EXPECT_NE(b.log.find("TOKEN_MAP_PROTOCOL"), std::string::npos) << b.log;
  }
}

}  // namespace
}  // namespace corvanix
