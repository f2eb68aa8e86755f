#include "Campaign/SweepRun.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "Campaign/FuzzInput.h"
#include "Core/Files.h"
#include "Core/Output.h"
#include "Core/Sha256.h"
#include "Engine/BatchBoot.h"
#include "Engine/ModuleCatalog.h"

namespace corvanix {

namespace {

using Json = nlohmann::ordered_json;

// Far beyond the manifest and the volume of this board (tens of kilobytes).
constexpr uint64_t kMaxBuildFileBytes = 64ull << 20;

std::string ZeroPaddedHex(uint64_t v, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%0*" PRIX64, digits, v);
  return buf;
}

// The SHA-256 of the trace file a boot wrote.
Result<std::string> TraceDigest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("cannot read the scratch trace '" + path + "'");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return Sha256Hex({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// A module's status as the result lines spell it: hex, or "did not return" (null).
std::string StatusText(const Json& status) {
  return status.is_null() ? "did not return" : ZeroPaddedHex(status.get<uint64_t>(), 1);
}

}  // namespace

Result<BatchBoot> SweepBatchBoot(const SweepBoot& boot, EngineKind engine, const std::string& tracePath,
                                 bool keepLog, bool keepPublished) {
  nlohmann::json request = {{"mode", boot.mode},
                            {"engine", engine == EngineKind::Native ? "native" : "image"},
                            {"ready_to_boot", boot.readyToBoot}};
  // In order: a later assignment of a key wins, as --set does.
  nlohmann::json set = nlohmann::json::object();
  for (const std::string& s : boot.sets) {
    const size_t eq = s.find('=');
    set[s.substr(0, eq)] = s.substr(eq + 1);
  }
  request["set"] = set;
  if (!tracePath.empty()) request["trace"] = tracePath;
  request["keep"] = nlohmann::json::array({"result"});
  if (keepPublished) request["keep"].insert(request["keep"].end(), {"published", "board"});
  if (keepLog) request["keep"].push_back("log");
  return ParseBatchBoot(request);
}

namespace {

// Every leaf of `end` that is not the same in `start`, by its path ("/devices/SuperIoEc/..."), and
// null for a leaf `end` no longer has.
void BoardChanges(const Json& start, const Json& end, const std::string& path, Json& out) {
  // A block that was empty at power-on is not there at all: its values are compared with none.
  if (end.is_object() && (start.is_object() || start.is_null())) {
    for (auto it = end.begin(); it != end.end(); ++it) {
      BoardChanges(start.contains(it.key()) ? start[it.key()] : Json(), it.value(), path + "/" + it.key(),
                   out);
    }
    if (start.is_object()) {
      for (auto it = start.begin(); it != start.end(); ++it) {
        if (!end.contains(it.key())) out[path + "/" + it.key()] = nullptr;
      }
    }
    return;
  }
  if (start != end) out[path.empty() ? "/" : path] = end;
}

// What a boot's result gives a result line: everything but the settings and the trace digest.
void AddResult(const Campaign& campaign, const SweepBoot& boot, const Json& r, Json& line) {
  Json ec = Json::array(), tokens = Json::array(), failed = Json::array(), modules = Json::array();
  for (const Json& w : r.value("ec_writes", Json::array())) {
    ec.push_back(w.value("phase", "") + " " + w.value("caller", w.value("module", "")) + " " +
                 ZeroPaddedHex(w.value("reg", 0u), 3) + "=" + ZeroPaddedHex(w.value("value", 0u), 2));
  }
  for (const Json& t : r.value("tokens_written", Json::array())) {
    const uint64_t status = t.value("status", 0ull);
    tokens.push_back(t.value("phase", "") + " " + t.value("caller", t.value("module", "")) + " " +
                     t.value("space", "") + "." + std::to_string(t.value("token", 0u)) + "=" +
                     t.value("bytes", "") + (status == 0 ? "" : " (" + ZeroPaddedHex(status, 1) + ")"));
  }
  for (const Json& m : r.value("modules", Json::array())) {
    const Json status = m.contains("status") ? m["status"] : Json(nullptr);
    const std::string text = m.value("name", "") + "=" + StatusText(status);
    modules.push_back(text);
    if (status.is_null() || status.get<uint64_t>() != 0) failed.push_back(text);
  }
  // Which interfaces were installed, by whom, with what status (not where: addresses differ; nor
  // in which order: another dispatch order installs the same interfaces in another one).
  std::vector<std::string> installs;
  for (const Json& i : r.value("installs", Json::array())) {
    installs.push_back(
        Json{i.value("phase", ""), i.value("module", ""), i.value("guid", ""), i.value("status", 0ull)}
            .dump());
  }
  std::sort(installs.begin(), installs.end());
  std::string installsText;
  for (const std::string& i : installs) installsText += i + "\n";
  line["installs"] = installs.size();
  line["installs_digest"] =
      Sha256Hex({reinterpret_cast<const uint8_t*>(installsText.data()), installsText.size()}).substr(0, 16);
  // What the boot published, read back: a digest of every interface's decoded bytes.
  const Json published = r.value("published", Json::object());
  const std::string publishedText = published.dump();
  line["published_digest"] =
      Sha256Hex({reinterpret_cast<const uint8_t*>(publishedText.data()), publishedText.size()}).substr(0, 16);
  // What the boot changed in the devices (GPIO levels, LAN wake-up armed or not, the chipset's and
  // the Super I/O's registers): every value that differs from power-on. Not the EC's registers:
  // the EC writes say what was written there, and a register written with the value it had looks
  // unchanged. Not the time, nor what holds the last access of whichever module came last
  // (another dispatch order leaves other values there): the EC mailbox's address and data
  // latches, and port 0x80, where the mailbox transport's I/O delay writes.
  Json changes = Json::object();
  BoardChanges(r.value("board_at_start", Json::object()), r.value("board", Json::object()), "", changes);
  for (const char* k : {"/t_ns", "/ports/128"}) changes.erase(k);
  for (auto it = changes.begin(); it != changes.end();) {
    if (it.key().rfind("/devices/SuperIoEc/blocks/mailbox_", 0) == 0 ||
        it.key().rfind("/devices/SuperIoEc/blocks/ec_regs/", 0) == 0) {
      it = changes.erase(it);
    } else {
      ++it;
    }
  }
  const std::string boardText = changes.dump();
  line["board_changes"] = changes.size();
  line["board_digest"] =
      Sha256Hex({reinterpret_cast<const uint8_t*>(boardText.data()), boardText.size()}).substr(0, 16);
  line["ec_writes"] = std::move(ec);
  line["tokens_written"] = std::move(tokens);
  line["failed_modules"] = std::move(failed);
  line["blocked"] = r.value("blocked", Json::array());
  // Judged as the fuzzer judges a boot: a fault, a hang the settings did not ask for, an exit status
  // that disagrees with the result, a broken promise.
  FuzzCase c;
  c.mode = boot.mode;
  bool lowWatchdog = false;
  for (const std::string& s : boot.sets) {
    const size_t eq = s.find('=');
    c.board[s.substr(0, eq)] = s.substr(eq + 1);
    lowWatchdog = lowWatchdog || s.rfind("watchdog.", 0) == 0;
  }
  const FuzzVerdict verdict = JudgeFuzzBoot(c, r);
  if (verdict.finding) {
    line["finding"] = verdict.diagnosis;
    if (lowWatchdog && r.value("result", "") == "hang")
      line["finding"] = verdict.diagnosis + " (under the campaign's own watchdog bound: a slow path, maybe)";
  }
  if (campaign.keepModules) line["modules"] = std::move(modules);
  if (campaign.keepLog) line["log"] = r.value("log", "");
  if (campaign.keepPublished) line["published"] = published;
}

}  // namespace

Json BootSweepPoint(const Campaign& campaign, uint64_t position, uint64_t index, EngineKind engine,
                    const std::string& tracePath) {
  const std::vector<size_t> choices = PointChoices(campaign, index);
  Json line = {{"point", position}, {"index", index}, {"settings", PointSettings(campaign, choices)}};
  const SweepBoot pointBoot = PointBoot(campaign, choices);
  auto boot = SweepBatchBoot(pointBoot, engine, tracePath, campaign.keepLog, true);
  const Json r = boot.ok() ? RunBatchBoot(*boot) : RefusedBatchBoot(boot.error());
  for (const char* k : {"result", "reason", "exit"}) line[k] = r[k];
  if (r["result"] == "refused") return line;
  auto digest = TraceDigest(tracePath);
  if (!digest.ok()) {
    line["result"] = "refused";
    line["reason"] = digest.error();
    line["exit"] = 2;
    return line;
  }
  line["trace_digest"] = digest->substr(0, 16);
  AddResult(campaign, pointBoot, r, line);
  return line;
}

Json BootSweepSettings(const SweepBoot& boot, EngineKind engine) {
  auto batch = SweepBatchBoot(boot, engine, "", false, true);
  const Json r = batch.ok() ? RunBatchBoot(*batch) : RefusedBatchBoot(batch.error());
  Json line = {{"result", r["result"]}, {"reason", r["reason"]}, {"exit", r["exit"]}};
  if (r["result"] != "refused") AddResult(Campaign{}, boot, r, line);
  return Behaviour(line);
}

Json Behaviour(const Json& line) {
  Json b = Json::object();
  for (const char* k :
       {"result", "reason", "exit", "finding", "installs", "installs_digest", "published_digest",
        "board_changes", "board_digest", "ec_writes", "tokens_written", "failed_modules", "blocked"}) {
    if (line.contains(k)) b[k] = line[k];
  }
  // What each module wrote, in its order; not how the writes of different modules interleave
  // (another dispatch order interleaves them otherwise).
  for (const char* k : {"ec_writes", "tokens_written"}) {
    if (!b.contains(k) || !b[k].is_array()) continue;
    std::vector<std::string> writes;
    for (const Json& w : b[k]) writes.push_back(w.is_string() ? w.get<std::string>() : w.dump());
    // The writer: its phase in boot order, then its name.
    auto writer = [](const std::string& w) {
      const std::string phase = w.substr(0, w.find(' '));
      const char rank = phase == "pei" ? '0' : phase == "dxe" ? '1' : '2';
      return rank + w.substr(0, w.find(' ', w.find(' ') + 1));
    };
    std::stable_sort(writes.begin(), writes.end(),
                     [&](const std::string& x, const std::string& y) { return writer(x) < writer(y); });
    b[k] = writes;
  }
  // Which modules failed or never ran, not in which order they came to it.
  for (const char* k : {"failed_modules", "blocked"}) {
    if (!b.contains(k) || !b[k].is_array()) continue;
    std::vector<std::string> names;
    for (const Json& m : b[k]) names.push_back(m.is_string() ? m.get<std::string>() : m.dump());
    std::sort(names.begin(), names.end());
    b[k] = names;
  }
  return b;
}

Result<std::string> BuildDigest(EngineKind engine) {
  const BuildPaths paths = FindBuildPaths();
  std::vector<std::string> files = {paths.Manifest()};
  if (engine == EngineKind::Image) files.push_back(paths.Volume());
  std::string all;
  for (const std::string& f : files) {
    auto text = ReadFileBounded(f, "the build's '" + f + "'", kMaxBuildFileBytes);
    if (!text.ok()) return Fail(text.error());
    all += Sha256Hex({reinterpret_cast<const uint8_t*>(text->data()), text->size()}) + "\n";
  }
  return Sha256Hex({reinterpret_cast<const uint8_t*>(all.data()), all.size()}).substr(0, 16);
}

Result<void> RunSweepShard(const Campaign& campaign, const std::vector<uint64_t>& indices, Shard shard,
                           EngineKind engine, const std::string& outPath,
                           const std::function<void(uint64_t, uint64_t)>& progress) {
  auto build = BuildDigest(engine);
  if (!build.ok()) return Fail(build.error());
  OutputFile out(/*durable=*/false);
  auto file = out.Open(outPath, "sweep result '" + outPath + "'");
  if (!file.ok()) return Fail(file.error());
  // The scratch trace of each boot: this process's own, in the temporary folder.
  const char* tmp = std::getenv("TMPDIR");
  const std::string tracePath =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/corvanix-sweep-" + std::to_string(::getpid()) + ".trace";
  Json headerJson = SweepHeader(campaign, indices.size(), shard);
  headerJson["sweep"]["engine"] = EngineName(engine);
  headerJson["sweep"]["build"] = *build;
  const std::string header = SweepLine(headerJson);
  std::fputs(header.c_str(), *file);
  const uint64_t size = ShardSize(indices.size(), shard);
  uint64_t done = 0;
  for (uint64_t p = shard.k - 1; p < indices.size(); p += shard.n) {
    const std::string line = SweepLine(BootSweepPoint(campaign, p, indices[p], engine, tracePath));
    std::fputs(line.c_str(), *file);
    if (progress) progress(++done, size);
  }
  std::remove(tracePath.c_str());
  return out.Commit();
}

}  // namespace corvanix
