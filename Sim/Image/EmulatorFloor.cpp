#include "Image/EmulatorFloor.h"

#include <unicorn/unicorn.h>

#include <chrono>
#include <string>
#include <vector>

#include "Core/Bytes.h"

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

namespace {

struct CallFloor {
  Counter counter;
  uint64_t blocks = 0;
  std::vector<uint8_t> stack;
};

// The stack callbacks copy as the image engine's do.
uint64_t FloorStackRead(uc_engine*, uint64_t offset, unsigned size, void* user) {
  auto* f = static_cast<CallFloor*>(user);
  return offset + size <= f->stack.size() && BusWidth(size) ? LoadLittle(f->stack.data() + offset, size) : 0;
}

void FloorStackWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
  auto* f = static_cast<CallFloor*>(user);
  if (offset + size <= f->stack.size() && BusWidth(size)) StoreLittle(f->stack.data() + offset, size, value);
}

void FloorBlock(uc_engine*, uint64_t, uint32_t, void* user) { ++static_cast<CallFloor*>(user)->blocks; }
void FloorMemory(uc_engine*, uc_mem_type, uint64_t, int, int64_t, void*) {}

}  // namespace

Result<double> PortCallNs(uint64_t reads) {
  if (reads == 0) return Fail("no reads to time");
  constexpr uint64_t kCode = 0x1000;
  constexpr uint64_t kStack = 0x100000;
  constexpr uint64_t kStackSize = 0x1000;
  // loop: push 0x96A; call read; add esp, 4; jmp loop
  // read: mov edx, [esp+4]; in al, dx; ret
  const uint8_t code[] = {0x68, 0x6A, 0x09, 0x00, 0x00,  // push 0x96A
                          0xE8, 0x05, 0x00, 0x00, 0x00,  // call read (+5)
                          0x83, 0xC4, 0x04,              // add esp, 4
                          0xEB, 0xF1,                    // jmp loop
                          0x8B, 0x54, 0x24, 0x04,        // read: mov edx, [esp+4]
                          0xEC,                          // in al, dx
                          0xC3};                         // ret
  uc_engine* uc = nullptr;
  if (auto ok = Check(uc_open(UC_ARCH_X86, UC_MODE_32, &uc), "open"); !ok.ok()) return Fail(ok.error());
  CallFloor floor;
  floor.counter.limit = reads;
  floor.stack.assign(kStackSize, 0);
  uc_hook hook;
  Result<void> ok = Check(uc_mem_map(uc, kCode, 0x1000, UC_PROT_READ | UC_PROT_EXEC), "map");
  if (ok.ok()) ok = Check(uc_mem_write(uc, kCode, code, sizeof code), "write");
  if (ok.ok())
    ok = Check(uc_mmio_map(uc, kStack, kStackSize, &FloorStackRead, &floor, &FloorStackWrite, &floor),
               "stack");
  if (ok.ok())
    ok = Check(uc_hook_add(uc, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&CountRead), &floor.counter, 1, 0,
                           UC_X86_INS_IN),
               "hook");
  if (ok.ok())
    ok = Check(uc_hook_add(uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(&FloorBlock), &floor, 1, 0),
               "hook");
  if (ok.ok())
    ok = Check(uc_hook_add(uc, &hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                           reinterpret_cast<void*>(&FloorMemory), nullptr, ~0ull - 0xFFFF, ~0ull),
               "hook");
  const uint32_t sp = static_cast<uint32_t>(kStack + kStackSize - 16);
  if (ok.ok()) ok = Check(uc_reg_write(uc, UC_X86_REG_ESP, &sp), "stack pointer");
  Clock::time_point start = Clock::now();
  if (ok.ok()) ok = Check(uc_emu_start(uc, kCode, kCode + 0x1000, 0, 0), "run");
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  uc_close(uc);
  if (!ok.ok()) return Fail(ok.error());
  if (floor.counter.reads != reads)
    return Fail("the loop stopped after " + std::to_string(floor.counter.reads) + " of " +
                std::to_string(reads) + " reads");
  return ns / static_cast<double>(reads);
}

}  // namespace corvanix
