#include "Engine/Operations.h"

#include <cstdio>

#include "Core/Text.h"

namespace corvanix {

Result<std::vector<uint8_t>> DumpBytes(Machine& machine, Addr start, const std::vector<uint64_t>& path,
                                       size_t length) {
  Addr at = start;
  const unsigned p = machine.PointerSize();
  for (uint64_t off : path) {
    uint8_t raw[8] = {};
    if (at + off < at || !machine.ReadModuleMemory(at + off, raw, p)) {
      return Fail("--path: cannot read the pointer at offset " + std::to_string(off) + " (" +
                  (at + off < at ? "past the end of memory" : "address " + Hex(at + off)) +
                  ": unmapped, or not module memory)");
    }
    uint64_t next = 0;
    for (unsigned i = p; i-- > 0;) next = (next << 8) | raw[i];
    at = next;
  }
  std::vector<uint8_t> bytes(length);
  if (length != 0 && !machine.ReadModuleMemory(at, bytes.data(), length)) {
    return Fail("cannot read " + std::to_string(length) + " bytes at " + Hex(at) +
                (path.empty() ? "" : ", where --path led") + " (unmapped, or not module memory)");
  }
  return bytes;
}

Result<nlohmann::ordered_json> CallMember(
    Machine& machine, const MemberForm& form, Addr iface, Addr services, const std::vector<uint64_t>& ints,
    const std::function<uint64_t(Addr, const std::vector<uint64_t>&)>& invoke) {
  size_t next = 0;
  auto take = [&](uint64_t* v) {
    if (next >= ints.size()) return false;
    *v = ints[next++];
    return true;
  };
  std::vector<uint64_t> slots;
  Addr output = 0;
  unsigned outputSize = 0;
  size_t needed = 0;
  for (ArgKind k : form.args)
    needed += (k == ArgKind::Int || k == ArgKind::InByte || k == ArgKind::InParam) ? 1 : 0;
  bool variadic = !form.args.empty() && form.args.back() == ArgKind::Rest;
  if (ints.size() < needed || (!variadic && ints.size() > needed)) {
    return Fail(form.interface + "." + form.member + " takes " + std::to_string(needed) +
                (variadic ? " or more" : "") + " integer argument" + (needed == 1 ? "" : "s") + ", got " +
                std::to_string(ints.size()));
  }
  for (ArgKind k : form.args) {
    uint64_t v = 0;
    switch (k) {
      case ArgKind::Services:
        slots.push_back(services);
        break;
      case ArgKind::Int:
        take(&v);
        slots.push_back(v);
        break;
      case ArgKind::Zero:
        slots.push_back(0);
        break;
      case ArgKind::InByte:
      case ArgKind::InParam: {
        take(&v);
        Addr b = machine.Allocate(8, 8);
        machine.Write8(b, static_cast<uint8_t>(v));
        slots.push_back(b);
        break;
      }
      case ArgKind::OutByte:
      case ArgKind::OutU32:
        output = machine.Allocate(8, 8);
        outputSize = k == ArgKind::OutByte ? 1 : 4;
        slots.push_back(output);
        break;
      case ArgKind::Rest: {
        // The callee walks the list up to its 0; a list without one would send it reading
        // past the arguments.
        bool ended = false;
        while (take(&v)) {
          slots.push_back(v);
          ended = (v & 0xFFFFFFFFu) == 0;
        }
        if (!ended) {
          return Fail(form.interface + "." + form.member + ": end the list of arguments with 0");
        }
        break;
      }
    }
  }
  if (slots.size() > Machine::kMaxCallArgs) {
    return Fail(form.interface + "." + form.member + ": too many arguments (" + std::to_string(slots.size()) +
                " slots, at most " + std::to_string(Machine::kMaxCallArgs) + ")");
  }
  const unsigned p = machine.PointerSize();
  Addr fn = machine.ReadNative(iface + uint64_t{form.slot} * p);
  uint64_t st = invoke(fn, slots);
  nlohmann::ordered_json answer;
  answer["status"] = st;
  if (output != 0)
    answer[form.output] =
        outputSize == 1 ? uint64_t{machine.Read8(output)} : uint64_t{machine.Read32(output)};
  return answer;
}

std::string HexString(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += (i % 16 == 0) ? "\n" : " ";
    out += FormatHexBytes(&bytes[i], 1);
  }
  return out;
}

}  // namespace corvanix
