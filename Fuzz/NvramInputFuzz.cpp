// What the nvram commands take from the command line: token names and numbers (`nvram get`) and
// TOKEN=HEX changes (`nvram set`), one a line of the input. Each is taken or refused with a reason
// naming it, never a crash; a token's settings key names the same token again; a change that is
// taken is kept by the store, and a saved store loads back with it.

#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "Outside/NvramView.h"
#include "Outside/TokenStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const corvanix::fuzz::ScratchFile saved("nvram-input");
  const corvanix::SettingsSchema& schema = corvanix::Settings::Schema();
  corvanix::TokenStore store{corvanix::Settings()};
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bool changed = false;
  for (int lines = 0; !text.empty() && lines < 16; ++lines) {
    const size_t end = text.find('\n');
    const std::string line(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

    auto ref = corvanix::ParseTokenRef(line);
    if (ref.ok()) {
      auto again = corvanix::ParseTokenRef(corvanix::TokenKey(*ref));
      FUZZ_EXPECT(again.ok() && again->space == ref->space && again->token == ref->token,
                  "the key of token '%s' names another", line.c_str());
      (void)corvanix::DescribeStored(store, *ref);
    } else {
      FUZZ_EXPECT(!ref.error().empty(), "a refusal without a reason");
    }

    auto change = corvanix::ParseTokenAssignment(line, schema);
    if (!change.ok()) {
      FUZZ_EXPECT(change.error().find("nvram set '") == 0, "the refusal does not name the change: %s",
                  change.error().c_str());
      continue;
    }
    if (change->bytes) {
      if (store.Set(change->ref.space, change->ref.token, *change->bytes) != corvanix::TokenStatus::Ok)
        continue;
    } else {
      store.Unset(change->ref.space, change->ref.token);
    }
    FUZZ_EXPECT(corvanix::DescribeStored(store, change->ref).value == change->bytes,
                "the store does not hold the change '%s'", line.c_str());
    changed = true;
  }
  if (!changed) return 0;
  auto written = store.Save(saved.path());
  FUZZ_EXPECT(written.ok(), "a changed store cannot be saved: %s", written.error().c_str());
  corvanix::TokenStore again{corvanix::Settings()};
  auto loaded = again.Load(saved.path());
  FUZZ_EXPECT(loaded.ok(), "a saved store is refused: %s", loaded.error().c_str());
  FUZZ_EXPECT(again.Current() == store.Current(), "a saved store loads back as another state");
  return 0;
}
