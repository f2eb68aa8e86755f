// The kit board devices are built from.
//
// A device declares its registers as data: blocks of registers, each block decoded at a base on
// one bus (port I/O, memory, PCI configuration) or reached only through the device's own ports
// (an index/data pair's register file), each register with its offset from the block's base, its
// width, its power-on value and the setting that overrides it, the bits that writes leave alone,
// the bits a written one clears, the bits that read as 0, and whether the device's hooks see its
// accesses. The kit then does what every device would otherwise write by hand:
//
//   - it keeps the registers' bytes, starting from the power-on values and the settings;
//   - it splits an access that spans several registers into one access per register, lowest
//     first, and merges a narrow access into the register it falls in (a byte write of a 32-bit
//     register is a read-modify-write of that register with a byte mask);
//   - it applies the masks, then calls the device's hooks for registers that have side effects;
//   - it moves a block to a new base (the old range is detached: it no longer decodes);
//   - it saves and restores the whole device state, for the native engine's PEI helper, from
//     the same declarations: the bytes that differ from power-on, and the named fields a device
//     declares for state that is not a register (a latch, a flag, a poll count);
//   - it registers the settings that the declarations name, with the device as their reader.
//
// Bytes of a block that no register declares are plain storage, or float (read all ones, writes
// lost), as the block says. A block that declares every register its device implements says so,
// and then an access to other bytes is reported as a guest error (`guest_error` in the trace), as
// is a write that sets a bit a register declares reserved: firmware that touches what the model
// does not know is noticed instead of served quietly.
//
// Devices are found by type: `board.Find<Chipset>()`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Board/Board.h"

namespace corvanix {

class Settings;
class SettingsSchema;

enum class BusKind : uint8_t {
  Io,        // port I/O
  Mmio,      // memory
  Pci,       // PCI configuration space of one function
  Internal,  // reached only through the device's own hooks
};

// Hooks a register asks for.
inline constexpr uint8_t kHookRead = 1;
inline constexpr uint8_t kHookWrite = 2;

struct RegisterDecl {
  const char* name = "";
  uint32_t offset = 0;           // from the block's base
  uint8_t width = 1;             // bytes: 1, 2 or 4
  uint32_t reset = 0;            // power-on value
  uint32_t readOnly = 0;         // bits that writes leave alone
  uint32_t writeOneToClear = 0;  // bits that a written one clears and a written zero keeps
  uint32_t writeOnly = 0;        // bits that read as 0 and are never kept (a command bit)
  uint32_t reserved = 0;         // bits no device implements: they read 0, writing a one is a guest error
  uint8_t hooks = 0;             // kHookRead | kHookWrite
  const char* key = nullptr;     // the setting that gives the power-on value, if any
  const char* help = nullptr;    // its help line
};

struct BlockDecl {
  const char* name = "";  // names the block in saved state and diagnoses
  BusKind bus = BusKind::Io;
  uint32_t size = 0;  // bytes decoded from the base
  std::span<const RegisterDecl> registers = {};
  bool floats = false;    // undeclared bytes read all ones and drop writes (else plain storage)
  bool complete = false;  // the registers are all the device implements: other bytes are guest errors
};

class Device;

struct DeviceType {
  const char* name = "";  // the reader of its settings and the device's name in saved state
  std::span<const BlockDecl> blocks = {};
  // Settings the device reads besides its registers' (a mode, a base, a register file pattern).
  void (*registerKeys)(SettingsSchema& schema, const std::string& reader) = nullptr;
  // Builds the device from the board's settings and attaches it; it lives as long as the board.
  Device* (*attach)(Board& board) = nullptr;
};

// Adds the settings of `type` (its registers' keys, then its own) to `schema`, with the device as
// their reader. The board registers each device of its list (Corvanix4500.h), so a device's keys
// are live exactly when the device is on the board. Aborts on a clash: that is a fault of the code.
void RegisterDeviceKeys(SettingsSchema& schema, const DeviceType& type);

// One access that reaches a register: the bytes the access covers (`mask`, in the register's
// lanes) and, for writes, the value merged into the register's old value.
struct RegisterAccess {
  const RegisterDecl& reg;
  uint32_t mask;
  uint32_t old;    // the register's stored value before the access
  uint32_t value;  // read: what will be returned; write: (old & ~mask) | (written & mask)
};

// One block of one device: its bytes and where it is decoded.
class RegisterBlock {
 public:
  RegisterBlock(Device& device, const BlockDecl& decl, size_t index);

  const BlockDecl& decl() const { return decl_; }
  uint64_t base() const { return base_; }
  bool attached() const { return attached_; }

  // Accesses as the bus makes them (hooks, masks, splitting and merging).
  uint64_t Read(uint32_t offset, unsigned width);
  void Write(uint32_t offset, unsigned width, uint64_t value);
  // The stored bytes, with no hook, no mask and no access.
  uint64_t Peek(uint32_t offset, unsigned width) const;
  void Poke(uint32_t offset, unsigned width, uint64_t value);
  // What a read would return now, write-only bits hidden, without calling hooks.
  uint32_t Shown(const RegisterDecl& reg) const;

