#include "Image/EmulatorFloor.h"

#include <unicorn/unicorn.h>

#include <chrono>
#include <string>

namespace corvanix {

namespace {

using Clock = std::chrono::steady_clock;

struct Counter {
  uint64_t reads = 0;
  uint64_t limit = 0;
};

uint32_t CountRead(uc_engine* uc, uint32_t, int, void* user) {
  auto* c = static_cast<Counter*>(user);
  if (++c->reads >= c->limit) uc_emu_stop(uc);
  return 0;
}

Result<void> Check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) return Fail(std::string("CPU emulator (") + what + "): " + uc_strerror(err));
  return Ok{};
}

}  // namespace

Result<double> OpenBothEmulatorsMs() {
  const Clock::time_point start = Clock::now();
  uc_engine* pei = nullptr;
  uc_engine* dxe = nullptr;
  // The emulator sets itself up (its code buffer, its memory map) at the first memory mapped.
  uc_err err = uc_open(UC_ARCH_X86, UC_MODE_32, &pei);
  if (err == UC_ERR_OK) err = uc_mem_map(pei, 0x1000, 0x1000, UC_PROT_ALL);
  if (err == UC_ERR_OK) err = uc_open(UC_ARCH_X86, UC_MODE_64, &dxe);
  if (err == UC_ERR_OK) err = uc_mem_map(dxe, 0x1000, 0x1000, UC_PROT_ALL);
  if (dxe != nullptr) uc_close(dxe);
  if (pei != nullptr) uc_close(pei);
  if (auto ok = Check(err, "open"); !ok.ok()) return Fail(ok.error());
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Result<double> PortHookNs(uint64_t reads) {
  if (reads == 0) return Fail("no reads to time");
  constexpr uint64_t kCode = 0x1000;
  // in al, dx; jmp back to it
  const uint8_t loop[] = {0xEC, 0xEB, 0xFD};
  uc_engine* uc = nullptr;
  if (auto ok = Check(uc_open(UC_ARCH_X86, UC_MODE_32, &uc), "open"); !ok.ok()) return Fail(ok.error());
  Counter counter{0, reads};
  uc_hook hook;
  Result<void> ok = Check(uc_mem_map(uc, kCode, 0x1000, UC_PROT_READ | UC_PROT_EXEC), "map");
  if (ok.ok()) ok = Check(uc_mem_write(uc, kCode, loop, sizeof loop), "write");
  if (ok.ok())
    ok = Check(uc_hook_add(uc, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&CountRead), &counter, 1, 0,
                           UC_X86_INS_IN),
               "hook");
  Clock::time_point start = Clock::now();
  if (ok.ok()) ok = Check(uc_emu_start(uc, kCode, kCode + 0x1000, 0, 0), "run");
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  uc_close(uc);
  if (!ok.ok()) return Fail(ok.error());
  if (counter.reads != reads)
    return Fail("the loop stopped after " + std::to_string(counter.reads) + " of " + std::to_string(reads) +
                " reads");
  return ns / static_cast<double>(reads);
}

}  // namespace corvanix
