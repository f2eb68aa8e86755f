/*
 * Answers GDB remote protocol packets about a stopped target over one loopback TCP connection at a
 * time. Session turns a packet's payload into a reply, a resume or both, and knows nothing of
 * sockets. Server owns the sockets: Next moves received bytes through the packet reader into the
 * pending_ queue, and Stopped takes packets from there, acknowledges them, has Session handle them
 * and sends the replies until one resumes the machine. Send and Interrupted read the same queue,
 * so what they take but don't use goes back to its front in order. Drop resets the state that
 * belongs to one client.
 */
#include "Debug/GdbStub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace corvanix::gdb {

namespace {

// Each byte becomes two hex digits, so 2048 bytes fill a 4096-byte payload exactly.
constexpr size_t kMaxMemory = kMaxPayload / 2;  // bytes of one m reply
// Counts only the repeats: with the first attempt, a packet goes out at most four times.
constexpr int kMaxResends = 3;

}  // namespace

// One pass over the input, so the `&` of an inserted entity is not escaped again: `a<b` gives
// `a&lt;b`. The apostrophe stays as it is, so the attribute must stand in double quotes.
std::string XmlEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else out.push_back(c);
  }
  return out;
}

namespace {

// A qXfer read of `document`: "off,len" -> "m" + part, or "l" + the last part.
std::string Part(const std::string& document, std::string_view range) {
  const size_t comma = range.find(',');
  if (comma == std::string_view::npos) return "E01";
  auto off = ParseHex(range.substr(0, comma));
  auto len = ParseHex(range.substr(comma + 1));
  if (!off || !len) return "E01";
  // An offset at or past the end is an empty last part. The test also keeps the subtraction below
  // from wrapping around.
  if (*off >= document.size()) return "l";
  // One byte of the payload is left for the letter. With a 39-byte document, "0,f" gives `m` and
  // 15 bytes; "f,100" asks for 256 from offset 15, gets the remaining 24 and, as 15 + 24 reaches
  // 39, the letter `l`.
  const size_t n = static_cast<size_t>(std::min<uint64_t>({*len, uint64_t{kMaxPayload - 1}, uint64_t{document.size() - *off}}));
  return (*off + n >= document.size() ? "l" : "m") + document.substr(static_cast<size_t>(*off), n);
}

// "ADDR,LEN" of m, M, Z and z packets.
bool AddressAndLength(std::string_view text, uint64_t& addr, uint64_t& len) {
  // The outputs are written only when both numbers parse, so on false the caller's values are
  // unchanged.
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos) return false;
  auto a = ParseHex(text.substr(0, comma));
  auto l = ParseHex(text.substr(comma + 1));
  if (!a || !l) return false;
  addr = *a;
  len = *l;
  return true;
}

// Not owned: nothing here deletes it, so the server must outlive its use through BootServer.
Server* gServer = nullptr;
bool gWait = false;

}  // namespace

std::string Session::TargetDescription(const Target& target) {
  std::string out = "<?xml version=\"1.0\"?><!DOCTYPE target SYSTEM \"gdb-target.dtd\"><target version=\"1.0\">";
  out += "<architecture>" + target.Architecture() + "</architecture>";
  // Registers of one feature must be neighbours in the list: the element closes as soon as the
  // name changes, and a name that comes back later would open a second one. The regnum written is
  // the list index, the number that `p` and `P` look up.
  std::string feature;
  const auto& regs = target.Registers();
  for (size_t i = 0; i < regs.size(); ++i) {
    if (regs[i].feature != feature) {
      if (!feature.empty()) out += "</feature>";
      feature = regs[i].feature;
      out += "<feature name=\"" + feature + "\">";
    }
    out += "<reg name=\"" + regs[i].name + "\" bitsize=\"" + std::to_string(regs[i].bits) + "\" type=\"" +
           regs[i].type + "\" regnum=\"" + std::to_string(i) + "\"/>";
  }
  if (!feature.empty()) out += "</feature>";
  return out + "</target>";
}