  // Decodes the block at `base`; a block already attached elsewhere stops decoding there.
  void AttachAt(uint64_t base);
  void Detach();

  // The power-on contents: the registers' reset values or their settings, zero elsewhere.
  void Reset(const Settings& settings);
  // The contents, for the device's saved state.
  nlohmann::json SaveBytes() const;
  void LoadBytes(const nlohmann::json& saved);

  // The register that holds `offset`, or nullptr.
  const RegisterDecl* RegisterAt(uint32_t offset) const;

 private:
  class Port;
  friend class Device;

  // The stored bytes are kept in pages made on the first nonzero write: a large block (the EC's
  // 64 KiB space, the LAN window) costs what its firmware touches, not its size.
  static constexpr uint32_t kPageBytes = 512;
  uint8_t Byte(uint32_t at) const {
    const auto& page = pages_[at / kPageBytes];
    return page ? page[at % kPageBytes] : uint8_t{0};
  }
  void SetByte(uint32_t at, uint8_t value);
  void Clear();

  Device& device_;
  const BlockDecl& decl_;
  uint32_t size_;
  std::vector<std::unique_ptr<uint8_t[]>> pages_;
  // The registers by offset (offset, index in decl_.registers), for finding the one at a byte.
  std::vector<std::pair<uint32_t, uint16_t>> byOffset_;
  // For a block of at most kIndexedBytes: per byte, 1 + the index of the register holding it, or 0.
  static constexpr uint32_t kIndexedBytes = 4096;
  std::vector<uint16_t> registerOf_;
  uint64_t base_ = 0;
  bool attached_ = false;
  std::unique_ptr<Port> port_;
};

// A named piece of device state that is not a register; saved and restored with the device.
class DeviceField {
 public:
  virtual ~DeviceField() = default;
  virtual const char* name() const = 0;
  virtual nlohmann::json Save() const = 0;
  virtual void Load(const nlohmann::json& saved) = 0;
};

class Device : public StatefulDevice {
 public:
  Device(Board& board, const DeviceType& type);
  ~Device() override;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  Board& board() const { return board_; }
  const DeviceType& type() const { return type_; }
  RegisterBlock& block(size_t index) { return *blocks_.at(index); }
  const RegisterBlock& block(size_t index) const { return *blocks_.at(index); }

  std::string StateName() const override { return type_.name; }
  nlohmann::json SaveState() const override;
  void LoadState(const nlohmann::json& state) override;

  // Hooks for registers that ask for them. OnRead returns what the read gives (it may change
  // the device); OnWrite runs after the masked value is stored and may store something else.
  virtual uint32_t OnRead(RegisterBlock& block, const RegisterAccess& access) {
    (void)block;
    return access.value;
  }
  virtual void OnWrite(RegisterBlock& block, const RegisterAccess& access) {
    (void)block;
    (void)access;
  }
  // Whether a block on a bus decodes now (a memory window switched off floats).
  virtual bool Decodes(const RegisterBlock& block) const {
    (void)block;
    return true;
  }
  // After a block's state is loaded (a block whose base depends on a register moves there).
  virtual void OnLoaded() {}

  // Reports an access the device does not implement, at `offset` of `block`, as a guest error of
  // the module making the access.
  void GuestError(const RegisterBlock& block, uint32_t offset, unsigned width, uint64_t value,
                  std::string_view what);

  // Called by DeviceState members.
  void AddField(DeviceField* field) { fields_.push_back(field); }

 protected:
  // Puts the device on the board (its state saved with the board's, found by Find<T>()). The
  // device attaches its blocks where they belong (AttachAt).
  void JoinBoard();

 private:
  Board& board_;
  const DeviceType& type_;
  std::vector<std::unique_ptr<RegisterBlock>> blocks_;
  std::vector<DeviceField*> fields_;
};

// Reading a finished boot's board state (Board::SaveState), as tests and tools look at it: the
// bytes at `offset` of block `block` of device `device` (little-endian, 0 where nothing was
// kept), and a saved field (null when there is none).
uint64_t SavedBlockValue(const nlohmann::json& boardState, std::string_view device, std::string_view block,
                         uint32_t offset, unsigned width);
nlohmann::json SavedField(const nlohmann::json& boardState, std::string_view device, std::string_view field);

// A device field of a type nlohmann::json converts: `DeviceState<bool> dataCame_{*this, "data_came"};`
template <class T>
class DeviceState final : public DeviceField {
 public:
  DeviceState(Device& device, const char* name, T initial = T{}) : name_(name), value_(std::move(initial)) {
    device.AddField(this);
  }
  const char* name() const override { return name_; }
  nlohmann::json Save() const override { return nlohmann::json(value_); }
  void Load(const nlohmann::json& saved) override { value_ = saved.get<T>(); }

  T& operator*() { return value_; }
  const T& operator*() const { return value_; }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }
  DeviceState& operator=(T v) {
    value_ = std::move(v);
    return *this;
  }

 private:
  const char* name_;
  T value_;
};

}  // namespace corvanix
