// Boots described as data, one JSON object each, and their results as one JSON object each: what
// `corvanix batch` reads and writes, and how any other caller (a sweep over settings) boots many
// configurations in one process.
//
// A request (every key optional):
//   {"mode": "full" | "s3" | "recovery" | NUMBER,  "engine": "image" | "native",
//    "set": {"ec.regs.13": "0x04", ...},            board settings, as --set KEY=VALUE
//    "faults": {"outside.token_store": "absent", ...},  settings too, applied after "set"
//    "board": FILE, "fv": FILE, "nvram": FILE, "reset_nvram": BOOL, "trace": FILE, "timeline": FILE,
//    "ready_to_boot": N, "smi": "y2k" | "y2k:N",
//    "keep": ["result", "log", "trace", "timeline", "published", "board"],  what the result carries
//                                                     (default ["result"])
//    "id": ANY}                                       handed back in the result as it is
// A result: {"exit", "result" ("ready_to_boot", "powered_off", "hang", "fault", "refused"),
// "reason", "id" (when given), then what was kept: "modules", "installs", "ec_writes", "tokens_written",
// "blocked" (result), "log" (the boot log's text), "trace" (every event), "timeline" (the Chrome
// trace events), "published" (what the boot published, read back: BootResult::published),
// "board" and "board_at_start" (the devices' state when the boot ended and at power-on)}.
//
// Each boot is the boot `corvanix boot` makes with the same options: it starts from a new board
// and settings of its own, whatever ran before it in the process. Run them inside an
// ImageWarmStart (Engine/ImageEngine.h) and the image engine keeps its emulators between them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/Output.h"
#include "Core/Result.h"
#include "Engine/Boot.h"

namespace corvanix {

struct BatchKeep {
  bool result = true;
  bool log = false;
  bool trace = false;
  bool timeline = false;
  bool published = false;
  bool board = false;
};

struct BatchBoot {
  BootRequest request;
  BatchKeep keep;
  nlohmann::ordered_json id;  // null when the request gave none
};

// One request, checked as `corvanix boot` checks its options before anything runs: its keys and
// values, its settings (the board file read), its files (no output is an input or another output,
// nor one of `otherFiles`: the batch's own input and output; each output can be written). Errors
// name the key and the value.
Result<BatchBoot> ParseBatchBoot(const nlohmann::json& request, const std::vector<FileUse>& otherFiles = {});
// The same from one line of text (a JSON object).
Result<BatchBoot> ParseBatchBoot(std::string_view line, const std::vector<FileUse>& otherFiles = {});

// Runs the boot; its result object.
nlohmann::ordered_json RunBatchBoot(const BatchBoot& boot);

// The result object of a request that could not run (exit 2, "refused").
nlohmann::ordered_json RefusedBatchBoot(const std::string& reason, const nlohmann::ordered_json& id = nullptr);

// "ready_to_boot", "powered_off", "hang", "fault" or "refused": how a boot ended, in the words of
// the trace's end record.
const char* BootResultKind(const BootResult& result);

}  // namespace corvanix
