#include "Help.h"

#include <algorithm>
#include <cctype>
#include <map>

#include <CLI/CLI.hpp>

#include "Board/Settings.h"
#include "Core/Depex.h"
#include "Engine/BootLog.h"

namespace corvanix {

namespace {

// The worked examples, by subcommand: a command and what it shows.
const char* const kMainFooter = R"(
Start here:
  corvanix boot                          boot the board; one line per module, then the result
  corvanix boot --set ec.regs.13=0x04    the EC raises its power-event flag: the board enters S5
  corvanix boot --timeline t.json        open t.json in https://ui.perfetto.dev (or chrome://tracing)
  corvanix dump TOKEN_MAP_PROTOCOL --decode | grep 1144
                                         where token 1144 lives: variable, offset, size, default
  corvanix settings                      every board setting; `corvanix settings KEY` explains one

Each subcommand explains its options with examples: corvanix boot --help, corvanix dump --help, ...
Exit status: 0 the run ended as the firmware meant (ready to boot, or S5), 1 a hang or a fault,
2 bad options or settings (nothing ran).
)";

const char* const kBootFooter = R"(
Examples:
  corvanix boot
      Power on, run PEI and DXE, signal ready-to-boot once. Each module gets one line:
      [    0.000412] PEI  SioEcPei   EFI_SUCCESS (0x0)   14 us
      and under it what it did (interfaces installed, EC writes, tokens, stalls).
  corvanix boot --mode s3
      An S3 resume: EcInitPei writes nothing, S3PatternPei resets EC register 3 once the
      resume trigger is installed.
  corvanix boot --set ec.regs.13=0x04
      Bit 2 of EC register 13 is the power-event flag: PowerEventPei arms wake-up and the board
      enters S5 ("Result: powered off (S5) in PowerEventPei").
  corvanix boot --set ec.status=stuck:0x00
      A stuck EC: the watchdog ends the mailbox poll and names the port ("hang: EC status at
      0x096A stayed 0x00 ..."), exit status 1. A run longer than a second shows on a terminal
      how it goes (accesses, simulated time, the module), never in a pipe or with --quiet.
  corvanix boot --mode recovery          the recovery path (also --mode 0x20, any boot mode number)
  corvanix boot --ready-to-boot 2        signal ready-to-boot twice: the DXE drivers redo their writes
  corvanix boot --smi y2k:3              raise the Y2K-rollover SMI three times after DXE dispatch
  corvanix boot --quiet                  only the result line
  corvanix boot --json                   the result as one JSON object, for scripts: result, reason, exit,
                                         modules (status, time, where the image was loaded), installs,
                                         EC writes, tokens written
  corvanix boot --verbose                every access under its module, as the trace has it
  corvanix boot --trace t.jsonl          the full access trace, one JSON object per line
  corvanix boot --timeline t.json        a Perfetto / chrome://tracing timeline of the boot
  corvanix boot --quiet --profile
      The instructions and blocks the real images ran, per module and function ("CPU profile:
      ..."); with --timeline each module span carries the instructions of its run.
  corvanix boot --quiet --images
      Where each real image was loaded ("phase  module                 base ..."): base (RVA 0),
      first byte, end, size and side file, as boot --json gives each module's "image".
  corvanix boot --repeat 100 --quiet
      100 boots in one process, each from a new board: the emulators, their translated code and
      the checked images are kept between them. The log is shown once (again only where a boot's
      differs); the times go to standard error.
  corvanix boot --nvram nv.json          keep the token store across boots (the file is made once)
  corvanix boot --nvram nv.json --reset-nvram    start that file over from the factory values
  corvanix boot --board lab.json         settings from a file: {"ec": {"regs": {"13": "0x04"}}}
  corvanix boot --engine native          the host builds of the modules instead of the images
  corvanix boot --fv build/fw/Corvanix4500.fv    dispatch the modules found in the volume
Settings (--set KEY=VALUE, --board FILE): see `corvanix settings` and `corvanix settings KEY`.
)";

const char* const kBatchFooter = R"(
Each line of FILE is one boot, a JSON object; every key is optional:
  {"mode": "s3", "set": {"ec.regs.13": "0x04"}, "ready_to_boot": 2, "keep": ["result", "log"], "id": 7}
  mode          full, s3, recovery or a boot mode number          (as --mode)
  engine        image or native                                   (as --engine)
  set, faults   {"KEY": "VALUE", ...} board settings, faults after set   (as --set KEY=VALUE)
  board, fv, nvram, trace, timeline    files, as --board, --fv, --nvram, --trace, --timeline
  reset_nvram   true: start the nvram file over                    (as --reset-nvram)
  ready_to_boot, smi   as --ready-to-boot and --smi (y2k, y2k:N)
  keep          what the result line carries: result (the default), log, trace, timeline, published
  id            any value, handed back in the result line
Each result line: exit, result (ready_to_boot, powered_off, hang, fault, refused), reason, id,
then what was kept: modules, installs, ec_writes, tokens_written, blocked (result); log; trace
(every event); timeline; published (every interface the boot published, decoded, read back after
PEI and after ready-to-boot). Each boot is the one `corvanix boot` makes with the same options.
Examples:
  corvanix batch boots.jsonl                 boot each line in turn on the warm engines of one process
  corvanix batch boots.jsonl --jobs 8 --out results.jsonl    8 processes; the results in line order
  printf '{"mode":"s3"}\n{"set":{"ec.status":"stuck:0x00"}}\n' | corvanix batch -
Exit status: 0 every boot has its line (each line carries the boot's own exit), 1 a boot's process
ended early or the results could not be written, 2 a bad line or option (nothing ran).
)";

const char* const kDumpFooter = R"(
Examples:
  corvanix dump TOKEN_MAP_PROTOCOL --decode
      The token map as a table: token, name, variable, offset, size, attributes, default.
  corvanix dump BOOT_NAME_TABLE_PROTOCOL --decode      the boot-device and boot-menu names
  corvanix dump PLATFORM_BASE_ADDRESS_PPI --decode     a PEI structure (booted to the end of PEI)
  corvanix dump BOARD_ID_PROTOCOL --length 5 --set straps=6
      Raw bytes "06 00 00 00 06": board identity 6, strap value 6 (the straps set to 6; the
      default straps give 05 00 00 00 00).
  corvanix dump DRIVE_NAME_TABLE_PROTOCOL --path 8,8 --length 23
      Follow the pointer at offset 8 (the drive rows), then the one at offset 8 of the first row
      (its name), and print 23 bytes there.
  corvanix dump 76A0009E-96B3-4724-B421-C739F9D2D553 --length 88    the token map's pointers, by GUID
  corvanix dump EC_REGISTER_PPI --phase pei --length 16    a PPI, read at the end of PEI
The boot options of `corvanix boot` (--set, --board, --mode, --engine, ...) apply before the dump.
)";

const char* const kCallFooter = R"(
Examples:
  corvanix call EC_REGISTER_PPI.Read 0x2FC          {"status": 0, "value": 0}
  corvanix call EC_REGISTER_PPI.Write 3 0xF5        write EC register 3 through the PEI PPI
  corvanix call MFG_MODE_PPI.QueryFlags 5 255 1 16 4 0
  corvanix call TOKEN_HANDLER_RECORD.ReadGpioToken 11 1
  corvanix call EC_PATTERN_PROTOCOL.SetPattern 5 --phase dxe    after DXE dispatch (the default
                                                                for a _PROTOCOL member)
The PEI services pointer (PEI) or This (DXE) is supplied; the integers follow in order; output
buffers are supplied and printed by name. --nvram keeps what the call stored, --trace traces it.
)";

