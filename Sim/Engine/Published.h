// What a boot published, read back after it so that boots can be compared by it: every interface
// a module of the boot produces (the decode targets), decoded with its layout and written without
// pointer values (another dispatch order places the same bytes elsewhere), as text.
#pragma once

#include <nlohmann/json.hpp>

#include "Core/Machine.h"
#include "Decode/Decode.h"

namespace corvanix {

class DxeCore;

// The decoding as canonical text: each field's name and value, numbers and bytes as they are,
// strings and tables a pointer leads to by their content, a pointer to code or NULL by what it is.
std::string PublishedText(const Decoded& d);

// The dump ops the PEI phase answers, after its dispatch, with the fixed views of every PEI
// interface (as `corvanix dump --decode` asks for them).
nlohmann::ordered_json PublishedPeiOps();

// From the PEI phase's answers to PublishedPeiOps: {INTERFACE: text, or null when not installed}.
nlohmann::ordered_json PublishedPei(const nlohmann::ordered_json& answers);

// After DXE: {INTERFACE: text, or null when not installed} for every DXE interface; an interface
// that cannot be read (a pointer into nothing) gives the decoder's error as its text.
nlohmann::ordered_json PublishedDxe(DxeCore& core, Machine& machine);

}  // namespace corvanix
