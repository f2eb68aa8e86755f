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

const char* StopKindName(int kind);

}  // namespace corvanix
