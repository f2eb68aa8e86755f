#include "Board/Device.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "Board/Settings.h"
#include "Core/Bytes.h"

namespace corvanix {

namespace {

uint64_t LaneMask(unsigned bytes) { return bytes >= 8 ? ~0ull : (1ull << (8 * bytes)) - 1; }

uint32_t PciKey(uint64_t base, uint8_t* bus, uint8_t* dev, uint8_t* fn) {
  *bus = static_cast<uint8_t>(base >> 16);
  *dev = static_cast<uint8_t>(base >> 8);
  *fn = static_cast<uint8_t>(base);
  return static_cast<uint32_t>(base);
}

SettingType RegisterSetting(const RegisterDecl& reg) {
  std::string help = reg.help != nullptr ? reg.help : reg.name;
  if (reg.width == 1) return SettingType::Byte(reg.reset, help);
  if (reg.width == 2) return SettingType::U16(reg.reset, help);
  return SettingType::U32(reg.reset, help);
}

[[noreturn]] void Clash(const std::string& what) {
  std::fprintf(stderr, "corvanix: board device declaration: %s\n", what.c_str());
  std::abort();
}

}  // namespace

void RegisterDeviceKeys(SettingsSchema& schema, const DeviceType& type) {
  for (const BlockDecl& block : type.blocks) {
    for (const RegisterDecl& reg : block.registers) {
      if (reg.offset + reg.width > block.size || (reg.width != 1 && reg.width != 2 && reg.width != 4))
        Clash(std::string(type.name) + " register " + reg.name + " does not fit block " + block.name);
      if (reg.key == nullptr) continue;
      Result<void> r = schema.AddKey(reg.key, RegisterSetting(reg), type.name);
      if (!r) Clash(r.error());
    }
  }
  if (type.registerKeys != nullptr) type.registerKeys(schema, type.name);
}

// ---- the bus side of a block ----

class RegisterBlock::Port final : public IoDevice, public MmioDevice, public PciDevice {
 public:
  explicit Port(RegisterBlock& block) : block_(block) {}

  uint32_t IoRead(uint16_t port, unsigned width) override {
    return static_cast<uint32_t>(Read(port - block_.base_, width));
  }
  void IoWrite(uint16_t port, unsigned width, uint32_t value) override {
    Write(port - block_.base_, width, value);
  }
  uint64_t MmioRead(uint64_t addr, unsigned width) override { return Read(addr - block_.base_, width); }
  void MmioWrite(uint64_t addr, unsigned width, uint64_t value) override {
    Write(addr - block_.base_, width, value);
  }
  uint32_t ConfigRead(uint16_t reg, unsigned width) override {
    return static_cast<uint32_t>(Read(reg, width));
  }
  void ConfigWrite(uint16_t reg, unsigned width, uint32_t value) override { Write(reg, width, value); }

 private:
  // A block the device has switched off (a memory window with memory space disabled) floats.
  uint64_t Read(uint64_t offset, unsigned width) {
    if (!block_.device_.Decodes(block_)) return LaneMask(width);
    return block_.Read(static_cast<uint32_t>(offset), width);
  }
  void Write(uint64_t offset, unsigned width, uint64_t value) {
    if (block_.device_.Decodes(block_)) block_.Write(static_cast<uint32_t>(offset), width, value);
  }

