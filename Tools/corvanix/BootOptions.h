// The options every booting command shares (boot, dump, call), and how they become a boot request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/Files.h"
#include "Engine/Boot.h"

namespace CLI {
class App;
}

namespace corvanix {

struct BootOptions {
  std::string mode = "full";
  std::string board;
  std::vector<std::string> sets;
  std::string nvram;
  bool resetNvram = false;
  std::string trace;
  std::string fv;
  std::string readyToBoot = "1";
  std::string smi;  // y2k or y2k:N
  std::string engine =
#ifdef CORVANIX_HAVE_IMAGE_ENGINE
      "image";
#else
      "native";
#endif
};

// Adds --mode, --board, --set, --nvram, --reset-nvram, --trace, --fv and --engine to `app`.
void AddBootOptions(CLI::App* app, BootOptions& o);

// A strictly spelt number no larger than `max`, or a message naming the option.
bool ParseBounded(const std::string& option, const std::string& text, uint64_t max, uint64_t* out);

// Fills a boot request from the options; false with a message on a bad value. `extraOutputs` are
// the command's own outputs (--timeline), checked with the others before anything runs.
bool MakeRequest(const BootOptions& o, BootRequest* r, const std::vector<FileUse>& extraOutputs = {});

// Prints why a boot did not end as the firmware meant (and the log when `printLog`); returns the
// boot's exit status.
int Report(const BootResult& result, bool printLog);

// {"status": 0, "result": 7}: one object, spaced for reading.
std::string OneLine(const nlohmann::ordered_json& object);

}  // namespace corvanix