// A payload alone is answered at once; a resume alone is answered by the next stop; both together
// (`D`) mean answer first, then let go. An empty string is a real reply, "not offered", and
// differs from no payload.
Session::Reply Session::Handle(const std::string& p, Target& t) {
  if (p.empty()) return {std::string(), std::nullopt};
  const std::string_view rest = std::string_view(p).substr(1);
  switch (p[0]) {
    case '?':
      return {stopReply_, std::nullopt};
    case 'g': {
      // The values follow each other without separators, in list order, so the client can split
      // them only by the widths in the target description.
      std::string out;
      for (size_t i = 0; i < t.Registers().size(); ++i) {
        auto v = t.ReadRegister(i);
        out += ToHex(v.data(), v.size());
      }
      return {out, std::nullopt};
    }
    case 'p': {
      // Register numbers are hex: `p10` asks for register 16.
      auto n = ParseHex(rest);
      if (!n || *n >= t.Registers().size()) return {std::string("E01"), std::nullopt};
      auto v = t.ReadRegister(static_cast<size_t>(*n));
      return {ToHex(v.data(), v.size()), std::nullopt};
    }
    case 'P': {
      const size_t eq = rest.find('=');
      auto n = eq == std::string_view::npos ? std::nullopt : ParseHex(rest.substr(0, eq));
      auto v = eq == std::string_view::npos ? std::nullopt : FromHex(rest.substr(eq + 1));
      // The index is checked before it is used to look up the width. A 32-bit register takes
      // exactly four bytes, so `P0=0102` is refused before the target sees it.
      if (!n || !v || *n >= t.Registers().size() || v->size() != t.Registers()[*n].bits / 8)
        return {std::string("E01"), std::nullopt};
      return {std::string(t.WriteRegister(static_cast<size_t>(*n), *v) ? "OK" : "E02"), std::nullopt};
    }
    case 'm': {
      uint64_t addr = 0, len = 0;
      if (!AddressAndLength(rest, addr, len)) return {std::string("E01"), std::nullopt};
      // The protocol allows a reply shorter than asked. A request for 4096 bytes gets 2048, and
      // the cap also bounds the buffer a client can make the stub allocate.
      len = std::min<uint64_t>(len, kMaxMemory);
      std::vector<uint8_t> bytes(static_cast<size_t>(len));
      if (len != 0 && !t.ReadMemory(addr, bytes.data(), bytes.size())) return {std::string("E14"), std::nullopt};
      return {ToHex(bytes.data(), bytes.size()), std::nullopt};
    }
    case 'M': {
      const size_t colon = rest.find(':');
      uint64_t addr = 0, len = 0;
      if (colon == std::string_view::npos || !AddressAndLength(rest.substr(0, colon), addr, len))
        return {std::string("E01"), std::nullopt};
      // The data must decode to exactly the announced length: `M1004,3:a55a` holds two bytes and
      // fails with nothing written.
      auto bytes = FromHex(rest.substr(colon + 1));
      if (!bytes || bytes->size() != len) return {std::string("E01"), std::nullopt};
      if (len != 0 && !t.WriteMemory(addr, bytes->data(), bytes->size())) return {std::string("E14"), std::nullopt};
      return {std::string("OK"), std::nullopt};
    }
    case 'Z':
    case 'z': {
      // Z0 software, Z1 hardware breakpoint: both kept here. Watchpoints are not offered.
      if (rest.size() < 2 || (rest[0] != '0' && rest[0] != '1') || rest[1] != ',') return {std::string(), std::nullopt};
      std::string_view args = rest.substr(2);
      // What follows a semicolon is ignored; without one, find gives npos and the whole text
      // stays.
      args = args.substr(0, args.find(';'));
      uint64_t addr = 0, kind = 0;
      if (!AddressAndLength(args, addr, kind)) return {std::string("E01"), std::nullopt};
      // The set holds addresses alone: a repeated `Z` changes nothing, and one `z` removes the
      // address whether `Z0` or `Z1` set it.
      if (p[0] == 'Z') {
        breakpoints_.insert(addr);
      } else {
        breakpoints_.erase(addr);
      }
      return {std::string("OK"), std::nullopt};
    }
    case 'c':
      if (!rest.empty()) return {std::string("E01"), std::nullopt};  // resuming elsewhere is not offered
      return {std::nullopt, Resume::Continue};
    case 's':
      if (!rest.empty()) return {std::string("E01"), std::nullopt};
      return {std::nullopt, Resume::Step};
    case 'D':
      breakpoints_.clear();
      return {std::string("OK"), Resume::Detach};
    case 'k':
      breakpoints_.clear();
      return {std::nullopt, Resume::Detach};
    // The thread queries below report a single thread, 1, so selecting a thread (`H`) or asking
    // whether it lives (`T`) gets OK without reading the number.
    case 'H':
      return {std::string("OK"), std::nullopt};
    case 'T':
      return {std::string("OK"), std::nullopt};
    case 'q': {
      if (p.rfind("qSupported", 0) == 0) {
        char features[96];
        std::snprintf(features, sizeof features, "PacketSize=%zx;qXfer:features:read+;qXfer:libraries:read+",
                      kMaxPayload);
        return {std::string(features), std::nullopt};
      }
      // 1 says the stub attached to an existing process, so GDB detaches rather than kills when it
      // quits.
      if (p == "qAttached") return {std::string("1"), std::nullopt};
      if (p == "qC") return {std::string("QC1"), std::nullopt};
      if (p == "qfThreadInfo") return {std::string("m1"), std::nullopt};
      if (p == "qsThreadInfo") return {std::string("l"), std::nullopt};
      if (p == "qSymbol::") return {std::string("OK"), std::nullopt};
      // The document is built again for each part, so the offsets of successive requests fit
      // together only while the target returns the same text.
      static const std::string kFeatures = "qXfer:features:read:target.xml:";
      static const std::string kLibraries = "qXfer:libraries:read::";
      if (p.rfind(kFeatures, 0) == 0)
        return {Part(TargetDescription(t), std::string_view(p).substr(kFeatures.size())), std::nullopt};
      if (p.rfind(kLibraries, 0) == 0)
        return {Part(t.LibraryList(), std::string_view(p).substr(kLibraries.size())), std::nullopt};
      return {std::string(), std::nullopt};
    }
    default:
      return {std::string(), std::nullopt};  // not offered
  }
}

