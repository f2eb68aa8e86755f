// The GDB stub's framing and packet handlers, without a connection.
#include "Debug/GdbStub.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace corvanix::gdb {
namespace {

// A packet as the protocol frames it: $payload#, then the sum of the payload's bytes modulo 256
// in two hex digits.
std::string Packet(const std::string& payload) {
  unsigned sum = 0;
  for (unsigned char c : payload) sum += c;
  char digits[3];
  std::snprintf(digits, sizeof digits, "%02x", sum & 0xFF);
  return "$" + payload + "#" + digits;
}

std::string Describe(const std::vector<Input>& in) {
  std::string out;
  for (const Input& i : in) {
    static const char* kNames[] = {"packet", "bad", "interrupt", "ack", "nack"};
    out += std::string(kNames[static_cast<int>(i.kind)]) + (i.kind == Input::Kind::Packet ? "(" + i.payload + ")" : "") + " ";
  }
  return out;
}

TEST(GdbPacket, ReaderTakesWhatTheFramingAllowsAndDropsTheRest) {
  const struct {
    const char* name;
    std::string bytes;
    const char* inputs;
  } kCases[] = {
      {"a packet", Packet("g"), "packet(g) "},
      {"acks, an interrupt, noise between packets", "+-x\x03", "ack nack interrupt "},
      {"a wrong checksum", "$g#00", "bad "},
      {"a checksum that is no hex", "$g#zz", "bad "},
      {"an escaped byte: } then the byte xor 0x20", "$}]#da", "packet(}) "},
      {"a packet cut short by the next", "$ab" + Packet("?"), "bad packet(?) "},
      {"one byte longer than the packet size", Packet(std::string(kMaxPayload + 1, 'a')), "bad "},
      {"exactly the packet size", Packet(std::string(kMaxPayload, 'a')),
       nullptr},  // checked below: one packet
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PacketReader reader;
    auto got = reader.Feed(c.bytes);
    if (c.inputs != nullptr) {
      EXPECT_EQ(Describe(got), c.inputs);
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].kind, Input::Kind::Packet);
      EXPECT_EQ(got[0].payload.size(), kMaxPayload);
    }
  }
  // Bytes that come a few at a time make the same packets.
  PacketReader split;
  std::string all = Packet("m1000,4") + "+" + Packet("c");
  std::vector<Input> got;
  for (char c : all)
    for (Input& i : split.Feed(std::string(1, c))) got.push_back(std::move(i));
  EXPECT_EQ(Describe(got), "packet(m1000,4) ack packet(c) ");
  // What the stub sends reads back as itself, the reserved bytes escaped.
  PacketReader back;
  EXPECT_EQ(Describe(back.Feed(Frame("a$b#c}d*e"))), "packet(a$b#c}d*e) ");
}

class FakeTarget : public Target {
 public:
  std::string Architecture() const override { return "i386"; }
  const std::vector<Register>& Registers() const override { return regs_; }
  std::vector<uint8_t> ReadRegister(size_t n) override {
    return n == 0 ? std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12} : std::vector<uint8_t>{0xF0, 0xFF, 0xFF, 0xFF};
  }
  bool WriteRegister(size_t n, const std::vector<uint8_t>& v) override {
    written = {n, v};
    return true;
  }
  bool ReadMemory(uint64_t addr, void* out, size_t size) override {
    if (addr < 0x1000 || addr + size > 0x1010) return false;
    std::memcpy(out, memory + (addr - 0x1000), size);
    return true;
  }
  bool WriteMemory(uint64_t addr, const void* in, size_t size) override {
    if (addr < 0x1000 || addr + size > 0x1010) return false;
    std::memcpy(memory + (addr - 0x1000), in, size);
    return true;
  }
  std::string LibraryList() override { return "<library-list>0123456789</library-list>"; }

  uint8_t memory[16] = {0xDE, 0xAD, 0xBE, 0xEF};
  std::pair<size_t, std::vector<uint8_t>> written;
  std::vector<Register> regs_ = {{"eax", 32, "int32", "org.gnu.gdb.i386.core"},
                                 {"eip", 32, "code_ptr", "org.gnu.gdb.i386.core"}};
};

