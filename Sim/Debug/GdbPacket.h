// The framing of the GDB remote serial protocol: `$payload#cc` packets (cc: the sum of the
// payload's bytes modulo 256, two hex digits), `+`/`-` acknowledgements and the interrupt byte
// 0x03. Nothing from the client is trusted: a payload longer than the stub's packet size, a bad
// checksum or a stray byte is dropped (a bad packet is answered `-`, so the client sends it again).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanix::gdb {

// The largest payload the stub takes (announced to the client as PacketSize, in hex).
inline constexpr size_t kMaxPayload = 4096;

struct Input {
  enum class Kind { Packet, BadPacket, Interrupt, Ack, Nack } kind;
  std::string payload;  // Packet: with `}` escapes undone
};

// Feeds bytes as they arrive; each complete item is returned once, in order.
class PacketReader {
 public:
  std::vector<Input> Feed(std::string_view bytes);

 private:
  enum class State { Idle, Payload, Escape, Sum1, Sum2 } state_ = State::Idle;
  std::string payload_;
  uint8_t sum_ = 0;
  uint8_t given_ = 0;
  bool tooLong_ = false;
};

// `$payload#cc` with the bytes the protocol reserves escaped.
std::string Frame(std::string_view payload);

// Hex helpers: none reads past its input or accepts a number wider than 64 bits.
std::string ToHex(const void* bytes, size_t size);
std::optional<uint64_t> ParseHex(std::string_view text);
std::optional<std::vector<uint8_t>> FromHex(std::string_view text);

}  // namespace corvanix::gdb