const char* const kFvFooter = R"(
Examples:
  corvanix fv                                   pack build/fw/*.efi into build/fw/Corvanix4500.fv
  corvanix fv --list build/fw/Corvanix4500.fv   one row per file: name, type, file GUID, size, DEPEX
  corvanix fv --list build/fw/Corvanix4500.fv --report json    image and volume sizes
)";

const char* const kSettingsFooter = R"(
Examples:
  corvanix settings                 every key with its default, kind and meaning
  corvanix settings ec.regs.13      one key: what it sets, who reads it, its values and an example
  corvanix settings ec.status       the EC mailbox model, or a stuck status byte
)";

const char* const kTraceFooter = R"(
Examples:
  corvanix boot --trace a.jsonl --engine image && corvanix boot --trace b.jsonl --engine native
  corvanix trace diff a.jsonl b.jsonl    exit 0 when they have the same events, 1 when not
  corvanix boot --trace normal.jsonl && corvanix boot --mode recovery --trace recovery.jsonl
  corvanix trace diff normal.jsonl recovery.jsonl
      Per module (phase and module, a caller's events under the caller) what changed (~), vanished
      (-, only in A) and appeared (+, only in B), the first 10 events of each, then a table:
      pei EcInitPei: 5191 vanished (3599 io out, 1521 io in, 68 ec write, 2 ec read, 1 ppi locate)
  corvanix trace diff --all normal.jsonl recovery.jsonl    every differing event
)";

const char* const kOvmfFooter = R"(
Examples:
  corvanix ovmf                          exit 0 when OVMF and the simulator agree, else the first difference
  corvanix ovmf --json                   one JSON object with both orders and both wall times
  corvanix ovmf --dispatch plan          the loader runs the drivers' files one by one, not OVMF's dispatcher
  corvanix ovmf --set outside.ec_register_protocol=late    the EC route after the first dispatch
  corvanix ovmf --timeout 300            give a slow machine more time before QEMU is stopped
  corvanix ovmf --firmware /usr/share/OVMF     where OVMF_CODE_4M.fd and OVMF_VARS_4M.fd lie
  corvanix ovmf --keep /tmp/ovmf-run     keep the drive, the variable store and console.txt to look at
)";

const char* const kNvramFooter = R"(
Examples:
  corvanix nvram set nv.json LAN_WAKE_MODE=07 LAN_WAKE_ENABLE=01
      Turn LAN wake on in the store a boot keeps with --nvram nv.json (made when missing); each
      value must have its token's size.
  corvanix nvram show nv.json            every token: number, name, place in "Setup", value, default
  corvanix nvram show nv.json --json     the same as one JSON object
  corvanix nvram get nv.json 1144        one value, hex bytes in store order (07)
  corvanix nvram reset nv.json           back to the factory values (also a damaged file)
Tokens by number (1144, 0x478), with their space (mfg.1280) or by name (LAN_WAKE_MODE).
--set tokens.* only gives a new store its values: with a store that exists, use nvram set.
)";

const char* const kBenchFooter = R"(
Examples:
  corvanix bench                         boot cost per module, simulator speed as ratios, image sizes
  corvanix bench --runs 15               more timed runs per row (the median is quoted)
  corvanix bench --json > bench.json     the same figures for a script
)";

size_t Distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::vector<std::string> Split(const std::string& key) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    parts.push_back(key.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool IsNumber(const std::string& s) {
  if (s.empty()) return false;
  size_t at = s.rfind("0x", 0) == 0 ? 2 : 0;
  if (at == s.size()) return false;
  for (size_t i = at; i < s.size(); ++i) {
    if (!(at == 2 ? std::isxdigit(static_cast<unsigned char>(s[i]))
                  : std::isdigit(static_cast<unsigned char>(s[i]))))
      return false;
  }
  return true;
}

// Placeholders are the upper-case segments of a pattern: N, PAGE, REG, 0xNNN.
bool IsPlaceholder(const std::string& segment) {
  if (segment.empty()) return false;
  return std::all_of(segment.begin(), segment.end(),
                     [](char c) {
                       return std::isupper(static_cast<unsigned char>(c)) || c == 'x' ||
                              std::isdigit(static_cast<unsigned char>(c));
                     }) &&
         std::isupper(static_cast<unsigned char>(segment.back()));
}

// `pattern` with its placeholders filled from `typed`'s segments where the segment counts agree.
std::string Fill(const std::string& pattern, const std::string& typed) {
  std::vector<std::string> p = Split(pattern), t = Split(typed);
  if (p.size() != t.size()) return pattern;
  std::string out;
  for (size_t i = 0; i < p.size(); ++i) {
    out += (i == 0 ? "" : ".") + (IsPlaceholder(p[i]) && IsNumber(t[i]) ? t[i] : p[i]);
  }
  return out;
}

const SettingInfo* InfoFor(const std::string& key, const std::vector<SettingInfo>& all) {
  for (const SettingInfo& s : all) {
    if (!s.isPattern && s.key == key) return &s;
  }
  std::vector<std::string> k = Split(key);
  for (const SettingInfo& s : all) {
    if (!s.isPattern) continue;
    std::vector<std::string> p = Split(s.key);
    if (p.size() != k.size()) continue;
    bool fits = true;
    for (size_t i = 0; i < p.size(); ++i)
      fits = fits && (IsPlaceholder(p[i]) ? IsNumber(k[i]) : p[i] == k[i]);
    if (fits) return &s;
  }
  return nullptr;
}

// Who reads a key: the devices and components that registered it.
std::string ReaderOf(const SettingInfo& info) {
  std::string readers;
  for (const std::string& r : info.readers) readers += (readers.empty() ? "" : ", ") + r;
  return readers.empty() ? "(nothing registered it)" : readers;
}

// A value worth trying, and what it does, for the keys a newcomer meets first.
std::string ExampleOf(const std::string& key, const SettingInfo& info) {
  static const std::map<std::string, std::string> kExamples = {
      {"ec.regs.13", "0x04      # bit 2: the EC asks for a power event; PowerEventPei enters S5"},
      {"ec.status", "stuck:0x00   # the mailbox never answers; the watchdog names the port"},
      {"tokens.platform.1144", "07   # LAN wake on, and a LAN wake from S5 is recorded in token 1113"},
      {"straps", "6   # strap value 6: board identity 6"},
      {"lan.mdic", "never   # the PHY never answers; the LAN code gives up after its bounded poll"},
  };
  auto it = kExamples.find(key);
  if (it != kExamples.end()) return it->second;
  if (info.kind.find("present") != std::string::npos) return "absent   # the component is not installed";
  return info.defaultValue;
}

}  // namespace

void AddExamples(CLI::App& app) {
  app.footer(kMainFooter);
  const std::map<std::string, const char*> kFooters = {
      {"boot", kBootFooter},   {"dump", kDumpFooter},         {"call", kCallFooter},   {"fv", kFvFooter},
      {"batch", kBatchFooter}, {"settings", kSettingsFooter}, {"trace", kTraceFooter}, {"ovmf", kOvmfFooter},
      {"bench", kBenchFooter}, {"nvram", kNvramFooter}};
  for (CLI::App* sub : app.get_subcommands({})) {
    auto it = kFooters.find(sub->get_name());
    if (it != kFooters.end()) sub->footer(it->second);
    // trace diff --help shows the examples of trace --help.
    if (sub->get_name() == "trace")
      for (CLI::App* diff : sub->get_subcommands({})) diff->footer(kTraceFooter);
  }
}

std::string Nearest(const std::string& typed, const std::vector<std::string>& known) {
  std::string best;
  size_t bestDistance = SIZE_MAX;
  for (const std::string& k : known) {
    size_t d = Distance(typed, k);
    if (d < bestDistance) {
      bestDistance = d;
      best = k;
    }
  }
  // A slip: a few characters, never most of the word.
  const size_t allowed = std::max<size_t>(2, typed.size() / 3);
  return bestDistance != 0 && bestDistance <= allowed ? best : "";
}

std::string NearestSetting(const std::string& typed) {
  std::vector<std::string> known;
  for (const SettingInfo& s : Settings().List()) known.push_back(s.isPattern ? Fill(s.key, typed) : s.key);
  return Nearest(typed, known);
}

std::string UnknownInterface(const std::string& typed) {
  std::string upper;
  for (char c : typed) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::vector<std::string> names, containing;
  const auto endsWith = [](const std::string& text, const std::string& tail) {
    return text.size() > tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  };
  for (const auto& [guidName, guid] : KnownGuids()) {
    const std::string name = InterfaceName(guid.ToString());
    if (!endsWith(name, "_PPI") && !endsWith(name, "_PROTOCOL")) continue;
    names.push_back(name);
    if (!upper.empty() && name.find(upper) != std::string::npos) containing.push_back(name);
  }
  if (containing.empty()) {
    const std::string nearest = Nearest(upper, names);
    if (!nearest.empty()) containing.push_back(nearest);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::sort(containing.begin(), containing.end());
  const auto joined = [](const std::vector<std::string>& list) {
    std::string text;
    for (const std::string& n : list) text += (text.empty() ? "" : ", ") + n;
    return text;
  };
  if (!containing.empty() && containing.size() <= 4)
    return "unknown interface '" + typed + "' (did you mean " + joined(containing) + "?)";
  return "unknown interface '" + typed + "': give one of " + joined(names) + "; or a GUID";
}

std::string WithSuggestion(const std::string& message) {
  const std::string marker = "unknown setting '";
  size_t at = message.find(marker);
  if (at == std::string::npos) return message;
  size_t start = at + marker.size(), end = message.find('\'', start);
  if (end == std::string::npos) return message;
  std::string nearest = NearestSetting(message.substr(start, end - start));
  return nearest.empty() ? message : message + " (did you mean `" + nearest + "`?)";
}

bool ExplainSetting(const std::string& key, std::string* out) {
  const std::vector<SettingInfo> all = Settings().List();
  const SettingInfo* info = InfoFor(key, all);
  auto resolved = Settings::Schema().Resolve(key);
  if (info == nullptr || !resolved.ok()) {
    // A pattern as `corvanix settings` lists it (tokens.platform.N): what every key of it sets.
    for (const SettingInfo& s : all) {
      if (!s.isPattern || s.key != key) continue;
      std::string example;
      for (const SettingInfo& listed : all)
        if (!listed.isPattern && InfoFor(listed.key, {s}) != nullptr) {
          example = listed.key;
          break;
        }
      std::string text = key + "   (a pattern: the upper-case part is a number" +
                         (example.empty() ? std::string(")") : ", e.g. " + example + ")") + "\n";
      text += "  sets      " + s.help + "\n";
      text += "  read by   " + ReaderOf(s) + "\n";
      text += "  values    " + s.kind + "\n";
      text += "  default   " + (s.defaultValue.empty() ? std::string("(none)") : s.defaultValue) + "\n";
      if (!example.empty()) text += "  explain   corvanix settings " + example + "\n";
      *out = text;
      return true;
    }
    std::string nearest = NearestSetting(key);
    *out = "unknown setting '" + key + "'" + (nearest.empty() ? "" : " (did you mean `" + nearest + "`?)") +
           "; `corvanix settings` lists them all";
    return false;
  }
  const std::string canonical = resolved->key;
  std::string text = canonical;
  if (info->isPattern) text += "   (one of " + info->key + ")";
  text += "\n";
  text += "  sets      " + info->help + "\n";
  text += "  read by   " + ReaderOf(*info) + "\n";
  text += "  values    " + info->kind + "\n";
  text += "  default   " + (info->defaultValue.empty() ? std::string("(none)") : info->defaultValue) + "\n";
  text += "  example   corvanix boot --set " + canonical + "=" + ExampleOf(canonical, *info) + "\n";
  text += "            or in a board file (--board FILE): {\"" + canonical + "\": \"...\"}\n";
  *out = text;
  return true;
}

std::string ExplainParseError(CLI::App& app, const std::string& what, int argc, char** argv) {
  // The subcommand being read: the last known subcommand name on the line.
  CLI::App* sub = &app;
  int firstArg = 1;
  std::string unknownWord;  // the word where a subcommand was due, when it is none
  std::string path = "corvanix";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (!a.empty() && a[0] == '-') continue;
    CLI::App* next = nullptr;
    for (CLI::App* s : sub->get_subcommands({})) {
      if (s->get_name() == a) next = s;
    }
    if (next == nullptr) {
      if (sub->get_require_subcommand_min() > 0 && i == firstArg) unknownWord = a;
      break;
    }
    sub = next;
    path += " " + a;
    firstArg = i + 1;
  }
  if (!unknownWord.empty() ||
      (what.find("subcommand is required") != std::string::npos && sub->get_require_subcommand_min() > 0)) {
    std::vector<std::string> names;
    std::string list;
    for (CLI::App* s : sub->get_subcommands({})) {
      names.push_back(s->get_name());
      list += (list.empty() ? "" : ", ") + s->get_name();
    }
    if (unknownWord.empty()) return "give a command of " + path + ": " + list;
    const std::string nearest = Nearest(unknownWord, names);
    return "'" + unknownWord + "' is not a command of " + path +
           (nearest.empty() ? "" : " (did you mean `" + path + " " + nearest + "`?)") +
           "; the commands: " + list;
  }
  std::vector<std::string> options;
  for (const CLI::Option* o : sub->get_options()) {
    for (const std::string& l : o->get_lnames()) options.push_back("--" + l);
  }
  for (int i = firstArg; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) continue;
    std::string name = a.substr(0, a.find('='));
    if (std::find(options.begin(), options.end(), name) != options.end()) continue;
    std::string nearest = Nearest(name, options);
    if (!nearest.empty()) return what + " (did you mean `" + nearest + "`?)";
  }
  if (sub == &app && argc > 1 && argv[1][0] != '-') {
    std::vector<std::string> names;
    for (CLI::App* s : app.get_subcommands({})) names.push_back(s->get_name());
    std::string nearest = Nearest(argv[1], names);
    if (!nearest.empty()) return what + " (did you mean `corvanix " + nearest + "`?)";
  }
  return what;
}

}  // namespace corvanix