// Replies as the protocol defines them: register and memory bytes in target order as hex, "OK",
// "Enn" errors, an empty reply for what is not offered, qXfer parts "m..." and the last "l...".
TEST(GdbSession, PacketsGetTheirRepliesAndNothingFromTheClientIsTrusted) {
  FakeTarget t;
  Session s;
  const struct {
    const char* packet;
    const char* reply;
  } kCases[] = {
      {"g", "78563412f0ffffff"},
      {"p1", "f0ffffff"},
      {"p2", "E01"},                 // no such register
      {"P0=01020304", "OK"},
      {"P0=0102", "E01"},            // the wrong width
      {"m1000,4", "deadbeef"},
      {"m1000", "E01"},              // no length
      {"m100c,8", "E14"},            // past the memory's end
      {"mfffffffffffffffff,1", "E01"},  // wider than 64 bits
      {"M1004,2:a55a", "OK"},
      {"M1004,3:a55a", "E01"},       // length and data differ
      {"m1004,2", "a55a"},
      {"Z0,1008,1", "OK"},
      {"Z2,1008,4", ""},             // watchpoints are not offered
      {"qXfer:libraries:read::0,f", "m<library-list>0"},
      {"qXfer:libraries:read::f,100", "l123456789</library-list>"},
      {"qXfer:libraries:read::100,10", "l"},
      {"vMustReplyEmpty", ""},
  };
  for (const auto& c : kCases) {
    auto r = s.Handle(c.packet, t);
    ASSERT_TRUE(r.payload.has_value()) << c.packet;
    EXPECT_EQ(*r.payload, c.reply) << c.packet;
  }
  EXPECT_EQ(t.written.first, 0u);
  EXPECT_EQ(t.written.second, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_TRUE(s.IsBreakpoint(0x1008));
  EXPECT_EQ(s.Handle("z0,1008,1", t).payload, "OK");
  EXPECT_FALSE(s.IsBreakpoint(0x1008));
  // c and s answer with the next stop; D answers OK, k nothing; both end the session.
  EXPECT_EQ(s.Handle("c", t).resume, Resume::Continue);
  EXPECT_FALSE(s.Handle("s", t).payload.has_value());
  EXPECT_EQ(s.Handle("s", t).resume, Resume::Step);
  EXPECT_EQ(s.Handle("D", t).resume, Resume::Detach);
  EXPECT_EQ(s.Handle("k", t).resume, Resume::Detach);
  // The target description names the architecture and numbers the registers in order.
  const std::string xml = Session::TargetDescription(t);
  EXPECT_NE(xml.find("<architecture>i386</architecture>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<reg name=\"eip\" bitsize=\"32\" type=\"code_ptr\" regnum=\"1\"/>"), std::string::npos) << xml;
}

// While the machine runs, a client's late acknowledgements and a packet sent out of turn do not
// hide the Ctrl-C behind them; the packet waits for the stop.
TEST(GdbServer, CtrlCIsSeenBehindWhatCameBeforeIt) {
  auto server = Server::Listen(0);
  ASSERT_TRUE(server.ok()) << server.error();
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((*server)->Port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  (*server)->WaitForClient();
  ASSERT_TRUE((*server)->Connected());
  EXPECT_FALSE((*server)->Interrupted());  // nothing came
  const std::string bytes = "++" + Packet("c") + "+\x03";
  ASSERT_EQ(send(client, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    seen = (*server)->Interrupted();
    if (!seen) usleep(10 * 1000);
  }
  EXPECT_TRUE(seen);
  EXPECT_FALSE((*server)->Interrupted());  // once
  close(client);
}

}  // namespace
}  // namespace corvanix::gdb
