// The chipset's integrated LAN controller (PCI 0:25.0) and its PHY.
//
// Configuration space: memory BAR 0 at 0x10 (a 128 KiB window; its low 17 bits read as 0),
// command at 0x04 (bit 1: memory space), PMCS at 0xCC (bits 1:0 power state, read/write; bit 8
// PME enable, read/write; bit 15 PME status, write one to clear) starting at `lan.pmcs`. Other
// registers are plain storage; an access to one is reported as a guest error.
//
// The MAC registers answer at BAR 0 only while memory space is enabled; otherwise the window
// floats (reads all ones, writes are lost), as does any address once BAR 0 has moved away.
// `lan.window=float` makes it float for good: a controller whose window does not answer.
//   0x0020 MDIC        a command word starts a PHY access (opcode 01 write, 10 read, PHY address
//                      in bits 25:21); the ready bit (28) appears on the K+1-th read after the
//                      command for `lan.mdic=after:K` (`ready` is after:0), and the access takes
//                      effect at that moment; with `never` it never completes and the PHY is not
//                      touched. With `never_after:N` the first N commands complete at once and
//                      every later one never does (a PHY that stops answering part way).
//                      A read completes with the PHY data in bits 15:0. An access to a
//                      PHY address other than 1 completes with the error bit (30) and data 0xFFFF.
//   0x0F00 EXTCNF_CTRL bit 5 is the software semaphore: with `lan.semaphore=grant` it reads back
//                      as written; with `never` it always reads 0 (firmware holds the PHY).
//   0x0F10 PHY_CTRL    read/write, from `lan.phy_ctrl`
//   0x5400 RAL0, 0x5404 RAH0   read/write, from `lan.ral0`, `lan.rah0`
//   0x5800 WUC         read/write, from `lan.wuc`
//   0x5B54 FWSM        read-only, from `lan.fwsm`
//   0x002C             read/write (firmware sets bits 31 and 30)
//   others             plain storage, reported as a guest error when touched
//
// PHY (address 1): register 31 selects the page (value = page x 32) on every page; other
// registers are storage per page, initialised from `lan.phy.PAGE.REG`. Page 800 holds the wake-up
// registers, reached indirectly: register 17 takes a wake-up register number and register 18
// reads or writes that wake-up register; `lan.phy.800.N` initialises wake-up register N.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "Board/Board.h"
#include "Board/Device.h"

namespace corvanix {

class LanController final : public Device {
 public:
  static constexpr uint8_t kBus = 0, kDev = 25, kFn = 0;
  static constexpr uint16_t kBar0 = 0x10;
  static constexpr uint16_t kCommand = 0x04;
  static constexpr uint16_t kPmcs = 0xCC;
  static constexpr uint32_t kWindowSize = 0x20000;
  static constexpr uint16_t kMemorySpace = 0x0002;
  static constexpr uint16_t kPmeStatus = 0x8000;

  static constexpr uint32_t kMdic = 0x0020;
  static constexpr uint32_t kMac2c = 0x002C;
  static constexpr uint32_t kExtcnfCtrl = 0x0F00;
  static constexpr uint32_t kPhyCtrl = 0x0F10;
  static constexpr uint32_t kRal0 = 0x5400;
  static constexpr uint32_t kRah0 = 0x5404;
  static constexpr uint32_t kWuc = 0x5800;
  static constexpr uint32_t kFwsm = 0x5B54;

  static constexpr uint32_t kMdicReady = 1u << 28;
  static constexpr uint32_t kMdicError = 1u << 30;
  static constexpr uint32_t kSwFlag = 0x20;

  static constexpr unsigned kPhyAddress = 1;
  static constexpr unsigned kPageSelect = 31;
  static constexpr unsigned kWakeUpPage = 800;
  static constexpr unsigned kWakeUpAddress = 17;
  static constexpr unsigned kWakeUpData = 18;
  // Wake-up registers of page 800, and the host wake-up bit of page 769 register 17.
  static constexpr unsigned kWakeUpControl = 1;
  static constexpr unsigned kWakeUpAddressWord0 = 16;  // three words, lowest first
  static constexpr unsigned kWakeUpAddressControl = 19;
  static constexpr uint16_t kAddressValid = 0x8000;
  static constexpr uint16_t kApmWakeEnable = 0x0001;
  static constexpr unsigned kPortControlPage = 769;
  static constexpr unsigned kPortControl = 17;
  static constexpr uint16_t kHostWakeUp = 0x0010;

  static const DeviceType kType;

  explicit LanController(Board& board);

  static LanController* On(const Board& board) { return board.Find<LanController>(); }
  void Attach();

  uint32_t OnRead(RegisterBlock& block, const RegisterAccess& access) override;
  void OnWrite(RegisterBlock& block, const RegisterAccess& access) override;
  bool Decodes(const RegisterBlock& block) const override;

  // What the PHY holds for wake-up, for the boot log: "PHY wake-up armed: station address
  // 00:12:34:56:9A:BC valid, APM wake on, host wake-up on", or "PHY wake-up not armed" when
  // neither the address valid mark nor the APM wake enable is set.
  std::string WakeUpSummary() const;
  std::string PowerOffNote() const override { return WakeUpSummary(); }

  // ---- for tests ----
  uint32_t Config(uint16_t reg, unsigned width) const;
  uint32_t Mac(uint32_t offset) const;
  uint16_t Phy(unsigned page, unsigned reg) const;
  uint16_t WakeUp(unsigned reg) const;
  unsigned phyPage() const { return *page_; }
  bool semaphoreHeld() const { return (Mac(kExtcnfCtrl) & kSwFlag) != 0; }

 private:
  RegisterBlock& config() { return block(0); }
  const RegisterBlock& config() const { return block(0); }
  RegisterBlock& mac() { return block(1); }
  const RegisterBlock& mac() const { return block(1); }

  void StartMdic(uint32_t command);
  void CompleteMdic();
  uint16_t PhyRead(unsigned reg);
  void PhyWrite(unsigned reg, uint16_t value);

  // From the settings: how the semaphore and MDIC answer.
  bool semaphore_granted_ = true;
  std::optional<uint64_t> mdic_after_;     // polls before ready; nullopt: never
  std::optional<uint64_t> mdic_answered_;  // commands that complete before MDIC stops answering
  bool window_floats_ = false;             // `lan.window=float`

  DeviceState<bool> mdicBusy_{*this, "mdic_busy"};
  DeviceState<uint64_t> mdicPolls_{*this, "mdic_polls"};
  DeviceState<uint64_t> mdicCommands_{*this, "mdic_commands"};
  DeviceState<unsigned> page_{*this, "page"};
  DeviceState<std::map<uint32_t, uint16_t>> phy_{*this, "phy"};        // (page << 5) | reg
  DeviceState<std::map<uint32_t, uint16_t>> wakeup_{*this, "wakeup"};  // wake-up registers of page 800
};

LanController* AttachLanController(Board& board);

}  // namespace corvanix
