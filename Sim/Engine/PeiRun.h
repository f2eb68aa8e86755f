// One PEI phase as a request and a response, so that it can run in this process (image engine)
// or in the 32-bit helper process (native engine) with the same logic.
//
// Request:  {"settings": {...explicit settings...}, "boot_mode": N, "tokens": {...}, "t_ns": N,
//            "ops": [{"op": "dump", "target": NAME|GUID, "path": [...], "length": N},
//                    {"op": "call", "member": "EC_REGISTER_PPI.Read", "args": [...]}]}
// Response: {"events": [...], "board": {...}, "tokens": {...}, "modules": [...],
//            "stop": null | {"kind": ..., "reason": ...}, "ops": [{"ok": true, ...}], "error": ...}
#pragma once

#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "Core/Machine.h"
#include "Core/Result.h"
#include "Engine/ModuleCatalog.h"

namespace corvanix {

class Platform;

// How an engine runs PEI module code.
class PeiEngine {
 public:
  virtual ~PeiEngine() = default;
  virtual Machine& machine() = 0;
  // Loads a module and returns its entry address.
  virtual Result<Addr> Load(const ModuleDescription& module) = 0;
};
using PeiEngineFactory = std::function<std::unique_ptr<PeiEngine>(Platform&)>;

nlohmann::ordered_json RunPeiRequest(const nlohmann::ordered_json& request, const PeiEngineFactory& factory);

// Token state as JSON and back ({"platform": {"1113": "01"}, "mfg": {...}}).
nlohmann::ordered_json TokensToJson(const class TokenStore& store);
void TokensFromJson(const nlohmann::ordered_json& j, class TokenStore& store);

const char* StopKindName(int kind);

}  // namespace corvanix