Result<std::unique_ptr<Server>> Server::Listen(uint16_t port) {
  // Held by the pointer from the start, so that a failed return below runs the destructor, which
  // closes the socket.
  std::unique_ptr<Server> s(new Server);
  s->listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listen_ < 0) return Fail(std::string("--gdb: no socket: ") + std::strerror(errno));
  // Lets a new run bind the port while connections of an earlier one are still in TIME_WAIT.
  const int on = 1;
  ::setsockopt(s->listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s->listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s->listen_, 1) != 0)
    return Fail("--gdb " + std::to_string(port) + ": cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                std::strerror(errno));
  // With port 0 the system picks a free one; reading the address back gives Port() the real
  // number.
  socklen_t size = sizeof addr;
  ::getsockname(s->listen_, reinterpret_cast<sockaddr*>(&addr), &size);
  s->port_ = ntohs(addr.sin_port);
  return s;
}

Server::~Server() {
  Drop();
  if (listen_ >= 0) ::close(listen_);
}

// The listening socket stays open for the next client. A fresh reader forgets a half-received
// packet, and the breakpoints go, but the last stop reply stays for a new client's `?`.
void Server::Drop() {
  if (client_ >= 0) ::close(client_);
  client_ = -1;
  running_ = false;
  announced_.clear();
  reader_ = PacketReader{};
  pending_.clear();
  session_.Clear();
}

void Server::WaitForClient() {
  while (client_ < 0) {
    // A signal only restarts the wait; another error returns without a client, so callers must
    // check for one.
    const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      const int on = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      client_ = c;
    } else if (errno != EINTR) {
      return;
    }
  }
}

bool Server::PollClient() {
  if (client_ >= 0) return false;
  pollfd p{listen_, POLLIN, 0};
  // The zero timeout makes this a mere look; accept is called only once a connection is waiting.
  if (::poll(&p, 1, 0) != 1) return false;
  WaitForClient();
  return client_ >= 0;
}

// The next input from the client, waiting for it when `block`; none when nothing came (or the
// client went away, which drops it).
std::optional<Input> Server::Next(bool block) {
  // Loops because the bytes of one read may end in the middle of a packet and complete no input.
  while (pending_.empty()) {
    if (client_ < 0) return std::nullopt;
    pollfd p{client_, POLLIN, 0};
    const int ready = ::poll(&p, 1, block ? -1 : 0);
    if (ready == 0) return std::nullopt;
    if (ready < 0) {
      if (errno == EINTR) continue;
      Drop();
      return std::nullopt;
    }
    char buf[4096];
    const ssize_t n = ::recv(client_, buf, sizeof buf, 0);
    // Zero means the client closed the connection, a negative value an error.
    if (n <= 0) {
      Drop();
      return std::nullopt;
    }
    for (Input& in : reader_.Feed(std::string_view(buf, static_cast<size_t>(n)))) {
      // A packet the client sent again while waiting for its acknowledgement is one packet.
      if (in.kind == Input::Kind::Packet && !pending_.empty() && pending_.back().kind == Input::Kind::Packet &&
          pending_.back().payload == in.payload)
        continue;
      pending_.push_back(std::move(in));
    }
  }
  Input in = std::move(pending_.front());
  pending_.pop_front();
  return in;
}

