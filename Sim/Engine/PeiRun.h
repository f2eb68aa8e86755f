// One PEI phase as a request and a response, so that it can run in this process (image engine)
// or in the 32-bit helper process (native engine) with the same logic.
//
// Request:  {"settings": {...explicit settings...}, "boot_mode": N, "tokens": {...}, "t_ns": N,
//            "seq": N, "trace_kinds": null | ["module", ...],
//            "ops": [{"op": "dump", "target": NAME|GUID, "path": [...], "length": N},
//                    {"op": "call", "member": "EC_REGISTER_PPI.Read", "args": [...]}]}
// Response: {"board": {...}, "tokens": {...}, "modules": [...],
//            "stop": null | {"kind": ..., "reason": ...}, "ops": [{"ok": true, ...}], "error": ...}
// The phase's events go to the trace given to RunPeiRequest as they happen: the boot's own trace
// in this process, or the helper's, which hands them over (HandOver.h). "seq" and "trace_kinds"
// are for the helper: where numbering starts and which kinds the boot takes (null: all).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/Machine.h"
#include "Core/Result.h"
#include "Engine/ModuleCatalog.h"
#include "Pei/PeiCore.h"

namespace corvanix {

class Platform;

// How an engine runs PEI module code.
class PeiEngine {
 public:
  virtual ~PeiEngine() = default;
  virtual Machine& machine() = 0;
  // Loads a module and returns its entry address.
  virtual Result<Addr> Load(const ModuleDescription& module) = 0;
  // The modules a boot dispatches, loaded, in the order the dispatcher looks at them: the
  // catalog's PEI modules, each from its own file, or, when `volume` names a firmware volume, the
  // PEIM files found in it. Errors: a module that does not load; a volume this engine cannot run.
  virtual Result<std::vector<PeiModule>> LoadModules(const std::vector<ModuleDescription>& catalog,
                                                     const std::string& volume);
};
using PeiEngineFactory = std::function<std::unique_ptr<PeiEngine>(Platform&)>;

class Trace;
nlohmann::ordered_json RunPeiRequest(const nlohmann::ordered_json& request, const PeiEngineFactory& factory,
                                     Trace& trace);

// The whole token state as JSON and back ({"platform": {"1113": "01"}, "mfg": {...},
// "setup": "<hex>", "unset": [...]}).
nlohmann::ordered_json TokensToJson(const class TokenStore& store);
void TokensFromJson(const nlohmann::ordered_json& j, class TokenStore& store);

// How a stop is named in the answer ("powered_off", "hang", "fault"), and back.
const char* StopKindName(MachineStop::Kind kind);
std::optional<MachineStop::Kind> StopKindFromName(const std::string& name);

// The answer of RunPeiRequest, typed: what the PEI phase hands to DXE, and to the caller of a boot
// that ends with PEI.
struct PeiOutcome {
  nlohmann::json board;                     // the board's state at the end of PEI
  nlohmann::ordered_json tokens;            // the token store's (TokensToJson)
  std::vector<DispatchRecord> modules;      // every module the dispatcher looked at
  std::optional<MachineStop> stop;          // the board stopped in a module
  std::optional<std::string> policyRecord;  // PLATFORM_POLICY_PPI's record (hex), when readable
  nlohmann::ordered_json ops;               // the answers to the request's ops, in order
};

// Reads an answer of RunPeiRequest (made in this process or by the 32-bit helper). Errors: the
// error the answer reports; an answer without what it must hold.
Result<PeiOutcome> ReadPeiAnswer(const nlohmann::ordered_json& answer);

// One answer of `PeiOutcome::ops`, typed: the bytes (dump) or {"status": N, ...} (call), or why
// there is none; `stop` when the call stopped the board instead of returning.
struct PeiOpAnswer {
  Result<nlohmann::ordered_json> value = Fail("no answer");
  std::optional<MachineStop::Kind> stop;
};
PeiOpAnswer ReadPeiOpAnswer(const nlohmann::ordered_json& answer, const char* fallbackError);

}  // namespace corvanix
