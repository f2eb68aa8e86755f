#include "Engine/PeiRun.h"

#include <Ppi/PlatformPolicy.h>

#include "Core/Depex.h"
#include "Engine/Interfaces.h"
#include "Engine/Operations.h"
#include "Engine/PeiPhase.h"
#include "Engine/Platform.h"
#include "Outside/PeiOutside.h"

namespace corvanix {

const char* StopKindName(MachineStop::Kind kind) {
  switch (kind) {
    case MachineStop::Kind::PoweredOff:
      return "powered_off";
    case MachineStop::Kind::Hang:
      return "hang";
    case MachineStop::Kind::Fault:
      return "fault";
  }
  return "?";
}

std::optional<MachineStop::Kind> StopKindFromName(const std::string& name) {
  for (MachineStop::Kind k :
       {MachineStop::Kind::PoweredOff, MachineStop::Kind::Hang, MachineStop::Kind::Fault})
    if (name == StopKindName(k)) return k;
  return std::nullopt;
}

nlohmann::ordered_json TokensToJson(const TokenStore& store) {
  const TokenStore::Values& v = store.Current();
  nlohmann::ordered_json j = {{"platform", nlohmann::ordered_json::object()},
                              {"mfg", nlohmann::ordered_json::object()},
                              {"setup", FormatHexBytes(v.setup.data(), v.setup.size())},
                              {"unset", nlohmann::ordered_json::array()}};
  for (const auto& [token, bytes] : v.platform)
    j["platform"][std::to_string(token)] = FormatHexBytes(bytes.data(), bytes.size());
  for (const auto& [token, bytes] : v.mfg)
    j["mfg"][std::to_string(token)] = FormatHexBytes(bytes.data(), bytes.size());
  for (uint32_t token : v.unset) j["unset"].push_back(token);
  return j;
}

// The whole token state replaces the store's: the other half of the boot hands back all of it.
void TokensFromJson(const nlohmann::ordered_json& j, TokenStore& store) {
  auto bytesOf = [](const nlohmann::ordered_json& hex) {
    std::vector<uint8_t> bytes;
    std::string s = hex.get<std::string>();
    for (size_t i = 0; i + 1 < s.size(); i += 2)
      bytes.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return bytes;
  };
  TokenStore::Values v;
  if (j.contains("setup")) v.setup = bytesOf(j["setup"]);
  if (j.contains("unset"))
    for (const auto& token : j["unset"]) v.unset.insert(token.get<uint32_t>());
  if (j.contains("platform"))
    for (const auto& [token, hex] : j["platform"].items())
      v.platform[static_cast<uint32_t>(std::stoul(token))] = bytesOf(hex);
  if (j.contains("mfg"))
    for (const auto& [token, hex] : j["mfg"].items())
      v.mfg[static_cast<uint32_t>(std::stoul(token))] = bytesOf(hex);
  store.Adopt(std::move(v));
}

Result<std::vector<PeiModule>> PeiEngine::LoadModules(const std::vector<ModuleDescription>& catalog,
                                                      const std::string& volume) {
  if (!volume.empty()) return Fail("booting from a firmware volume ('" + volume + "') needs --engine image");
  std::vector<PeiModule> modules;
  for (const ModuleDescription& d : BootModules(catalog, Phase::Pei)) {
    auto entry = Load(d);
    if (!entry.ok()) return Fail(entry.error());
    modules.push_back({d.name, d.fileGuid, *entry, d.depex});
  }
  return modules;
}

namespace {

// The bytes of the record behind PLATFORM_POLICY_PPI (its 32-bit address at byte 5 of the PPI),
// as hex, or null when the PPI is not installed or the record cannot be read. Looked up in the
// database directly, so that the trace does not show a locate nobody made.
nlohmann::ordered_json PolicyRecordHex(Machine& machine, const PeiCore& core) {
  const Guid& policy = KnownGuid("gPlatformPolicyPpiGuid");
  Addr ppi = 0;
  for (const PeiCore::InstalledPpi& p : core.Ppis()) {
    if (p.guid == policy) {
      ppi = p.ppi;
      break;
    }
  }
  if (ppi == 0) return nullptr;
  uint8_t field[4] = {};
  if (!machine.ReadBytes(ppi + offsetof(PLATFORM_POLICY_PPI, PolicyRecord), field, sizeof field))
    return nullptr;
  Addr record = Addr{field[0]} | Addr{field[1]} << 8 | Addr{field[2]} << 16 | Addr{field[3]} << 24;
  std::vector<uint8_t> bytes(PeiOutside::kPolicyRecordSize);
  if (!machine.ReadBytes(record, bytes.data(), bytes.size())) return nullptr;
  return FormatHexBytes(bytes.data(), bytes.size());
}

}  // namespace

nlohmann::ordered_json RunPeiRequest(const nlohmann::ordered_json& request, const PeiEngineFactory& factory,
                                     Trace& trace) {
  nlohmann::ordered_json response;
  response["ops"] = nlohmann::ordered_json::array();
  response["stop"] = nullptr;
  auto settings = Settings::FromJson(request.value("settings", nlohmann::ordered_json::object()));
  if (!settings.ok()) {
    response["error"] = settings.error();
    return response;
  }
  auto catalog = LoadCatalog(FindBuildPaths().Manifest());
  if (!catalog.ok()) {
    response["error"] = catalog.error();
    return response;
  }
  Platform platform(std::move(*settings), request.value("boot_mode", 0u), trace);
  platform.board.SetNowNs(request.value("t_ns", uint64_t{0}));
  if (request.contains("tokens")) TokensFromJson(request["tokens"], platform.tokens);

  std::unique_ptr<PeiEngine> engine = factory(platform);
  Machine& machine = engine->machine();
  PeiCore core(machine, platform.board, platform.stack, platform.bootMode);

  auto loaded = engine->LoadModules(*catalog, request.value("fv", std::string()));
  if (!loaded.ok()) {
    response["error"] = loaded.error();
    return response;
  }
  const std::vector<PeiModule>& modules = *loaded;
  DispatchResult result;
  try {
    result = RunPeiPhase(platform, core, modules);
  } catch (const MachineStop& stop) {
    result.stop = stop;
  }
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  for (const DispatchRecord& r : result.modules) {
    records.push_back({{"name", r.name}, {"ran", r.ran}, {"status", r.status}, {"unmet", r.unmet}});
  }
  response["modules"] = records;
  response["policy_record"] = PolicyRecordHex(machine, core);
  if (result.stop) {
    response["stop"] = {{"kind", StopKindName(result.stop->kind)}, {"reason", result.stop->reason}};
  }

  // What an outside caller asks of the booted phase.
  for (const auto& op : request.value("ops", nlohmann::ordered_json::array())) {
    nlohmann::ordered_json answer;
    if (result.stop) {
      answer = {{"ok", false}, {"error", "the board stopped during PEI: " + result.stop->reason}};
      response["ops"].push_back(answer);
      continue;
    }
    try {
      std::string kind = op.value("op", "");
      std::string target = kind == "call" ? op.value("member", "") : op.value("target", "");
      std::string ifaceName = kind == "call" ? target.substr(0, target.find('.')) : target;
      auto guid = InterfaceGuid(ifaceName);
      if (!guid.ok()) {
        answer = {{"ok", false}, {"error", guid.error()}};
      } else {
        Addr iface = 0;
        if (machine.IsError(core.LocatePpi(*guid, 0, nullptr, &iface, "core"))) {
          answer = {{"ok", false},
                    {"error", ifaceName + " (" + guid->ToString() + ") is not installed after PEI"}};
        } else if (kind == "dump") {
          auto bytes = DumpBytes(machine, iface, op.value("path", std::vector<uint64_t>{}),
                                 op.value("length", size_t{16}));
          answer = bytes.ok() ? nlohmann::ordered_json{{"ok", true}, {"bytes", *bytes}}
                              : nlohmann::ordered_json{{"ok", false}, {"error", bytes.error()}};
        } else {
          auto form = FindMember(target);
          if (!form.ok()) {
            answer = {{"ok", false}, {"error", form.error()}};
          } else {
            auto called = CallMember(machine, *form, iface, core.PeiServices(),
                                     op.value("args", std::vector<uint64_t>{}),
                                     [&](Addr fn, const std::vector<uint64_t>& args) {
                                       return core.CallPublished(machine.ModuleAt(fn), fn, args);
                                     });
            answer = called.ok() ? nlohmann::ordered_json{{"ok", true}, {"result", *called}}
                                 : nlohmann::ordered_json{{"ok", false}, {"error", called.error()}};
          }
        }
      }
    } catch (const MachineStop& stop) {
      answer = {{"ok", false}, {"error", stop.reason}, {"stop", StopKindName(stop.kind)}};
    }
    response["ops"].push_back(answer);
  }

  response["board"] = platform.board.SaveState();
  response["tokens"] = TokensToJson(platform.tokens);
  return response;
}

Result<PeiOutcome> ReadPeiAnswer(const nlohmann::ordered_json& answer) {
  if (!answer.is_object()) return Fail("the PEI phase's answer is not an object");
  if (answer.contains("error")) {
    const auto& e = answer["error"];
    return Fail(e.is_string() ? e.get<std::string>() : e.dump());
  }
  auto malformed = [](const std::string& what) {
    return Fail("the PEI phase's answer has no valid " + what);
  };
  PeiOutcome out;
  if (!answer.contains("board") || !answer["board"].is_object()) return malformed("board state");
  out.board = answer["board"];
  if (!answer.contains("tokens") || !answer["tokens"].is_object()) return malformed("token state");
  out.tokens = answer["tokens"];
  if (!answer.contains("modules") || !answer["modules"].is_array()) return malformed("module list");
  for (const auto& m : answer["modules"]) {
    if (!m.is_object() || !m.contains("name") || !m["name"].is_string() || !m.contains("ran") ||
        !m["ran"].is_boolean() || !m.contains("unmet") || !m["unmet"].is_string())
      return malformed("module record");
    out.modules.push_back({m["name"].get<std::string>(), m["ran"].get<bool>(), m.value("status", uint64_t{0}),
                           m["unmet"].get<std::string>()});
  }
  const auto& stop = answer.value("stop", nlohmann::ordered_json());
  if (!stop.is_null()) {
    std::optional<MachineStop::Kind> kind =
        stop.is_object() && stop.contains("kind") && stop["kind"].is_string()
            ? StopKindFromName(stop["kind"].get<std::string>())
            : std::nullopt;
    if (!kind || !stop.contains("reason") || !stop["reason"].is_string()) return malformed("stop");
    out.stop = MachineStop{*kind, stop["reason"].get<std::string>()};
  }
  if (answer.contains("policy_record") && answer["policy_record"].is_string())
    out.policyRecord = answer["policy_record"].get<std::string>();
  out.ops = answer.value("ops", nlohmann::ordered_json::array());
  if (!out.ops.is_array()) return malformed("answers to the ops");
  return out;
}

PeiOpAnswer ReadPeiOpAnswer(const nlohmann::ordered_json& answer, const char* fallbackError) {
  PeiOpAnswer out;
  if (answer.contains("stop") && answer["stop"].is_string())
    out.stop = StopKindFromName(answer["stop"].get<std::string>());
  if (!answer.value("ok", false)) {
    out.value = Fail(answer.value("error", std::string(fallbackError)));
  } else if (answer.contains("bytes")) {
    out.value = answer["bytes"];
  } else {
    out.value = answer.value("result", nlohmann::ordered_json());
  }
  return out;
}

}  // namespace corvanix
