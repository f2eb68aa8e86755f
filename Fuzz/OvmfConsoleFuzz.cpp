// The reader of what the OVMF side printed (the loader application's records among OVMF's and
// QEMU's own output) against arbitrary consoles: an observation or a refusal with a reason, never
// a crash. The input is a console as QEMU gives it; lines the fuzzer makes start with the marker
// often enough that the records behind it are reached (the seeds carry it).

#include <string>

#include "FuzzSupport.h"
#include "OvmfJudge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string console(reinterpret_cast<const char*>(data), size);
  auto o = corvanix::ovmf::ParseOvmfConsole(console);
  if (!o.ok()) {
    FUZZ_EXPECT(!o.error().empty(), "a refusal without a reason");
    return 0;
  }
  FUZZ_EXPECT(o->ended, "an observation of a run that did not get to its end");
  // A piece is its bytes or the reason it could not be reached, never both.
  for (const auto& [name, r] : o->interfaces)
    for (const corvanix::ovmf::Piece& p : r.pieces)
      FUZZ_EXPECT(p.error.empty() || p.bytes.empty(), "piece of %s with bytes and an error", name.c_str());
  return 0;
}
