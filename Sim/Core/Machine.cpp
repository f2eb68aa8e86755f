#include "Core/Machine.h"

#include <cctype>
#include <cstdio>

namespace corvanix {

const char* PhaseName(Phase phase) {
  switch (phase) {
    case Phase::Pei:
      return "pei";
    case Phase::Dxe:
      return "dxe";
    case Phase::Smm:
      return "smm";
  }
  return "?";
}

void StopFault(std::string reason) { throw MachineStop{MachineStop::Kind::Fault, std::move(reason)}; }

void Machine::Read(Addr addr, void* out, size_t size) {
  if (!ReadBytes(addr, out, size)) {
    StopFault("fault: read of " + std::to_string(size) + " bytes at unmapped address " + Hex(addr));
  }
}

void Machine::Write(Addr addr, const void* in, size_t size) {
  if (!WriteBytes(addr, in, size)) {
    StopFault("fault: write of " + std::to_string(size) + " bytes at unmapped address " + Hex(addr));
  }
}

// Little-endian fields are assembled byte by byte, so the host's alignment and byte order do not
// matter.
namespace {
template <size_t N>
uint64_t FromLe(const uint8_t (&b)[N]) {
  uint64_t v = 0;
  for (size_t i = N; i-- > 0;) v = (v << 8) | b[i];
  return v;
}
template <size_t N>
void ToLe(uint64_t v, uint8_t (&b)[N]) {
  for (size_t i = 0; i < N; ++i) {
    b[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}
}  // namespace

uint8_t Machine::Read8(Addr a) {
  uint8_t b[1];
  Read(a, b, 1);
  return b[0];
}
uint16_t Machine::Read16(Addr a) {
  uint8_t b[2];
  Read(a, b, 2);
  return static_cast<uint16_t>(FromLe(b));
}
uint32_t Machine::Read32(Addr a) {
  uint8_t b[4];
  Read(a, b, 4);
  return static_cast<uint32_t>(FromLe(b));
}
uint64_t Machine::Read64(Addr a) {
  uint8_t b[8];
  Read(a, b, 8);
  return FromLe(b);
}
void Machine::Write8(Addr a, uint8_t v) { Write(a, &v, 1); }
void Machine::Write16(Addr a, uint16_t v) {
  uint8_t b[2];
  ToLe(v, b);
  Write(a, b, 2);
}
void Machine::Write32(Addr a, uint32_t v) {
  uint8_t b[4];
  ToLe(v, b);
  Write(a, b, 4);
}
void Machine::Write64(Addr a, uint64_t v) {
  uint8_t b[8];
  ToLe(v, b);
  Write(a, b, 8);
}
uint64_t Machine::ReadNative(Addr a) { return PointerSize() == 4 ? Read32(a) : Read64(a); }
void Machine::WriteNative(Addr a, uint64_t v) {
  if (PointerSize() == 4) {
    Write32(a, static_cast<uint32_t>(v));
  } else {
    Write64(a, v);
  }
}

std::vector<uint8_t> Machine::ReadVector(Addr addr, size_t size) {
  std::vector<uint8_t> v(size);
  if (size != 0) Read(addr, v.data(), size);
  return v;
}

Addr Machine::AllocateCopy(const void* data, size_t size, size_t align) {
  Addr a = Allocate(size, align);
  if (size != 0) Write(a, data, size);
  return a;
}

Guid Guid::FromFields(uint32_t d1, uint16_t d2, uint16_t d3, std::array<uint8_t, 8> d4) {
  Guid g;
  for (int i = 0; i < 4; ++i) g.bytes[i] = static_cast<uint8_t>(d1 >> (8 * i));
  for (int i = 0; i < 2; ++i) g.bytes[4 + i] = static_cast<uint8_t>(d2 >> (8 * i));
  for (int i = 0; i < 2; ++i) g.bytes[6 + i] = static_cast<uint8_t>(d3 >> (8 * i));
  for (int i = 0; i < 8; ++i) g.bytes[8 + i] = d4[i];
  return g;
}

bool Guid::Parse(const std::string& input, Guid* out) {
  std::string text = input;
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36) return false;
  std::string hex;
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash) {
      if (text[i] != '-') return false;
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    hex += text[i];
  }
  auto field = [&](size_t pos, size_t digits) { return std::stoull(hex.substr(pos, digits), nullptr, 16); };
  std::array<uint8_t, 8> d4{};
  for (int i = 0; i < 8; ++i) d4[i] = static_cast<uint8_t>(field(16 + 2 * i, 2));
  *out = FromFields(static_cast<uint32_t>(field(0, 8)), static_cast<uint16_t>(field(8, 4)),
                    static_cast<uint16_t>(field(12, 4)), d4);
  return true;
}

std::string Guid::ToString() const {
  auto le = [&](int pos, int n) {
    uint64_t v = 0;
    for (int i = n; i-- > 0;) v = (v << 8) | bytes[pos + i];
    return v;
  };
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08llX-%04llX-%04llX-%02X%02X-%02X%02X%02X%02X%02X%02X",
                static_cast<unsigned long long>(le(0, 4)), static_cast<unsigned long long>(le(4, 2)),
                static_cast<unsigned long long>(le(6, 2)), bytes[8], bytes[9], bytes[10], bytes[11],
                bytes[12], bytes[13], bytes[14], bytes[15]);
  return buf;
}

Guid ReadGuid(Machine& m, Addr addr) {
  Guid g;
  m.Read(addr, g.bytes.data(), 16);
  return g;
}

}  // namespace corvanix