// True once the client has the packet; false when it went away or answered `-` to the last
// attempt.
bool Server::Send(const std::string& payload) {
  const std::string framed = Frame(payload);
  for (int attempt = 0; attempt <= kMaxResends && client_ >= 0; ++attempt) {
    size_t sent = 0;
    while (sent < framed.size()) {
      // The call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
      // connection into an error instead of a SIGPIPE, which would end the process.
      const ssize_t n = ::send(client_, framed.data() + sent, framed.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        Drop();
        return false;
      }
      sent += static_cast<size_t>(n);
    }
    // Wait for the acknowledgement; packets that come first are kept for later.
    for (;;) {
      auto in = Next(true);
      if (!in) return false;
      if (in->kind == Input::Kind::Ack) return true;
      if (in->kind == Input::Kind::Nack) break;
      pending_.push_front(std::move(*in));
      return true;  // the client went on: it took the packet
    }
  }
  return false;
}

// While the target runs the client has nothing to send but Ctrl-C: acknowledgements that come
// late (or twice) are dropped, and the packets a client sends anyway wait for the next stop, a
// few of them, so that neither hides an interrupt behind it.
bool Server::Interrupted() {
  static constexpr size_t kMaxKept = 16;
  // Next always hands out the front of the queue, so packets are set aside here to reach what lies
  // behind them. Past kMaxKept they are discarded.
  std::deque<Input> kept;
  bool interrupted = false;
  while (!interrupted && client_ >= 0) {
    auto in = Next(false);
    if (!in) break;
    if (in->kind == Input::Kind::Interrupt) {
      interrupted = true;
    } else if ((in->kind == Input::Kind::Packet || in->kind == Input::Kind::BadPacket) &&
               kept.size() < kMaxKept) {
      kept.push_back(std::move(*in));
    }
  }
  // Going backwards with push_front restores the order: A, B kept puts back B, then A. If the
  // client went away, its packets must not reach the next one.
  if (client_ >= 0)
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) pending_.push_front(std::move(*it));
  return interrupted;
}

Resume Server::Stopped(Target& target, int signal) {
  // A list of modules the client has not seen yet is announced in the stop, so that GDB reads it
  // and loads the symbols of each module.
  char stop[24];
  std::snprintf(stop, sizeof stop, "S%02x", signal & 0xFF);
  // The plain form is stored, before anything is sent, so `?` never repeats the library notice.
  session_.SetStopReply(stop);
  // The stop is the answer to the client's c or s; a new client asks with ? instead.
  if (running_) {
    const std::string libraries = target.LibraryList();
    if (libraries != announced_) std::snprintf(stop, sizeof stop, "T%02xlibrary:;", signal & 0xFF);
    announced_ = libraries;
    if (!Send(stop)) return Resume::Detach;
  }
  // From here on, what is sent answers a packet, not an earlier resume.
  running_ = false;
  for (;;) {
    auto in = Next(true);
    if (!in) return Resume::Detach;
    switch (in->kind) {
      case Input::Kind::Ack:
      case Input::Kind::Nack:
      case Input::Kind::Interrupt:  // already stopped
        continue;
      case Input::Kind::BadPacket:
        ::send(client_, "-", 1, MSG_NOSIGNAL);
        continue;
      // Leaves only the switch; the `continue`s above go round the loop for the next input.
      case Input::Kind::Packet:
        break;
    }
    ::send(client_, "+", 1, MSG_NOSIGNAL);
    // The `+` goes out before the packet is handled, so a slow memory read doesn't make the client
    // send it again.
    Session::Reply reply = session_.Handle(in->payload, target);
    if (reply.payload && !Send(*reply.payload)) return Resume::Detach;
    if (reply.resume) {
      // Must follow the Send above, or the OK to `D` would find the connection closed.
      if (*reply.resume == Resume::Detach) Drop();
      running_ = *reply.resume != Resume::Detach;
      return *reply.resume;
    }
  }
}

// Drop empties announced_, so for a new client a non-empty list counts as unannounced until a stop
// after its `c` or `s` records it.
bool Server::LibrariesUnannounced(Target& target) { return Connected() && target.LibraryList() != announced_; }

// Only the low eight bits fit: 1 gives W01, 256 gives W00. Send waits for the client's answer
// before the connection closes.
void Server::Exited(int code) {
  if (client_ < 0) return;
  char w[8];
  std::snprintf(w, sizeof w, "W%02x", code & 0xFF);
  Send(w);
  Drop();
}

void SetBootServer(Server* server, bool waitEachPhase) {
  gServer = server;
  gWait = waitEachPhase;
}
Server* BootServer() { return gServer; }
bool BootServerWaits() { return gWait; }

}  // namespace corvanix::gdb
