// The Super I/O on ports 0x2E/0x2F and the embedded controller behind its logical device 0x0A.
//
// Super I/O: writing 0x55 to the index port (0x2E) enters configuration mode and 0xAA leaves it.
// In configuration mode, a byte written to 0x2E selects a configuration register and 0x2F reads
// or writes it; register 0x07 selects the logical device, and registers 0x30 and up belong to the
// selected logical device (0x60/0x61: its I/O base, high and low byte). Outside configuration
// mode 0x2F ignores writes and reads 0xFF. Logical device 0x0A starts at the `sio.ec_base`
// setting (0x0900); the mailbox follows its base when configuration mode is left.
//
// EC mailbox at base+0x66 (address high), +0x67 (address low, completes a request), +0x69 (data)
// and +0x6A (status), over a 64 Ki register file initialised from `ec.regs.N`:
//   write +0x69  D := value; a data byte came
//   write +0x66  address-high latch := value
//   write +0x67  register := (high << 8) | value; with a data byte since the last request the
//                register := D, else D := register; S := 1; the data byte is forgotten; an `ec`
//                trace event (dir, reg, value) is emitted, credited to the requesting module
//   read  +0x69  D; S := 0
//   read  +0x6A  S
// `ec.status=stuck:0xNN` makes the status read NN for good and leaves every request unanswered.
//
// Tests can script the EC (status values, several pending data bytes, a stuck status) to reach
// the transport's edge cases; see the Script* members.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "Board/Board.h"
#include "Board/Device.h"

namespace corvanix {

class SuperIoEc final : public Device {
 public:
  static constexpr uint16_t kIndexPort = 0x2E;
  static constexpr uint16_t kDataPort = 0x2F;
  static constexpr uint8_t kEnterConfig = 0x55;
  static constexpr uint8_t kExitConfig = 0xAA;
  static constexpr uint8_t kLdnSelectReg = 0x07;
  static constexpr uint8_t kBaseHighReg = 0x60;
  static constexpr uint8_t kBaseLowReg = 0x61;
  static constexpr uint8_t kEcLdn = 0x0A;
  static constexpr uint16_t kDefaultEcBase = 0x0900;
  static constexpr uint16_t kAddrHighOffset = 0x66;
  static constexpr uint16_t kAddrLowOffset = 0x67;
  static constexpr uint16_t kDataOffset = 0x69;
  static constexpr uint16_t kStatusOffset = 0x6A;

  static const DeviceType kType;

  // Reads `sio.ec_base`, `ec.regs.N` and `ec.status` from the board's settings. Attach() puts it
  // on the bus.
  explicit SuperIoEc(Board& board);

  // The device attached to `board`, or nullptr (for tests that reach the EC of a whole board).
  static SuperIoEc* On(const Board& board) { return board.Find<SuperIoEc>(); }

  // Claims 0x2E/0x2F and the mailbox ports, names the status port and registers the state.
  void Attach();

  uint32_t OnRead(RegisterBlock& block, const RegisterAccess& access) override;
  void OnWrite(RegisterBlock& block, const RegisterAccess& access) override;
  void OnLoaded() override;

  // ---- for tests ----
  uint8_t Register(uint16_t reg) const { return static_cast<uint8_t>(regs().Peek(reg, 1)); }
  void SetRegister(uint16_t reg, uint8_t value) { regs().Poke(reg, 1, value); }
  // The mailbox base the EC decodes now.
  uint16_t MailboxBase() const { return *mailboxBase_; }
  bool InConfigMode() const { return *configMode_; }

  // The next status reads return these values, one per read, before the model's own status
  // is read again. Status reads have no effect on the model.
  void ScriptStatus(std::vector<uint8_t> values);
  // Data bytes pending now: each data read returns the next one, and the status reads nonzero
  // until the last one has been read (then S := 0).
  void ScriptPendingData(std::vector<uint8_t> bytes);
  // The next completed request is answered with these bytes (as ScriptPendingData) instead of
  // the single byte D; a write request still stores D first.
  void ScriptNextAnswer(std::vector<uint8_t> bytes);
  // A status byte that reads `value` for good and a mailbox that answers nothing (nullopt: the
  // model again).
  void ScriptStuckStatus(std::optional<uint8_t> value) { stuck_status_ = value; }

 private:
  RegisterBlock& config() { return block(0); }
  RegisterBlock& addressPorts() { return block(1); }
  RegisterBlock& dataPorts() { return block(2); }
  RegisterBlock& globals() { return block(3); }
  RegisterBlock& ldns() { return block(4); }
  RegisterBlock& regs() { return block(5); }
  const RegisterBlock& regs() const { return block(5); }

  uint8_t ConfigRead();
  void ConfigWrite(uint8_t value);
  uint16_t LdnBase(uint8_t ldn);
  void MoveMailbox(uint16_t base);
  void CompleteRequest(uint8_t low);
  uint8_t ReadStatus();
  uint8_t ReadData();

  // State that is not a register: the configuration-mode switch, the data byte flag and the
  // base the mailbox decodes at (configuration registers can hold another until 0xAA).
  DeviceState<bool> configMode_{*this, "config_mode"};
  DeviceState<bool> dataCame_{*this, "data_came"};
  DeviceState<uint16_t> mailboxBase_{*this, "mailbox_base", kDefaultEcBase};

  // Test scripting.
  std::deque<uint8_t> status_script_;
  std::deque<uint8_t> pending_data_;
  std::optional<std::vector<uint8_t>> next_answer_;
  std::optional<uint8_t> stuck_status_;
  // The last request a stuck EC left unanswered, for a hang's diagnosis.
  struct PendingRequest {
    uint16_t reg;
    bool write;
    uint8_t data;
  };
  std::optional<PendingRequest> unanswered_;
  std::string Unanswered() const;
};

// Builds the device from the board's settings and attaches it; it lives as long as the board.
SuperIoEc* AttachSuperIoEc(Board& board);

}  // namespace corvanix
