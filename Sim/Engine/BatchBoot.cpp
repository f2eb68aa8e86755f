/*
 * Turns one JSON boot request into a checked BootRequest, runs it, and renders the outcome as one
 * JSON object. The text form of ParseBatchBoot parses a line and hands it to the object form,
 * which returns either a complete BatchBoot or a reason in words. A caller can put that reason
 * into RefusedBatchBoot, whose answer has the same leading keys as a real run. RunBatchBoot takes
 * only a parsed BatchBoot, since the checks on settings and file clashes are made while parsing.
 * The keep flags steer both ends: what RunBoot collects and what is copied into the answer.
 */
#include "Engine/BatchBoot.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "Board/Settings.h"
#include "Core/Files.h"
#include "Core/Scratch.h"
#include "Engine/Interfaces.h"
#include "Engine/ModuleCatalog.h"
#include "Engine/PeiRun.h"

namespace corvanix {

namespace {

using JsonIn = nlohmann::json;
using JsonOut = nlohmann::ordered_json;

// The most ready-to-boot signals or SMIs one request asks for, as on the command line.
constexpr uint64_t kMaxRepeats = 10000;
// A timeline read back into a result line.
constexpr uint64_t kMaxTimelineBytes = 64u << 20;

// The key must be present, because at() throws on a missing one; every caller tests contains()
// first. The same holds for the other helpers that take a request.
Result<std::string> StringAt(const JsonIn& request, const char* key) {
  const JsonIn& v = request.at(key);
  if (!v.is_string()) return Fail(std::string("\"") + key + "\" must be a string, not " + v.dump());
  return v.get<std::string>();
}

// A count: a JSON number or a number in a string ("0x10"), at most `max`.
Result<uint64_t> CountAt(const JsonIn& request, const char* key, uint64_t max) {
  const JsonIn& v = request.at(key);
  uint64_t n = 0;
  // Only JSON's unsigned type passes, so -1 and 1.5 are refused. A request built in code from a
  // signed int is refused too, even if its value is positive; parsed text stores 5 as unsigned.
  if (v.is_number_unsigned()) {
    n = v.get<uint64_t>();
  } else if (v.is_string()) {
    auto parsed = ParseInteger(v.get<std::string>());
    if (!parsed.ok()) return Fail(std::string("\"") + key + "\": " + parsed.error());
    n = *parsed;
  } else {
    return Fail(std::string("\"") + key + "\" must be a number from 0, not " + v.dump());
  }
  // The limit is inclusive: with a max of 10000, 10000 passes and 10001 is refused.
  if (n > max) return Fail(std::string("\"") + key + "\": " + std::to_string(n) + " is more than the " +
                           std::to_string(max) + " allowed");
  return n;
}

// {"KEY": VALUE, ...} as KEY=VALUE assignments; a value is a string or a number from 0.
Result<void> AddSettings(const JsonIn& request, const char* key, std::vector<std::string>& sets) {
  const JsonIn& v = request.at(key);
  if (!v.is_object())
    return Fail(std::string("\"") + key + "\" must be an object of settings ({\"ec.regs.13\": \"0x04\"}), not " +
                v.dump());
  // The object iterates in sorted key order, not in the order of the request text.
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string value;
    if (it.value().is_string()) {
      value = it.value().get<std::string>();
    } else if (it.value().is_number_unsigned()) {
      value = std::to_string(it.value().get<uint64_t>());
    } else {
      return Fail(std::string("\"") + key + "\": the value of " + it.key() +
                  " must be a string or a number from 0, not " + it.value().dump());
    }
    // A string is passed on as written and a number in decimal: "0x04" for ec.regs.13 gives
    // ec.regs.13=0x04, while 4 gives ec.regs.13=4.
    sets.push_back(it.key() + "=" + value);
  }
  return {};
}

// The list replaces the default choice instead of adding to it. An empty list therefore leaves
// just exit, result, reason and the id in the answer. Repeated names are harmless, as each only
// sets a flag.
Result<BatchKeep> KeepAt(const JsonIn& request) {
  const JsonIn& v = request.at("keep");
  if (!v.is_array())
    return Fail("\"keep\" must be a list of result, log, trace, timeline, published, board, not " + v.dump());
  BatchKeep keep;
  keep.result = false;
  for (const JsonIn& item : v) {
    const std::string what = item.is_string() ? item.get<std::string>() : item.dump();
    if (what == "result") {
      keep.result = true;
    } else if (what == "log") {
      keep.log = true;
    } else if (what == "trace") {
      keep.trace = true;
    } else if (what == "timeline") {
      keep.timeline = true;
    } else if (what == "published") {
      keep.published = true;
    } else if (what == "board") {
      keep.board = true;
    } else {
      return Fail("\"keep\": " + what + " is not result, log, trace, timeline, published or board");
    }
  }
  return keep;
}

}  // namespace

