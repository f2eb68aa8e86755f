#include "Engine/Interfaces.h"

#include <cctype>

#include "Core/Depex.h"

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
      {"EC_REGISTER_PPI", "Read", 0, Phase::Pei, {A::Services, A::Int, A::OutByte}, "value"},
      {"EC_REGISTER_PPI", "Write", 1, Phase::Pei, {A::Services, A::Int, A::Int}, ""},
      {"EC_ADDRESS_PPI", "Read", 0, Phase::Pei, {A::Services, A::Int, A::Zero, A::OutByte}, "value"},
      {"EC_ADDRESS_PPI", "Write", 1, Phase::Pei, {A::Services, A::Int, A::Zero, A::InByte}, ""},
      {"EC_ADDRESS_PPI", "Reserved", 2, Phase::Pei, {A::Services, A::Zero, A::Zero, A::Zero, A::Zero}, ""},
      {"EC_PATTERN_PPI", "SetPattern", 0, Phase::Pei, {A::Int}, ""},
      {"MFG_MODE_PPI", "QueryFlags", 0, Phase::Pei, {A::Services, A::OutU32, A::Rest}, "result"},
      {"MFG_MODE_PPI", "LogEvent", 1, Phase::Pei, {A::Services, A::Int, A::Int}, ""},
      {"LAN_WAKE_PPI", "ArmWakeAndPowerOff", 0, Phase::Pei, {A::Services}, ""},
      {"EC_PATTERN_PROTOCOL", "SetPattern", 0, Phase::Dxe, {A::Services, A::Int}, ""},
      {"TOKEN_HANDLER_RECORD", "ReadGpioToken", 1, Phase::Dxe, {A::InParam, A::Int, A::OutByte}, "value"},
      {"TOKEN_HANDLER_RECORD", "WriteGpioToken", 2, Phase::Dxe, {A::InParam, A::Int, A::InByte}, ""},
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
  if (text.empty()) return Fail("empty number");
  size_t used = 0;
  uint64_t v = 0;
  try {
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    bool negative = text[0] == '-';
    if (negative) {
      v = static_cast<uint64_t>(std::stoll(text, &used, 10));
    } else {
      v = std::stoull(hex ? text.substr(2) : text, &used, hex ? 16 : 10);
      if (hex) used += 2;
    }
  } catch (...) {
    return Fail("'" + text + "' is not a number");
  }
  if (used != text.size()) return Fail("'" + text + "' is not a number");
  return v;
}

}  // namespace corvanix
