#include "Engine/Interfaces.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "Core/Depex.h"
#include "Core/Text.h"

namespace corvanix {

Result<Guid> InterfaceGuid(const std::string& name) {
  Guid g;
  if (Guid::Parse(name, &g)) return g;
  // EC_REGISTER_PPI -> gEcRegisterPpiGuid.
  std::string var = "g";
  bool upper = true;
  for (char c : name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    var += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                 : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = false;
  }
  var += "Guid";
  if (LookupGuid(var, &g)) return g;
  return Fail("unknown interface '" + name + "' (give an interface name such as EC_REGISTER_PPI, or a GUID)");
}

const std::vector<MemberForm>& CallableMembers() {
  using A = ArgKind;
  static const std::vector<MemberForm> kMembers = {
      {"EC_REGISTER_PPI", "Read", 0, Phase::Pei, {A::Services, A::Int, A::OutByte}, "value", {16}},
      {"EC_REGISTER_PPI", "Write", 1, Phase::Pei, {A::Services, A::Int, A::Int}, "", {16, 8}},
      {"EC_ADDRESS_PPI", "Read", 0, Phase::Pei, {A::Services, A::Int, A::Zero, A::OutByte}, "value", {32}},
      {"EC_ADDRESS_PPI", "Write", 1, Phase::Pei, {A::Services, A::Int, A::Zero, A::InByte}, "", {32, 8}},
      {"EC_ADDRESS_PPI", "Reserved", 2, Phase::Pei, {A::Services, A::Zero, A::Zero, A::Zero, A::Zero}, ""},
      {"EC_PATTERN_PPI", "SetPattern", 0, Phase::Pei, {A::Int}, "", {8}},
      {"MFG_MODE_PPI", "QueryFlags", 0, Phase::Pei, {A::Services, A::OutU32, A::Rest}, "result", {32}},
      {"MFG_MODE_PPI", "LogEvent", 1, Phase::Pei, {A::Services, A::Int, A::Int}, "", {8, 8}},
      {"LAN_WAKE_PPI", "ArmWakeAndPowerOff", 0, Phase::Pei, {A::Services}, ""},
      {"EC_PATTERN_PROTOCOL", "SetPattern", 0, Phase::Dxe, {A::Services, A::Int}, "", {8}},
      {"TOKEN_HANDLER_RECORD",
       "ReadGpioToken",
       1,
       Phase::Dxe,
       {A::InParam, A::Int, A::OutByte},
       "value",
       {8, 8}},
      {"TOKEN_HANDLER_RECORD",
       "WriteGpioToken",
       2,
       Phase::Dxe,
       {A::InParam, A::Int, A::InByte},
       "",
       {8, 8, 8}},
      {"HALT_LOOP_PROTOCOL", "Halt", 0, Phase::Dxe, {}, ""},
  };
  return kMembers;
}

Result<MemberForm> FindMember(const std::string& qualified) {
  auto dot = qualified.find('.');
  if (dot == std::string::npos)
    return Fail("'" + qualified + "': give INTERFACE.MEMBER, e.g. EC_REGISTER_PPI.Read");
  std::string iface = qualified.substr(0, dot), member = qualified.substr(dot + 1);
  std::string known;
  for (const MemberForm& m : CallableMembers()) {
    if (m.interface == iface && m.member == member) return m;
    known += (known.empty() ? "" : ", ") + m.interface + "." + m.member;
  }
  return Fail("cannot call '" + qualified + "'; callable members: " + known);
}

Result<uint64_t> ParseInteger(const std::string& text) {
  // Only plain digits: no sign, no spaces, no suffix. strtoull would take " 4", "-1" and "0x-5".
  if (text.empty()) return Fail("'' is not a number");
  bool tooWide = false;
  if (auto value = ParseUnsigned(text, &tooWide)) return *value;
  if (tooWide) return Fail("'" + text + "' does not fit in 64 bits");
  return Fail("'" + text + "' is not a number (decimal, or hex with 0x)");
}

Result<std::vector<uint64_t>> ParseArguments(const MemberForm& form, const std::vector<std::string>& args) {
  size_t needed = 0;
  for (ArgKind k : form.args)
    needed += (k == ArgKind::Int || k == ArgKind::InByte || k == ArgKind::InParam) ? 1 : 0;
  const bool variadic = !form.args.empty() && form.args.back() == ArgKind::Rest;
  const std::string name = form.interface + "." + form.member;
  if (args.size() < needed || (!variadic && args.size() > needed)) {
    return Fail(name + " takes " + std::to_string(needed) + (variadic ? " or more" : "") +
                " integer argument" + (needed == 1 ? "" : "s") + ", got " + std::to_string(args.size()));
  }
  std::vector<uint64_t> out;
  for (size_t i = 0; i < args.size(); ++i) {
    auto v = ParseInteger(args[i]);
    if (!v.ok()) return Fail(name + " argument " + std::to_string(i + 1) + ": " + v.error());
    unsigned bits = 64;
    if (!form.bits.empty()) bits = form.bits[std::min(i, form.bits.size() - 1)];
    if (bits < 64 && *v >> bits != 0) {
      return Fail(name + " argument " + std::to_string(i + 1) + ": '" + args[i] + "' is wider than its " +
                  std::to_string(bits) + "-bit parameter");
    }
    out.push_back(*v);
  }
  if (variadic) {
    // The callee walks the list up to its 0; a list without one would send it reading past the
    // arguments. The slots are the fixed parameters and every listed integer.
    if (out.size() == needed || (out.back() & 0xFFFFFFFFu) != 0)
      return Fail(name + ": end the list of arguments with 0");
    const size_t slots = form.args.size() - 1 + (out.size() - needed);
    if (slots > Machine::kMaxCallArgs) {
      return Fail(name + ": too many arguments (" + std::to_string(slots) + " slots, at most " +
                  std::to_string(Machine::kMaxCallArgs) + ")");
    }
  }
  return out;
}

}  // namespace corvanix