Result<BatchBoot> ParseBatchBoot(const nlohmann::json& request, const std::vector<FileUse>& otherFiles) {
  if (!request.is_object()) return Fail("a request is a JSON object, not " + request.dump());
  static const char* const kKeys[] = {"mode",   "engine", "set",         "faults", "board", "fv",
                                      "nvram",  "reset_nvram", "trace",  "timeline", "ready_to_boot",
                                      "smi",    "keep",   "id"};
  // Refusing unknown keys keeps a misspelt option from being silently ignored. A new key must be
  // added to kKeys as well as handled below.
  for (auto it = request.begin(); it != request.end(); ++it) {
    bool known = false;
    for (const char* k : kKeys) known = known || it.key() == k;
    if (!known) {
      std::string list;
      for (const char* k : kKeys) list += std::string(list.empty() ? "" : ", ") + k;
      return Fail("unknown key \"" + it.key() + "\" (a request has " + list + ")");
    }
  }
  BatchBoot b;
  BootRequest& r = b.request;
  if (request.contains("engine")) {
    auto engine = StringAt(request, "engine");
    if (!engine.ok()) return Fail(engine.error());
    if (*engine != "image" && *engine != "native")
      return Fail("\"engine\": '" + *engine + "' is not image or native");
    r.engine = *engine == "native" ? EngineKind::Native : EngineKind::Image;
  }
  if (request.contains("mode")) {
    const JsonIn& v = request.at("mode");
    // A number becomes decimal text so that both forms go through ParseBootMode. Any other JSON
    // type leaves the text empty, which is refused below along with an empty string.
    std::string text = v.is_number_unsigned() ? std::to_string(v.get<uint64_t>()) : "";
    if (v.is_string()) text = v.get<std::string>();
    auto mode = ParseBootMode(text);
    if (text.empty() || !mode.ok())
      return Fail("\"mode\": " + v.dump() + " is not full, s3, recovery or a boot mode number");
    r.bootMode = *mode;
  }
  // Both objects feed the same list, and the entries of "faults" always follow those of "set".
  for (const char* key : {"set", "faults"}) {
    if (!request.contains(key)) continue;
    auto added = AddSettings(request, key, r.sets);
    if (!added.ok()) return Fail(added.error());
  }
  struct FileKey {
    const char* key;
    std::optional<std::string>* into;
  };
  // Each key is tied to the optional it fills. An empty path is refused, so an optional set here
  // always holds a name.
  for (const FileKey& f : {FileKey{"board", &r.boardFile}, FileKey{"fv", &r.fvPath}, FileKey{"nvram", &r.nvram},
                           FileKey{"trace", &r.tracePath}, FileKey{"timeline", &r.timelinePath}}) {
    if (!request.contains(f.key)) continue;
    auto path = StringAt(request, f.key);
    if (!path.ok()) return Fail(path.error());
    if (path->empty()) return Fail(std::string("\"") + f.key + "\" names no file");
    *f.into = *path;
  }
  if (request.contains("reset_nvram")) {
    if (!request.at("reset_nvram").is_boolean()) return Fail("\"reset_nvram\" must be true or false");
    r.resetNvram = request.at("reset_nvram").get<bool>();
    // This relies on the file keys having been read above; moved before that loop, it would refuse
    // every request that asks for a reset.
    if (r.resetNvram && !r.nvram) return Fail("\"reset_nvram\" needs \"nvram\": FILE");
  }
  if (request.contains("ready_to_boot")) {
    auto n = CountAt(request, "ready_to_boot", kMaxRepeats);
    if (!n.ok()) return Fail(n.error());
    r.readyToBoot = static_cast<unsigned>(*n);
  }
  if (request.contains("smi")) {
    auto smi = StringAt(request, "smi");
    if (!smi.ok()) return Fail(smi.error());
    // Stays empty for a malformed or too large count, which keeps that apart from a valid zero:
    // "y2k" gives 1, "y2k:3" gives 3, "y2k:0" gives 0, and "y2k:10001" is refused.
    std::optional<uint64_t> times;
    if (*smi == "y2k") {
      times = 1;
    } else if (smi->rfind("y2k:", 0) == 0) {
      auto v = ParseInteger(smi->substr(4));
      if (v.ok() && *v <= kMaxRepeats) times = *v;
    }
    if (!times) return Fail("\"smi\": '" + *smi + "' is not y2k or y2k:N (N up to 10000)");
    r.smiY2k = static_cast<unsigned>(*times);
  }
  if (request.contains("keep")) {
    auto keep = KeepAt(request);
    if (!keep.ok()) return Fail(keep.error());
    b.keep = *keep;
  }
  // Any JSON value is accepted and echoed unchanged; null counts as no id.
  if (request.contains("id")) b.id = request.at("id");
  if (r.fvPath && r.engine != EngineKind::Image)
    return Fail("\"fv\" boots the images in the volume: it needs \"engine\": \"image\"");
  // The real images boot as the board boots them: from the volume the build packed.
  if (!r.fvPath && r.engine == EngineKind::Image) r.fvPath = FindBuildPaths().Volume();

  // What RunBoot would refuse, refused now, before any boot of the batch runs.
  auto settings = Settings::Layered(r.boardFile, r.sets);
  if (!settings.ok()) return Fail(settings.error());
  // The caller's files are checked together with this request's own. The flag is false for the
  // board and volume files and true for the NVRAM, trace and timeline files.
  std::vector<FileUse> uses = otherFiles;
  if (r.boardFile) uses.push_back({*r.boardFile, "\"board\"", false});
  if (r.fvPath) uses.push_back({*r.fvPath, "\"fv\"", false});
  if (r.nvram) uses.push_back({*r.nvram, "\"nvram\"", true});
  if (r.tracePath) uses.push_back({*r.tracePath, "\"trace\"", true});
  if (r.timelinePath) uses.push_back({*r.timelinePath, "\"timeline\"", true});
  auto files = CheckOutputs(uses, FindBuildPaths().buildDir);
  if (!files.ok()) return Fail(files.error());

  // RunBoot has to be told before the boot what to collect. The log and the timeline have no flag
  // here: RunBatchBoot takes the log from the result and reads the timeline back from its file.
  r.keepEvents = b.keep.trace;
  r.keepSummary = b.keep.result;
  r.keepPublished = b.keep.published;
  r.keepBoardAtStart = b.keep.board;
  return b;
}

