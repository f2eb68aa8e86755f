// The trace reader of `trace diff` against arbitrary files: the input is split at its first
// 0x00 byte into two traces. Each is read or refused with a reason naming it; a trace is always
// identical to itself (one line says so), and two traces compare the same either way round.

#include "FuzzSupport.h"
#include "Trace/Trace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const corvanix::fuzz::ScratchFile a("trace-a"), b("trace-b");
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t cut = text.find('\0');
  a.Write(text.substr(0, cut));
  b.Write(cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1));
  auto self = corvanix::DiffTraceFiles(a.path(), a.path());
  if (!self.ok()) {
    FUZZ_EXPECT(self.error().find(a.path()) != std::string::npos, "the reason does not name the trace: %s",
                self.error().c_str());
    return 0;
  }
  FUZZ_EXPECT(self->identical && self->lines.size() == 1, "a trace differs from itself");
  auto ab = corvanix::DiffTraceFiles(a.path(), b.path());
  auto ba = corvanix::DiffTraceFiles(b.path(), a.path());
  FUZZ_EXPECT(ab.ok() == ba.ok(), "reading depends on the order");
  if (ab.ok()) {
    FUZZ_EXPECT(ab->identical == ba->identical, "a differs from b but b not from a");
    FUZZ_EXPECT(ab->identical == (ab->lines.size() == 1), "a difference without lines, or lines without one");
  }
  return 0;
}
