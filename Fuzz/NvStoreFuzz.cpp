// The NV-store parser against arbitrary files. Half the inputs get their checksum made right
// first, so the fuzzer reaches the contents behind it. A refused file leaves the store as it was
// and is never overwritten; an accepted one is saved and loads back as the same token state.

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "Outside/TokenStore.h"

namespace {

// The input with its crc32 field made to match its contents, when it has that shape.
std::string WithGoodChecksum(std::string_view text) {
  auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::string(text);
  nlohmann::json contents;
  if (doc.contains("version") && doc["version"] == 1) {
    if (!doc.contains("tokens")) return std::string(text);
    contents = nlohmann::json(doc["tokens"]);
  } else {
    for (const char* k : {"tokens", "unset", "variables"})
      if (doc.contains(k)) contents[k] = nlohmann::json(doc[k]);
  }
  char crc[11];
  std::snprintf(crc, sizeof crc, "0x%08X", corvanix::Crc32(contents.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  doc["crc32"] = crc;
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const corvanix::fuzz::ScratchFile nv("nvram"), saved("nvram-saved");
  corvanix::fuzz::Input in(data, size);
  const bool fixChecksum = in.Byte() & 1;
  std::string text(in.Rest());
  if (fixChecksum) text = WithGoodChecksum(text);
  nv.Write(text);

  corvanix::TokenStore store(corvanix::TokenStore::Values{});
  const auto factory = store.Current();
  auto loaded = store.Load(nv.path());
  if (!loaded.ok()) {
    FUZZ_EXPECT(!loaded.error().empty() && store.Current() == factory, "a refused file changed the store");
    FUZZ_EXPECT(!store.Save(nv.path()).ok(), "a refused file was overwritten");
    return 0;
  }
  auto written = store.Save(saved.path());
  FUZZ_EXPECT(written.ok(), "an accepted store cannot be saved: %s", written.error().c_str());
  corvanix::TokenStore again(corvanix::TokenStore::Values{});
  auto reloaded = again.Load(saved.path());
  FUZZ_EXPECT(reloaded.ok(), "a saved store is refused: %s", reloaded.error().c_str());
  FUZZ_EXPECT(again.Current() == store.Current(), "a saved store loads back as another state");
  return 0;
}