Result<BatchBoot> ParseBatchBoot(std::string_view line, const std::vector<FileUse>& otherFiles) {
  // With exceptions off, bad text yields a discarded value. Valid JSON of another type, such as
  // [1], gets past this and is refused by the object form.
  JsonIn request = JsonIn::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (request.is_discarded()) return Fail("not a JSON object");
  return ParseBatchBoot(request, otherFiles);
}

// The order matters: a failed setup wins over a stop, and a stop wins over the exit code, which
// only decides between the last two names.
const char* BootResultKind(const BootResult& result) {
  if (result.setupFailed) return "refused";
  if (result.stop) return StopKindName(result.stop->kind);
  return result.exitCode == 0 ? "ready_to_boot" : "fault";
}

nlohmann::ordered_json RefusedBatchBoot(const std::string& reason, const nlohmann::ordered_json& id) {
  JsonOut out = {{"exit", 2}, {"result", "refused"}, {"reason", reason}};
  if (!id.is_null()) out["id"] = id;
  return out;
}

nlohmann::ordered_json RunBatchBoot(const BatchBoot& boot) {
  // A copy, because the timeline path may be filled in below while the caller's boot stays
  // unchanged.
  BootRequest request = boot.request;
  // A timeline that goes into the result line is written to a scratch file, removed after.
  std::optional<Scratch> scratch;
  // A timeline file named by the request is used as it is, and is read back from there. The
  // scratch object lives at function scope so that its file still exists when it is read after the
  // boot.
  if (boot.keep.timeline && !request.timelinePath) {
    scratch.emplace("batch-timeline", Scratch::Kind::File);
    if (scratch->path().empty())
      return RefusedBatchBoot("cannot make a temporary file for the timeline: " + scratch->error(), boot.id);
    request.timelinePath = scratch->path();
  }
  BootResult r = RunBoot(request);
  JsonOut out = {{"exit", r.exitCode}, {"result", BootResultKind(r)}, {"reason", r.outcome}};
  if (!boot.id.is_null()) out["id"] = boot.id;
  if (boot.keep.result && !r.setupFailed) {
    // The summary's fields are merged into the top level of the answer, not nested under a key of
    // their own.
    for (auto& [key, value] : r.summary.items()) out[key] = std::move(value);
    out["blocked"] = r.blocked;
  }
  if (boot.keep.published && !r.setupFailed) out["published"] = std::move(r.published);
  if (boot.keep.board && !r.setupFailed) {
    out["board"] = std::move(r.board);
    out["board_at_start"] = std::move(r.boardAtStart);
  }
  if (boot.keep.log && !r.setupFailed) out["log"] = r.log;
  if (boot.keep.trace && !r.setupFailed) out["trace"] = std::move(r.events);
  if (boot.keep.timeline && !r.setupFailed) {
    // A timeline that is unreadable, over the size limit or not valid JSON becomes null, and the
    // rest of the answer is still returned.
    auto text = ReadFileBounded(*request.timelinePath, "the timeline", kMaxTimelineBytes);
    JsonOut timeline = text.ok() ? JsonOut::parse(*text, nullptr, false) : JsonOut(nullptr);
    if (timeline.is_discarded()) timeline = nullptr;
    out["timeline"] = std::move(timeline);
  }
  return out;
}

}  // namespace corvanix
