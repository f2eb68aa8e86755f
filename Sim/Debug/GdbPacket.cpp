/*
 * Turns the byte stream of the GDB remote protocol into inputs, and builds frames and hex text for
 * the other direction. Feed is a state machine whose state, partial payload and running checksum
 * stay in the reader, so a packet may arrive split over several calls. A packet's payload is given
 * out only after its checksum matches. The hex parsers refuse malformed text as a whole rather
 * than return part of it.
 */
#include "Debug/GdbPacket.h"

namespace corvanix::gdb {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<Input> PacketReader::Feed(std::string_view bytes) {
  std::vector<Input> out;
  for (char c : bytes) {
    switch (state_) {
      case State::Idle:
        if (c == '$') {
          state_ = State::Payload;
          payload_.clear();
          sum_ = 0;
          tooLong_ = false;
        } else if (c == '\x03') {
          // Only between packets does this byte mean an interrupt; within a payload it is data.
          out.push_back({Input::Kind::Interrupt, {}});
        } else if (c == '+') {
          out.push_back({Input::Kind::Ack, {}});
        } else if (c == '-') {
          out.push_back({Input::Kind::Nack, {}});
        }
        // Anything else between packets is noise.
        break;
      case State::Payload:
      case State::Escape:
        // After an escape, '#' is data: "}#" stands for the byte 0x03 (0x23 ^ 0x20).
        if (c == '#' && state_ == State::Payload) {
          state_ = State::Sum1;
          break;
        }
        if (c == '$') {  // a new packet before this one ended: this one is lost
          out.push_back({Input::Kind::BadPacket, {}});
          payload_.clear();
          sum_ = 0;
          tooLong_ = false;
          state_ = State::Payload;
          break;
        }
        // The sum runs over the bytes as sent, modulo 256, so '}' and the byte after it count
        // before decoding.
        sum_ = static_cast<uint8_t>(sum_ + static_cast<uint8_t>(c));
        if (state_ == State::Payload && c == '}') {
          state_ = State::Escape;
          break;
        }
        // Bytes past the limit are dropped but still parsed, so the packet's end is found and it
        // is reported bad there.
        if (payload_.size() >= kMaxPayload) {
          tooLong_ = true;
        } else {
          payload_.push_back(state_ == State::Escape ? static_cast<char>(c ^ 0x20) : c);
        }
        state_ = State::Payload;
        break;
      case State::Sum1: {
        const int v = HexValue(c);
        // The first digit is the high half: 'a' then '7' give 0xa0 | 0x07 = 0xa7.
        given_ = static_cast<uint8_t>(v < 0 ? 0 : v << 4);
        state_ = v < 0 ? State::Idle : State::Sum2;
        if (v < 0) out.push_back({Input::Kind::BadPacket, {}});
        break;
      }
      case State::Sum2: {
        const int v = HexValue(c);
        state_ = State::Idle;
        if (v < 0 || static_cast<uint8_t>(given_ | v) != sum_ || tooLong_) {
          out.push_back({Input::Kind::BadPacket, {}});
        } else {
          out.push_back({Input::Kind::Packet, std::move(payload_)});
        }
        payload_.clear();
        break;
      }
    }
  }
  return out;
}

std::string Frame(std::string_view payload) {
  std::string out = "$";
  uint8_t sum = 0;
  auto put = [&](char c) {
    out.push_back(c);
    sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  };
  for (char c : payload) {
    // '*' is escaped too, since it marks run-length encoding in replies; it goes out as '}' and
    // 0x0a.
    if (c == '$' || c == '#' || c == '}' || c == '*') {
      put('}');
      put(static_cast<char>(c ^ 0x20));
    } else {
      put(c);
    }
  }
  static const char kDigits[] = "0123456789abcdef";
  // For "OK" the sum is 0x4f + 0x4b = 0x9a, so the frame is "$OK#9a".
  out.push_back('#');
  out.push_back(kDigits[sum >> 4]);
  out.push_back(kDigits[sum & 15]);
  return out;
}

std::string ToHex(const void* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  const auto* b = static_cast<const uint8_t*>(bytes);
  std::string out;
  out.reserve(2 * size);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[b[i] >> 4]);
    out.push_back(kDigits[b[i] & 15]);
  }
  return out;
}

std::optional<uint64_t> ParseHex(std::string_view text) {
  // Sixteen digits fill 64 bits, so the shift below cannot push any out.
  if (text.empty() || text.size() > 16) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    const int d = HexValue(c);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return v;
}

std::optional<std::vector<uint8_t>> FromHex(std::string_view text) {
  // Empty text passes and gives an empty vector, unlike in ParseHex.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace corvanix::gdb