  RegisterBlock& block_;
};

// ---- a block ----

RegisterBlock::RegisterBlock(Device& device, const BlockDecl& decl, size_t)
    : device_(device), decl_(decl), size_(decl.size), pages_((decl.size + kPageBytes - 1) / kPageBytes) {
  for (size_t i = 0; i < decl.registers.size(); ++i)
    byOffset_.emplace_back(decl.registers[i].offset, static_cast<uint16_t>(i));
  std::sort(byOffset_.begin(), byOffset_.end());
  // A small block answers "which register holds this byte" from a table (every access asks).
  if (size_ <= kIndexedBytes) {
    std::vector<uint16_t> table(size_, 0);
    for (uint32_t b = 0; b < size_; ++b)
      if (const RegisterDecl* reg = RegisterAt(b)) table[b] = static_cast<uint16_t>(reg - decl_.registers.data() + 1);
    registerOf_ = std::move(table);
  }
  port_ = std::make_unique<Port>(*this);
}

void RegisterBlock::SetByte(uint32_t at, uint8_t value) {
  auto& page = pages_[at / kPageBytes];
  if (!page) {
    if (value == 0) return;
    page = std::make_unique<uint8_t[]>(kPageBytes);  // zeroed
  }
  page[at % kPageBytes] = value;
}

void RegisterBlock::Clear() {
  for (auto& page : pages_) page.reset();
}

const RegisterDecl* RegisterBlock::RegisterAt(uint32_t offset) const {
  if (offset >= size_) return nullptr;
  if (!registerOf_.empty()) {
    const uint16_t index = registerOf_[offset];
    return index == 0 ? nullptr : &decl_.registers[index - 1];
  }
  auto after = std::upper_bound(byOffset_.begin(), byOffset_.end(), offset,
                                [](uint32_t at, const std::pair<uint32_t, uint16_t>& r) { return at < r.first; });
  if (after == byOffset_.begin()) return nullptr;
  const RegisterDecl& reg = decl_.registers[std::prev(after)->second];
  return offset < reg.offset + reg.width ? &reg : nullptr;
}

uint64_t RegisterBlock::Peek(uint32_t offset, unsigned width) const {
  // Within one page (nearly every access): the bytes as they lie, little-endian like the bus.
  if (BusWidth(width) && offset + width <= size_ && offset % kPageBytes + width <= kPageBytes) {
    const auto& page = pages_[offset / kPageBytes];
    return page ? LoadLittle(page.get() + offset % kPageBytes, width) : 0;
  }
  uint64_t v = 0;
  for (unsigned i = 0; i < width && offset + i < size_; ++i) v |= uint64_t{Byte(offset + i)} << (8 * i);
  return v;
}

void RegisterBlock::Poke(uint32_t offset, unsigned width, uint64_t value) {
  if (BusWidth(width) && offset + width <= size_ && offset % kPageBytes + width <= kPageBytes) {
    auto& page = pages_[offset / kPageBytes];
    if (!page && (value & LaneMask(width)) == 0) return;  // still all zeros
    if (!page) page = std::make_unique<uint8_t[]>(kPageBytes);
    StoreLittle(page.get() + offset % kPageBytes, width, value);
    return;
  }
  for (unsigned i = 0; i < width && offset + i < size_; ++i)
    SetByte(offset + i, static_cast<uint8_t>(value >> (8 * i)));
}

uint32_t RegisterBlock::Shown(const RegisterDecl& reg) const {
  return static_cast<uint32_t>(Peek(reg.offset, reg.width)) & ~reg.writeOnly;
}

// An access is cut where registers begin and end: each register it touches sees one access of
// the lanes it covers, lowest address first; bytes no register holds are storage or float.
uint64_t RegisterBlock::Read(uint32_t offset, unsigned width) {
  uint64_t result = 0;
  bool stray = false;
  for (unsigned i = 0; i < width;) {
    const uint32_t at = offset + i;
    const RegisterDecl* reg = RegisterAt(at);
    if (reg == nullptr) {
      const uint8_t b = at >= size_ || decl_.floats ? uint8_t{0xFF} : Byte(at);
      result |= uint64_t{b} << (8 * i);
      stray = stray || at < size_;
      ++i;
      continue;
    }
    const unsigned first = at - reg->offset;
    const unsigned n = std::min(width - i, reg->width - first);
    const uint32_t mask = static_cast<uint32_t>(LaneMask(n) << (8 * first));
    const uint32_t stored = static_cast<uint32_t>(Peek(reg->offset, reg->width));
    uint32_t value = stored & ~reg->writeOnly & ~reg->reserved;
    if (reg->hooks & kHookRead) value = device_.OnRead(*this, RegisterAccess{*reg, mask, stored, value});
    result |= ((uint64_t{value} >> (8 * first)) & LaneMask(n)) << (8 * i);
    i += n;
  }
  if (stray && decl_.complete)
    device_.GuestError(*this, offset, width, result, "unimplemented register read");
  return result;
}

void RegisterBlock::Write(uint32_t offset, unsigned width, uint64_t value) {
  bool stray = false;
  const RegisterDecl* reservedIn = nullptr;
  for (unsigned i = 0; i < width;) {
    const uint32_t at = offset + i;
    if (at >= size_) break;  // past the block: nothing decodes it here
    const RegisterDecl* reg = RegisterAt(at);
    if (reg == nullptr) {
      if (!decl_.floats) SetByte(at, static_cast<uint8_t>(value >> (8 * i)));
      stray = true;
      ++i;
      continue;
    }
    const unsigned first = at - reg->offset;
    const unsigned n = std::min(width - i, reg->width - first);
    const uint32_t mask = static_cast<uint32_t>(LaneMask(n) << (8 * first));
    const uint32_t written = static_cast<uint32_t>(((value >> (8 * i)) & LaneMask(n)) << (8 * first));
    const uint32_t old = static_cast<uint32_t>(Peek(reg->offset, reg->width));
    const uint32_t plain = mask & ~reg->readOnly & ~reg->writeOneToClear;
    uint32_t next = (old & ~plain) | (written & plain);
    next &= ~(written & mask & reg->writeOneToClear);
    next &= ~reg->writeOnly & ~reg->reserved;
    if ((written & mask & reg->reserved) != 0 && reservedIn == nullptr) reservedIn = reg;
    Poke(reg->offset, reg->width, next);
    if (reg->hooks & kHookWrite)
      device_.OnWrite(*this, RegisterAccess{*reg, mask, old, (old & ~mask) | (written & mask)});
    i += n;
  }
  if (stray && decl_.complete)
    device_.GuestError(*this, offset, width, value, "unimplemented register written");
  if (reservedIn != nullptr)
    device_.GuestError(*this, offset, width, value,
                       std::string("reserved bit written in ") + reservedIn->name);
}

void RegisterBlock::AttachAt(uint64_t base) {
  Detach();
  base_ = base;
  Board& board = device_.board();
  const uint64_t last = base + decl_.size - 1;
  switch (decl_.bus) {
    case BusKind::Io:
      board.AttachIo(static_cast<uint16_t>(base), static_cast<uint16_t>(last), port_.get());
      break;
    case BusKind::Mmio:
      board.AttachMmio(base, last, port_.get());
      break;
    case BusKind::Pci: {
      uint8_t bus, dev, fn;
      PciKey(base, &bus, &dev, &fn);
      board.AttachPci(bus, dev, fn, port_.get());
      break;
    }
    case BusKind::Internal:
      break;
  }
  attached_ = true;
}

void RegisterBlock::Detach() {
  if (!attached_) return;
  Board& board = device_.board();
  switch (decl_.bus) {
    case BusKind::Io:
      board.DetachIo(port_.get());
      break;
    case BusKind::Mmio:
      board.DetachMmio(port_.get());
      break;
    case BusKind::Pci:
      board.DetachPci(port_.get());
      break;
    case BusKind::Internal:
      break;
  }
  attached_ = false;
}

void RegisterBlock::Reset(const Settings& settings) {
  Clear();
  for (const RegisterDecl& reg : decl_.registers) {
    uint64_t v = reg.key != nullptr ? settings.Uint(reg.key) : reg.reset;
    Poke(reg.offset, reg.width, v & ~uint64_t{reg.writeOnly} & ~uint64_t{reg.reserved});
  }
}

// Runs of nonzero bytes: {"OFFSET": "hex bytes"}, offsets in hex. A block is mostly zero, and a
// state saved this way loads into a board of any settings.
nlohmann::json RegisterBlock::SaveBytes() const {
  static const char kDigits[] = "0123456789abcdef";
  nlohmann::json out = nlohmann::json::object();
  for (uint32_t i = 0; i < size_;) {
    if (!pages_[i / kPageBytes]) {
      i = (i / kPageBytes + 1) * kPageBytes;  // a page never written holds zeros only
      continue;
    }
    if (Byte(i) == 0) {
      ++i;
      continue;
    }
    const uint32_t start = i;
    std::string run;
    for (; i < size_ && Byte(i) != 0; ++i) {
      run += kDigits[Byte(i) >> 4];
      run += kDigits[Byte(i) & 0xF];
    }
    out[Hex(start)] = run;
  }
  return out;
}

void RegisterBlock::LoadBytes(const nlohmann::json& saved) {
  Clear();
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (const auto& [key, value] : saved.items()) {
    const size_t start = std::stoul(key, nullptr, 16);
    const std::string& run = value.get_ref<const std::string&>();
    for (size_t k = 0; k + 1 < run.size() && start + k / 2 < size_; k += 2)
      SetByte(static_cast<uint32_t>(start + k / 2), static_cast<uint8_t>(digit(run[k]) << 4 | digit(run[k + 1])));
  }
}

uint64_t SavedBlockValue(const nlohmann::json& boardState, std::string_view device, std::string_view block,
                         uint32_t offset, unsigned width) {
  const std::string dev(device), blk(block);
  if (!boardState.contains("devices") || !boardState["devices"].contains(dev)) return 0;
  const nlohmann::json& state = boardState["devices"][dev];
  if (!state.contains("blocks") || !state["blocks"].contains(blk)) return 0;
  uint64_t value = 0;
  for (const auto& [key, run] : state["blocks"][blk].items()) {
    const uint64_t start = std::stoull(key, nullptr, 16);
    const std::string hex = run.get<std::string>();
    for (unsigned i = 0; i < width; ++i) {
      const uint64_t at = uint64_t{offset} + i;
      if (at < start || (at - start) * 2 + 1 >= hex.size()) continue;
      value |= std::stoull(hex.substr((at - start) * 2, 2), nullptr, 16) << (8 * i);
    }
  }
  return value;
}

nlohmann::json SavedField(const nlohmann::json& boardState, std::string_view device, std::string_view field) {
  const std::string dev(device), name(field);
  if (!boardState.contains("devices") || !boardState["devices"].contains(dev)) return nullptr;
  const nlohmann::json& state = boardState["devices"][dev];
  if (!state.contains("fields") || !state["fields"].contains(name)) return nullptr;
  return state["fields"][name];
}

// ---- a device ----

Device::Device(Board& board, const DeviceType& type) : board_(board), type_(type) {
  for (size_t i = 0; i < type.blocks.size(); ++i) {
    blocks_.push_back(std::make_unique<RegisterBlock>(*this, type.blocks[i], i));
    blocks_.back()->Reset(board.settings());
  }
}

Device::~Device() = default;

void Device::JoinBoard() { board_.AddState(this); }

void Device::GuestError(const RegisterBlock& block, uint32_t offset, unsigned width, uint64_t value,
                        std::string_view what) {
  const BlockDecl& decl = block.decl();
  std::string text = std::string(what) + " (" + type_.name + " " + decl.name + ")";
  switch (decl.bus) {
    case BusKind::Io:
      board_.GuestError(text, true, block.base() + offset, width, value);
      break;
    case BusKind::Mmio:
      board_.GuestError(text, false, block.base() + offset, width, value);
      break;
    case BusKind::Pci:  // the base is bus 23:16, device 15:8, function 7:0
      board_.GuestError(text, false, (block.base() << 8) | (offset & 0xFF), width, value);
      break;
    case BusKind::Internal:
      board_.GuestError(text, false, offset, width, value);
      break;
  }
}

nlohmann::json Device::SaveState() const {
  nlohmann::json state = nlohmann::json::object();
  for (const auto& block : blocks_) {
    nlohmann::json bytes = block->SaveBytes();
    if (!bytes.empty()) state["blocks"][block->decl().name] = std::move(bytes);
    if (block->attached()) state["bases"][block->decl().name] = block->base();
  }
  for (const DeviceField* field : fields_) state["fields"][field->name()] = field->Save();
  return state;
}

void Device::LoadState(const nlohmann::json& state) {
  for (auto& block : blocks_) {
    const char* name = block->decl().name;
    block->LoadBytes(state.contains("blocks") && state["blocks"].contains(name) ? state["blocks"][name]
                                                                                : nlohmann::json::object());
    if (state.contains("bases") && state["bases"].contains(name)) {
      const uint64_t base = state["bases"][name].get<uint64_t>();
      if (!block->attached() || block->base() != base) block->AttachAt(base);
    }
  }
  if (state.contains("fields")) {
    for (DeviceField* field : fields_)
      if (state["fields"].contains(field->name())) field->Load(state["fields"][field->name()]);
  }
  OnLoaded();
}

}  // namespace corvanix
