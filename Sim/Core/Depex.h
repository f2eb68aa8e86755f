// Dependency expressions of PEI modules and DXE drivers.
//
// A module description writes its dependency as an infix expression over GUID names, e.g.
// "gEcRegisterPpiGuid AND (gTokenStorePpiGuid OR NOT gFooGuid)", or "TRUE". It compiles to the
// PI opcode program that the firmware volume carries (PUSH, AND, OR, NOT, TRUE, FALSE, END) and
// that the dispatchers evaluate.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Core/Machine.h"
#include "Core/Result.h"

namespace corvanix {

namespace depex {
constexpr uint8_t kBefore = 0x00;
constexpr uint8_t kAfter = 0x01;
constexpr uint8_t kPush = 0x02;
constexpr uint8_t kAnd = 0x03;
constexpr uint8_t kOr = 0x04;
constexpr uint8_t kNot = 0x05;
constexpr uint8_t kTrue = 0x06;
constexpr uint8_t kFalse = 0x07;
constexpr uint8_t kEnd = 0x08;
constexpr uint8_t kSor = 0x09;
}  // namespace depex

// GUID names known to the simulator (every interface of the package and the outside ones).
const std::map<std::string, Guid>& KnownGuids();
// Name of a known GUID, or its registry-format text.
std::string GuidName(const Guid& guid);
bool LookupGuid(const std::string& nameOrText, Guid* out);

// The opcode set a program is written in: a PEI program has no BEFORE, AFTER or SOR.
enum class DepexPhase { Pei, Dxe };

// One opcode of a program: where it starts, and for PUSH, BEFORE and AFTER the GUID it names.
struct DepexOp {
  size_t offset = 0;
  uint8_t opcode = 0;
  std::optional<Guid> guid;
};
// The opcodes of a program up to and including its END. Errors: an opcode that is not in the
// phase's set (named with its offset), a GUID operand cut short, no END.
Result<std::vector<DepexOp>> WalkDepex(const std::vector<uint8_t>& program, DepexPhase phase);
// The GUIDs the program PUSHes, each once, in program order (what a blocked module waits for).
std::vector<Guid> PushedGuids(const std::vector<uint8_t>& program);

// Finds the file GUID of a module by name (for BEFORE and AFTER); false when there is none.
using DepexFileLookup = std::function<bool(const std::string& name, Guid* fileGuid)>;

// Compiles an expression to the opcode program (always ending in END). `BEFORE NAME` and
// `AFTER NAME` (a DXE driver's whole expression) name a file by module name through `files`, or
// by GUID text.
Result<std::vector<uint8_t>> CompileDepex(const std::string& expression, const DepexFileLookup& files = {});

// A program that places its driver next to another file instead of waiting for interfaces:
// `BEFORE F` (dispatched right before F is) or `AFTER F` (right after F returns).
struct DepexAssociation {
  bool before = false;
  Guid file;
};
// The association of a program that is one BEFORE or AFTER, or nothing.
std::optional<DepexAssociation> AssociatedFile(const std::vector<uint8_t>& program);
// Evaluates an opcode program; `installed` says whether an interface is present. A malformed
// program (an opcode the phase does not have, stack underflow, a PUSH cut short, no END; BEFORE or
// AFTER anywhere but alone before END) is an error; so are BEFORE and AFTER themselves (the
// dispatcher places such a driver by AssociatedFile instead) and SOR, which asks for a schedule
// the dispatchers do not make.
Result<bool> EvaluateDepex(const std::vector<uint8_t>& program,
                           const std::function<bool(const Guid&)>& installed,
                           DepexPhase phase = DepexPhase::Dxe);
// The program in readable form: "PUSH gEcRegisterPpiGuid, END".
std::string DescribeDepex(const std::vector<uint8_t>& program);

}  // namespace corvanix

namespace corvanix {
// A GUID of the known list by name; an unknown name is a fault of the calling code (abort).
const Guid& KnownGuid(const std::string& name);
}  // namespace corvanix
