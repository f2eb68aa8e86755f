// A GDB remote stub for the image engine (corvanix boot --gdb PORT): the packets GDB needs to
// debug the real images, served on 127.0.0.1 only. Each phase is one session: PEI as i386, DXE as
// x86-64, each with its target description; at the end of a phase the client is told the process
// exited, and the next phase waits for (or takes) a new connection. The loaded modules are listed
// (qXfer:libraries), each as its side file at the address its image was loaded, so GDB finds the
// symbols by itself.
//
// Breakpoints, software and hardware alike, are kept by the stub and matched against each
// instruction before it runs: nothing is written into module memory (PEI code runs from flash).
// `k` ends the session and the boot runs on to its end, as does `D`.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Core/Result.h"
#include "Debug/GdbPacket.h"

namespace corvanix::gdb {

struct Register {
  std::string name;
  unsigned bits;
  std::string type;  // a type of the target description ("int32", "code_ptr", "i387_ext", ...)
  std::string feature;
};

// What the stub reads and changes of a stopped machine.
class Target {
 public:
  virtual ~Target() = default;
  virtual std::string Architecture() const = 0;  // "i386" or "i386:x86-64"
  virtual const std::vector<Register>& Registers() const = 0;
  virtual std::vector<uint8_t> ReadRegister(size_t n) = 0;  // bits/8 bytes, little-endian
  virtual bool WriteRegister(size_t n, const std::vector<uint8_t>& value) = 0;
  virtual bool ReadMemory(uint64_t addr, void* out, size_t size) = 0;
  virtual bool WriteMemory(uint64_t addr, const void* in, size_t size) = 0;
  virtual std::string LibraryList() = 0;  // the qXfer:libraries document
};

enum class Resume { Continue, Step, Detach };

// Text for an XML attribute value.
std::string XmlEscaped(const std::string& text);

// The protocol, without the connection: one packet in, one reply out.
class Session {
 public:
  struct Reply {
    std::optional<std::string> payload;  // none: the reply is the next stop
    std::optional<Resume> resume;
  };
  Reply Handle(const std::string& packet, Target& target);
  bool IsBreakpoint(uint64_t pc) const { return breakpoints_.count(pc) != 0; }
  void Clear() { breakpoints_.clear(); }
  void SetStopReply(std::string reply) { stopReply_ = std::move(reply); }
  static std::string TargetDescription(const Target& target);

 private:
  std::set<uint64_t> breakpoints_;
  std::string stopReply_ = "S05";  // the answer to ?: why the machine last stopped
};

class Server {
 public:
  // Listens on 127.0.0.1:port. Errors: the port cannot be bound.
  static Result<std::unique_ptr<Server>> Listen(uint16_t port);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t Port() const { return port_; }
  bool Connected() const { return client_ >= 0; }
  void WaitForClient();  // blocks until a client connects
  bool PollClient();     // takes a client that is waiting to connect; true when one was taken
  bool Interrupted();    // the client sent Ctrl-C (reads what is waiting, never blocks)
  // The machine stopped (signal 5: a breakpoint or a step, 2: an interrupt). Serves the client
  // until it resumes; a client that goes away detaches.
  Resume Stopped(Target& target, int signal);
  bool IsBreakpoint(uint64_t pc) const { return session_.IsBreakpoint(pc); }
  // Whether the modules loaded now are not those the last stop announced: GDB learns of modules
  // (and loads their symbols, and sets the breakpoints it held for them) at a stop that says the
  // list changed, so the machine then stops once more, at the next instruction.
  bool LibrariesUnannounced(Target& target);
  // The phase ended: the client is told the process exited, and let go.
  void Exited(int code);

 private:
  Server() = default;
  bool Send(const std::string& payload);
  std::optional<Input> Next(bool block);
  void Drop();

  int listen_ = -1, client_ = -1;
  bool running_ = false;  // the client resumed the machine and waits for its next stop
  std::string announced_;  // the library list the last stop announced
  uint16_t port_ = 0;
  PacketReader reader_;
  std::deque<Input> pending_;
  Session session_;
};

// The server of this process's boots (corvanix boot --gdb), and whether each phase waits for a
// client before its first module.
void SetBootServer(Server* server, bool waitEachPhase);
Server* BootServer();
bool BootServerWaits();

}  // namespace corvanix::gdb
