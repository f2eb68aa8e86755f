// The published interfaces as an outside caller names them: `EC_REGISTER_PPI`, `TOKEN_MAP_PROTOCOL`
// or a GUID, and the members of those that the CLI can call, with their argument forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Core/Machine.h"
#include "Core/Result.h"

namespace corvanix {

// `EC_REGISTER_PPI` -> gEcRegisterPpiGuid; a GUID in registry format is taken as it is.
Result<Guid> InterfaceGuid(const std::string& nameOrGuid);

// How one argument slot of a published function is filled.
enum class ArgKind {
  Services,  // the PEI services pointer (PEI) or the interface itself (This, DXE)
  Int,       // the next integer from the command line
  Zero,      // a slot the function ignores; 0
  InByte,    // the next integer, stored in a byte buffer whose address is passed
  InParam,   // the next integer, stored in a byte buffer whose address is passed (GPIO token number)
  OutByte,   // a zeroed byte buffer, printed under the member's output name
  OutU32,    // a zeroed 32-bit buffer, printed under the member's output name
  Rest,      // every remaining integer, one slot each (a variadic list)
};

struct MemberForm {
  std::string interface;  // `EC_REGISTER_PPI`
  std::string member;     // `Read`
  unsigned slot;          // index of the function pointer in the interface
  Phase phase;
  std::vector<ArgKind> args;
  std::string output;  // name of the output in the JSON answer, e.g. "value"
  // The width in bits of each integer argument, in order; the last one also covers a variadic
  // tail. Empty: 64 bits each.
  std::vector<unsigned> bits = {};
};

// The call form of `INTERFACE.MEMBER`, or an error listing what can be called.
Result<MemberForm> FindMember(const std::string& qualified);
const std::vector<MemberForm>& CallableMembers();

// Parses a command-line integer: decimal digits, or 0x and hex digits; nothing else (no sign,
// no spaces), and no more than 64 bits.
Result<uint64_t> ParseInteger(const std::string& text);

// The integer arguments of a call of `form`: their count checked against the member's parameters
// and each value against its parameter's width, so a bad call is refused before any boot.
Result<std::vector<uint64_t>> ParseArguments(const MemberForm& form, const std::vector<std::string>& args);

}  // namespace corvanix
