// The board-settings parsers against arbitrary board files and KEY=VALUE assignments. A refused
// file or assignment changes nothing and says why; accepted settings read back from their flat
// JSON form as the same settings.

#include "Board/Settings.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const corvanix::fuzz::ScratchFile board("board");
  corvanix::fuzz::Input in(data, size);
  const bool assignments = in.Byte() & 1;
  std::string_view text = in.Rest();
  corvanix::Settings settings;
  if (assignments) {
    // One assignment per line.
    while (!text.empty()) {
      const size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
      const auto before = settings.ToJson();
      auto r = settings.ApplyAssignment(line);
      FUZZ_EXPECT(r.ok() || (!r.error().empty() && settings.ToJson() == before),
                  "a refused assignment changed the settings or gave no reason");
    }
  } else {
    auto r = settings.LoadBoardFile(board.Write(text));
    FUZZ_EXPECT(r.ok() || (!r.error().empty() && settings.ToJson() == corvanix::Settings().ToJson()),
                "a refused board file was applied in part or gave no reason");
  }
  const auto flat = settings.ToJson();
  auto again = corvanix::Settings::FromJson(flat);
  FUZZ_EXPECT(again.ok(), "accepted settings do not read back: %s", again.error().c_str());
  FUZZ_EXPECT(again->ToJson() == flat, "settings read back differently: %s vs %s", flat.dump().c_str(),
              again->ToJson().dump().c_str());
  return 0;
}
