// corvanix nvram show|get|set|reset FILE: read and change a persistent store token by token.
//
// The store is the file a boot keeps with --nvram. Changes are written as a boot writes it: under
// the store's folder lock, the whole new file beside it and renamed into place, so a cut write
// leaves the old store or the new one. A file the store refuses (damaged, another format) is
// shown as refused and changed only by `reset`.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "Board/Settings.h"
#include "Command.h"
#include "Core/Files.h"
#include "Core/Output.h"
#include "Core/Text.h"
#include "Engine/ModuleCatalog.h"
#include "Outside/NvramView.h"
#include "Outside/TokenStore.h"

namespace corvanix {

namespace {

// One set of options serves all four subcommands, as a run parses just one of them. The App
// pointers tell the callback which one that was.
struct NvramOptions {
  CLI::App *show = nullptr, *get = nullptr, *set = nullptr, *reset = nullptr;
  std::string file;
  std::string token;
  std::vector<std::string> assignments;
  bool json = false;
};

// Exit status 2 stands for a refused request; Get uses 1 for a token that is valid but has no
// value.
int Refuse(const std::string& why) {
  std::fprintf(stderr, "corvanix: %s\n", why.c_str());
  return 2;
}

std::string Origin(const std::string& file) { return "nvram '" + file + "'"; }

// The "-" is for people to read; TokenJson tests for a value first and writes null instead.
std::string HexOrNone(const std::optional<std::vector<uint8_t>>& bytes) {
  return bytes ? FormatHexBytes(bytes->data(), bytes->size()) : "-";
}

bool Exists(const std::string& path) {
  struct stat st;
  // Only ENOENT means missing. Any other stat failure, such as a denied permission, counts as
  // existing, so the path isn't reported as absent or as newly made.
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// The store of an existing file (show, get): a missing or refused file is an error naming it.
Result<TokenStore> Open(const std::string& file) {
  // Load accepts a missing file, which Set relies on to make a store, so reading commands must
  // test for the file themselves.
  if (!Exists(file))
    return Fail(Origin(file) + ": no such file (boot --nvram " + file +
                ", nvram set or nvram reset makes one)");
  TokenStore store{Settings()};
  auto loaded = store.Load(file);
  if (!loaded) return Fail(loaded.error() + " (corvanix nvram reset " + file + " starts it over)");
  return store;
}

// The checks every output gets before it is written: not in the build folder, writable.
Result<void> CheckStoreOutput(const std::string& file) {
  return CheckOutputs({{file, "nvram", true}}, FindBuildPaths().buildDir);
}

// A negative offset marks a token without a place in Setup, and a size of 0 one without a fixed
// size. Both become null, so a script can tell them from a real offset 0 such as that of token
// 0x0420. The ordered type keeps the keys in the order they are added here.
nlohmann::ordered_json TokenJson(const StoredToken& t) {
  nlohmann::ordered_json j;
  j["space"] = TokenSpaceName(t.ref.space);
  j["token"] = t.ref.token;
  j["name"] = t.name.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(t.name);
  if (t.offset >= 0) {
    j["variable"] = "Setup";
    j["offset"] = t.offset;
    j["places"] = t.places;
  } else {
    j["variable"] = nullptr;
    j["offset"] = nullptr;
    j["places"] = 0;
  }
  j["size"] = t.size == 0 ? nlohmann::ordered_json() : nlohmann::ordered_json(t.size);
  j["value"] = t.value ? nlohmann::ordered_json(HexOrNone(t.value)) : nlohmann::ordered_json();
  j["default"] = t.factory ? nlohmann::ordered_json(HexOrNone(t.factory)) : nlohmann::ordered_json();
  j["differs"] = t.Differs();
  return j;
}

int Show(const NvramOptions& o) {
  auto store = Open(o.file);
  if (!store) return Refuse(store.error());
  const std::vector<StoredToken> tokens = ListStored(*store);
  // Counted before the output splits, so the JSON and the table report the same number.
  // Differences don't affect the exit status.
  size_t differ = 0;
  for (const StoredToken& t : tokens) differ += t.Differs() ? 1 : 0;
  if (o.json) {
    nlohmann::ordered_json doc;
    doc["file"] = o.file;
    doc["differ"] = differ;
    doc["tokens"] = nlohmann::ordered_json::array();
    for (const StoredToken& t : tokens) doc["tokens"].push_back(TokenJson(t));
    std::printf("%s\n", doc.dump(2).c_str());
    return 0;
  }
  std::printf("%s: %zu tokens, %zu %s from the factory values (marked *)\n", Origin(o.file).c_str(),
              tokens.size(), differ, differ == 1 ? "differs" : "differ");
  std::printf("  %-8s %-6s %-6s %-16s %-18s %-4s %-8s %s\n", "space", "token", "hex", "name", "where", "size",
              "value", "default");
  for (const StoredToken& t : tokens) {
    std::string where = "own record";
    // A token at offset 0x33B reads "Setup+0x033B"; one stored in several places adds their
    // number, such as " (12)".
    if (t.offset >= 0) {
      where = "Setup+" + Hex(static_cast<uint64_t>(t.offset), 4);
      if (t.places > 1) where += " (" + std::to_string(t.places) + ")";
    }
    // The temporary strings behind these c_str() calls live until the whole printf statement ends,
    // so the pointers are valid here but must not be saved in variables beforehand.
    std::printf("%c %-8s %-6u %-6s %-16s %-18s %-4s %-8s %s\n", t.Differs() ? '*' : ' ',
                TokenSpaceName(t.ref.space), t.ref.token, Hex(t.ref.token, 4).c_str(),
                t.name.empty() ? "-" : t.name.c_str(), where.c_str(),
                t.size == 0 ? "any" : std::to_string(t.size).c_str(), HexOrNone(t.value).c_str(),
                HexOrNone(t.factory).c_str());
  }
  return 0;
}

// The token is parsed before the file is opened, so a bad token is reported even when the file is
// missing too.
int Get(const NvramOptions& o) {
  auto ref = ParseTokenRef(o.token);
  if (!ref) return Refuse("nvram get: " + ref.error());
  auto store = Open(o.file);
  if (!store) return Refuse(store.error());
  const StoredToken t = DescribeStored(*store, *ref);
  // Standard output stays empty here, so a script capturing the value can't mistake the message
  // for one.
  if (!t.value) {
    std::fprintf(stderr, "corvanix: %s: token %s has no value\n", Origin(o.file).c_str(),
                 TokenLabel(*ref).c_str());
    return 1;
  }
  std::printf("%s\n", HexOrNone(t.value).c_str());
  return 0;
}

int Set(const NvramOptions& o) {
  std::vector<TokenAssignment> changes;
  // All assignments are parsed before the file is touched: in "1042=01 1144=zz" the second is
  // refused and the first is never applied.
  for (const std::string& text : o.assignments) {
    auto a = ParseTokenAssignment(text, Settings::Schema());
    if (!a) return Refuse(a.error());
    changes.push_back(*a);
  }
  if (auto checked = CheckStoreOutput(o.file); !checked) return Refuse(checked.error());
  // The lock object lives until the function returns, so it spans load, change and save. Taking it
  // only around the save would let another holder's change between load and save be overwritten.
  FolderLock lock(o.file);
  // Temporaries are removed only under the lock, because without it one could belong to a write
  // still in progress.
  if (lock.held()) RemoveStaleTemporaries(o.file, /*ownToo=*/true);
  // This must be asked before Save, which creates the file.
  const bool made = !Exists(o.file);
  TokenStore store{Settings()};
  if (auto loaded = store.Load(o.file); !loaded)
    return Refuse(loaded.error() + " (corvanix nvram reset " + o.file + " starts it over)");
  std::vector<std::string> lines;
  for (const TokenAssignment& a : changes) {
    // Read from the store as already changed by earlier assignments, so a token given twice
    // reports both steps: 1144=07 1144=01 on a factory store gives 00 -> 07, then 07 -> 01, and
    // the last one stays. Changes stay in memory until Save, so a refusal inside this loop leaves
    // the file as it was.
    const StoredToken before = DescribeStored(store, a.ref);
    if (a.bytes) {
      // The size was checked with the value; a located token holds no other.
      if (store.Set(a.ref.space, a.ref.token, *a.bytes) != TokenStatus::Ok)
        return Refuse("nvram set: token " + TokenLabel(a.ref) + " does not take " +
                      std::to_string(a.bytes->size()) + " bytes");
    } else {
      // An assignment without bytes is TOKEN=absent.
      store.Unset(a.ref.space, a.ref.token);
    }
    lines.push_back(TokenLabel(a.ref) + ": " + HexOrNone(before.value) + " -> " +
                    HexOrNone(DescribeStored(store, a.ref).value));
  }
  // The lines are printed only once the save has succeeded, so no change is announced that didn't
  // reach the file.
  if (auto saved = store.Save(o.file); !saved) return Refuse(saved.error());
  if (made) std::printf("%s: made from the factory values\n", Origin(o.file).c_str());
  for (const std::string& line : lines) std::printf("%s: %s\n", Origin(o.file).c_str(), line.c_str());
  return 0;
}

// Takes the same check and lock as Set but never calls Load, so a file that Load refuses can still
// be started over.
int Reset(const NvramOptions& o) {
  if (auto checked = CheckStoreOutput(o.file); !checked) return Refuse(checked.error());
  FolderLock lock(o.file);
  if (lock.held()) RemoveStaleTemporaries(o.file, /*ownToo=*/true);
  TokenStore store{Settings()};
  if (auto written = store.ResetNvram(o.file); !written) return Refuse(written.error());
  std::printf("%s: the factory values\n", Origin(o.file).c_str());
  return 0;
}

}  // namespace

Command AddNvramCommand(CLI::App& parent) {
  // The parser writes into these fields after this function has returned, so they live on the
  // heap. The returned callback shares ownership, so the Command must be kept until parsing and
  // the run are over.
  auto o = std::make_shared<NvramOptions>();
  CLI::App* app =
      parent.add_subcommand("nvram", "read and change a persistent store (the file of boot --nvram)");
  // Exactly one subcommand must be given, which lets the callback below treat reset as what
  // remains after the other three tests.
  app->require_subcommand(1);
  const char* fileHelp = "the store, as boot --nvram FILE keeps it";
  const char* tokenHelp = "a token: 1144, 0x478, mfg.1280 or a name such as LAN_WAKE_MODE";
  o->show = app->add_subcommand(
      "show", "every token: number, name, where it lives, value, default, whether it differs");
  o->show->add_option("file", o->file, fileHelp)->required();
  o->show->add_flag("--json", o->json, "one JSON object");
  o->get = app->add_subcommand("get", "print one token's value (hex bytes in store order)");
  o->get->add_option("file", o->file, fileHelp)->required();
  o->get->add_option("token", o->token, tokenHelp)->required();
  o->set = app->add_subcommand(
      "set", "change tokens: TOKEN=HEX (size checked) or TOKEN=absent; a missing file is made first");
  o->set->add_option("file", o->file, fileHelp)->required();
  o->set->add_option("assignments", o->assignments, "TOKEN=HEX..., e.g. 1144=07 LAN_WAKE_ENABLE=01")
      ->required();
  o->reset =
      app->add_subcommand("reset", "start the store over from the factory values (also a refused file)");
  o->reset->add_option("file", o->file, fileHelp)->required();
  return {app, [o]() -> int {
            // An App converts to true when it was parsed on this command line; the pointer alone
            // would be true for each subcommand.
            if (*o->show) return Show(*o);
            if (*o->get) return Get(*o);
            if (*o->set) return Set(*o);
            return Reset(*o);
          }};
}

}  // namespace corvanix
