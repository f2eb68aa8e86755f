// The GPIO port block at 0x0C00: 128 byte-wide I/O registers of the chipset's general-purpose I/O.
//
// Every register is plain storage that starts from the `ports.0xNNN` settings. The ones the
// firmware uses are the eight pin data registers (0x4B-0x50, 0x62, 0x63; a pin is named by a
// GPIO token number, tens digit the group 1-8, units digit the bit) and the five registers
// 0x16-0x1A that are held at zero around the ready-to-boot EC writes. Those are the registers
// the model implements; an access to any other register of the block is reported as a guest
// error.
//
// Three data-register pins are the board-identity straps: inputs driven by the `straps` setting
// (bit N drives strap N). Which pin each strap is wired to is a board setting, `gpio.strapN`, a
// GPIO token number; the token registry passes the same number to the GPIO token handlers. A
// read of a data register shows the strap levels on those bits; a write leaves them alone. A
// wiring to a number that names no pin (group 0 or 9-25, bits 8 and 9) drives nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "Board/Board.h"
#include "Board/Device.h"

namespace corvanix {

class GpioPortBlock final : public Device {
 public:
  static constexpr uint16_t kBase = 0x0C00;
  static constexpr uint16_t kSize = 0x80;
  static constexpr unsigned kStraps = 3;

  static const DeviceType kType;

  // The port and bit of a GPIO token number, or nothing when it names no pin.
  struct Pin {
    uint16_t port;
    uint8_t bit;
  };
  static std::optional<Pin> PinOf(uint8_t token);

  // Reads `ports.0xNNN` (for its own ports), `straps` and `gpio.strapN` from the board's settings.
  explicit GpioPortBlock(Board& board);

  // The device attached to `board`, or nullptr.
  static GpioPortBlock* On(const Board& board) { return board.Find<GpioPortBlock>(); }
  void Attach();

  uint32_t OnRead(RegisterBlock& block, const RegisterAccess& access) override;
  void OnWrite(RegisterBlock& block, const RegisterAccess& access) override;

  // The GPIO token number strap `strap` (0-2) is wired to.
  uint8_t StrapToken(unsigned strap) const { return strap_tokens_.at(strap); }
  // What a read of `port` returns now, without an access (tests and outside components).
  uint8_t Peek(uint16_t port) const;

 private:
  // The bits of `port` that strap inputs drive, and their levels.
  uint8_t StrapMask(uint16_t port) const;
  uint8_t StrapLevels(uint16_t port) const;

  std::array<uint8_t, kStraps> strap_tokens_{};
  uint8_t straps_ = 0;
};

// Builds the block from the board's settings and attaches it; it lives as long as the board.
GpioPortBlock* AttachGpioPortBlock(Board& board);

}  // namespace corvanix
