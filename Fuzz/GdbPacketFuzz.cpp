// The GDB stub's packet reader and packet handlers against arbitrary client bytes: every packet
// that passes the framing checks is handled against a small target (a few registers, 256 bytes
// of memory at 0x1000), and every reply must fit the packet size and frame again.

#include <cstring>
#include <vector>

#include "Debug/GdbStub.h"
#include "FuzzSupport.h"

namespace {

class SmallTarget : public corvanix::gdb::Target {
 public:
  std::string Architecture() const override { return "i386"; }
  const std::vector<corvanix::gdb::Register>& Registers() const override { return regs_; }
  std::vector<uint8_t> ReadRegister(size_t n) override { return std::vector<uint8_t>(regs_.at(n).bits / 8, 0x11); }
  bool WriteRegister(size_t n, const std::vector<uint8_t>& value) override {
    FUZZ_EXPECT(value.size() == regs_.at(n).bits / 8, "register %zu written with %zu bytes", n, value.size());
    return true;
  }
  bool ReadMemory(uint64_t addr, void* out, size_t size) override {
    if (addr < kBase || addr - kBase > memory_.size() || size > memory_.size() - (addr - kBase)) return false;
    std::memcpy(out, memory_.data() + (addr - kBase), size);
    return true;
  }
  bool WriteMemory(uint64_t addr, const void* in, size_t size) override {
    if (addr < kBase || addr - kBase > memory_.size() || size > memory_.size() - (addr - kBase)) return false;
    std::memcpy(memory_.data() + (addr - kBase), in, size);
    return true;
  }
  std::string LibraryList() override { return "<library-list><library name=\"a.debug\"><segment address=\"0x1000\"/></library></library-list>"; }

 private:
  static constexpr uint64_t kBase = 0x1000;
  std::vector<uint8_t> memory_ = std::vector<uint8_t>(256, 0);
  std::vector<corvanix::gdb::Register> regs_ = {{"eax", 32, "int32", "org.gnu.gdb.i386.core"},
                                                {"eip", 32, "code_ptr", "org.gnu.gdb.i386.core"},
                                                {"st0", 80, "i387_ext", "org.gnu.gdb.i386.core"}};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvanix::gdb::PacketReader reader;
  corvanix::gdb::Session session;
  SmallTarget target;
  // Fed in two pieces, as bytes arrive from a socket.
  const size_t half = size / 2;
  std::vector<corvanix::gdb::Input> inputs = reader.Feed({reinterpret_cast<const char*>(data), half});
  for (auto& in : reader.Feed({reinterpret_cast<const char*>(data) + half, size - half})) inputs.push_back(std::move(in));
  for (const auto& in : inputs) {
    if (in.kind != corvanix::gdb::Input::Kind::Packet) continue;
    FUZZ_EXPECT(in.payload.size() <= corvanix::gdb::kMaxPayload, "a payload of %zu bytes passed", in.payload.size());
    auto reply = session.Handle(in.payload, target);
    if (!reply.payload) continue;
    FUZZ_EXPECT(reply.payload->size() <= corvanix::gdb::kMaxPayload, "a reply of %zu bytes", reply.payload->size());
    // The reply, framed, reads back as itself.
    corvanix::gdb::PacketReader back;
    auto again = back.Feed(corvanix::gdb::Frame(*reply.payload));
    FUZZ_EXPECT(again.size() == 1 && again[0].kind == corvanix::gdb::Input::Kind::Packet &&
                    again[0].payload == *reply.payload,
                "a reply does not frame");
  }
  return 0;
}
