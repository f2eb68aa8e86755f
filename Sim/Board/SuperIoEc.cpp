#include "Board/SuperIoEc.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "Board/Settings.h"
#include "Trace/Trace.h"

namespace corvanix {

namespace {

// The starting I/O base of logical device 0x0A is a board input like any other.
const bool kEcBaseKeyRegistered = [] {
  Result<void> r = Settings::Schema().AddKey(
      "sio.ec_base",
      SettingType::U16(SuperIoEc::kDefaultEcBase,
                       "I/O base of Super I/O logical device 0x0A (the EC mailbox) at power-on"),
      "SuperIoEc");
  if (!r) {
    std::fprintf(stderr, "SuperIoEc: %s\n", r.error().c_str());
    std::abort();
  }
  return true;
}();

// Which device each live board has, for tests that only hold the board.
std::map<const Board*, SuperIoEc*>& Devices() {
  static std::map<const Board*, SuperIoEc*> devices;
  return devices;
}

}  // namespace

SuperIoEc::SuperIoEc(Board& board) : board_(board) {
  (void)kEcBaseKeyRegistered;
  const Settings& settings = board.settings();
  mailbox_base_ = static_cast<uint16_t>(settings.Uint("sio.ec_base"));
  LdnRegister(kEcLdn, kBaseHighReg) = static_cast<uint8_t>(mailbox_base_ >> 8);
  LdnRegister(kEcLdn, kBaseLowReg) = static_cast<uint8_t>(mailbox_base_ & 0xFF);
  for (const SettingValue& v : settings.ExplicitUnder("ec.regs")) {
    regs_.at(v.indices.at(0)) = static_cast<uint8_t>(settings.Uint(v.key));
  }
  TaggedValue status = settings.Tagged("ec.status");
  if (status.word == "stuck") stuck_status_ = static_cast<uint8_t>(status.arg.value_or(0));
}

SuperIoEc::~SuperIoEc() {
  auto it = Devices().find(&board_);
  if (it != Devices().end() && it->second == this) Devices().erase(it);
}

SuperIoEc* SuperIoEc::On(const Board& board) {
  auto it = Devices().find(&board);
  return it == Devices().end() ? nullptr : it->second;
}

void SuperIoEc::Attach() {
  Devices()[&board_] = this;
  board_.AttachIo(kIndexPort, kDataPort, this);
  AttachMailbox(mailbox_base_);
  board_.AddState(this);
}

void SuperIoEc::AttachMailbox(uint16_t base) {
  // Offset 0x68 lies between the mailbox ports and is not the EC's.
  board_.AttachIo(static_cast<uint16_t>(base + kAddrHighOffset), static_cast<uint16_t>(base + kAddrLowOffset),
                  this);
  board_.AttachIo(static_cast<uint16_t>(base + kDataOffset), static_cast<uint16_t>(base + kStatusOffset),
                  this);
  board_.NamePort(static_cast<uint16_t>(base + kStatusOffset), "EC status", /*polled=*/true);
  board_.NamePort(static_cast<uint16_t>(base + kDataOffset), "EC data");
  mailbox_base_ = base;
}

bool SuperIoEc::IsMailboxPort(uint16_t port, uint16_t* offset) const {
  uint16_t off = static_cast<uint16_t>(port - mailbox_base_);
  if (off != kAddrHighOffset && off != kAddrLowOffset && off != kDataOffset && off != kStatusOffset)
    return false;
  *offset = off;
  return true;
}

// Wider accesses are split into byte accesses, lowest port first, as a byte-decoded device
// sees them.
uint32_t SuperIoEc::IoRead(uint16_t port, unsigned width) {
  uint32_t value = 0;
  for (unsigned i = 0; i < width; ++i)
    value |= uint32_t{ReadByte(static_cast<uint16_t>(port + i))} << (8 * i);
  return value;
}

void SuperIoEc::IoWrite(uint16_t port, unsigned width, uint32_t value) {
  for (unsigned i = 0; i < width; ++i)
    WriteByte(static_cast<uint16_t>(port + i), static_cast<uint8_t>(value >> (8 * i)));
}

uint8_t SuperIoEc::ReadByte(uint16_t port) {
  if (port == kIndexPort) return config_mode_ ? index_ : 0xFF;
  if (port == kDataPort) return config_mode_ ? ConfigRead() : 0xFF;
  uint16_t offset = 0;
  if (!IsMailboxPort(port, &offset)) {
    auto it = stale_.find(port);
    return it == stale_.end() ? 0 : it->second;
  }
  switch (offset) {
    case kStatusOffset:
      if (!status_script_.empty()) {
        uint8_t v = status_script_.front();
        status_script_.pop_front();
        return v;
      }
      if (stuck_status_) return *stuck_status_;
      return pending_ || !pending_data_.empty() ? 1 : 0;
    case kDataOffset:
      if (stuck_status_) return data_;
      if (!pending_data_.empty()) {
        uint8_t v = pending_data_.front();
        pending_data_.pop_front();
        if (pending_data_.empty()) pending_ = false;
        return v;
      }
      pending_ = false;
      return data_;
    default:
      return 0xFF;  // the address ports are write-only
  }
}

void SuperIoEc::WriteByte(uint16_t port, uint8_t value) {
  if (port == kIndexPort) {
    if (!config_mode_) {
      if (value == kEnterConfig) config_mode_ = true;
    } else if (value == kExitConfig) {
      config_mode_ = false;
      // The new base takes effect when configuration mode is left.
      uint16_t base = LdnBase(kEcLdn);
      if (base != mailbox_base_) {
        for (uint16_t off : {kAddrHighOffset, kAddrLowOffset, kDataOffset, kStatusOffset}) {
          stale_[static_cast<uint16_t>(mailbox_base_ + off)] = 0;
        }
        AttachMailbox(base);
        for (uint16_t off : {kAddrHighOffset, kAddrLowOffset, kDataOffset, kStatusOffset}) {
          stale_.erase(static_cast<uint16_t>(base + off));
        }
      }
    } else {
      index_ = value;
    }
    return;
  }
  if (port == kDataPort) {
    if (config_mode_) ConfigWrite(value);
    return;
  }
  uint16_t offset = 0;
  if (!IsMailboxPort(port, &offset)) {
    stale_[port] = value;
    return;
  }
  switch (offset) {
    case kDataOffset:
      data_ = value;
      data_came_ = true;
      break;
    case kAddrHighOffset:
      addr_high_ = value;
      break;
    case kAddrLowOffset:
      if (!stuck_status_) CompleteRequest(value);
      break;
    default:
      break;  // the status port is read-only
  }
}

void SuperIoEc::CompleteRequest(uint8_t low) {
  uint16_t reg = static_cast<uint16_t>((uint16_t{addr_high_} << 8) | low);
  bool write = data_came_;
  if (write) {
    regs_[reg] = data_;
  } else {
    data_ = regs_[reg];
  }
  pending_ = true;
  data_came_ = false;
  if (next_answer_) {
    pending_data_.assign(next_answer_->begin(), next_answer_->end());
    next_answer_.reset();
  }
  board_.Emit("ec", RequestingModule(), {{"dir", write ? "write" : "read"}, {"reg", reg}, {"value", data_}});
}

// The module whose write of the address byte completed this request.
std::string SuperIoEc::RequestingModule() const { return board_.accessModule(); }

uint8_t& SuperIoEc::LdnRegister(uint8_t ldn, uint8_t reg) {
  auto it = ldn_regs_.find(ldn);
  if (it == ldn_regs_.end()) it = ldn_regs_.emplace(ldn, std::array<uint8_t, 0xD0>{}).first;
  return it->second[reg - 0x30];
}

uint16_t SuperIoEc::LdnBase(uint8_t ldn) {
  return static_cast<uint16_t>((uint16_t{LdnRegister(ldn, kBaseHighReg)} << 8) |
                               LdnRegister(ldn, kBaseLowReg));
}

uint8_t SuperIoEc::ConfigRead() {
  if (index_ == kLdnSelectReg) return ldn_;
  if (index_ < 0x30) return global_regs_[index_];
  return LdnRegister(ldn_, index_);
}

void SuperIoEc::ConfigWrite(uint8_t value) {
  if (index_ == kLdnSelectReg) {
    ldn_ = value;
  } else if (index_ < 0x30) {
    global_regs_[index_] = value;
  } else {
    LdnRegister(ldn_, index_) = value;
  }
}

void SuperIoEc::ScriptStatus(std::vector<uint8_t> values) {
  status_script_.insert(status_script_.end(), values.begin(), values.end());
}

void SuperIoEc::ScriptPendingData(std::vector<uint8_t> bytes) {
  pending_data_.insert(pending_data_.end(), bytes.begin(), bytes.end());
}

void SuperIoEc::ScriptNextAnswer(std::vector<uint8_t> bytes) { next_answer_ = std::move(bytes); }

nlohmann::json SuperIoEc::SaveState() const {
  nlohmann::json regs = nlohmann::json::object();
  for (size_t i = 0; i < regs_.size(); ++i) {
    if (regs_[i] != 0) regs[Hex(i, 4)] = regs_[i];
  }
  nlohmann::json ldns = nlohmann::json::object();
  for (const auto& [ldn, values] : ldn_regs_) ldns[std::to_string(ldn)] = values;
  return nlohmann::json{{"regs", regs},
                        {"data", data_},
                        {"pending", pending_},
                        {"data_came", data_came_},
                        {"addr_high", addr_high_},
                        {"config_mode", config_mode_},
                        {"index", index_},
                        {"ldn", ldn_},
                        {"global_regs", global_regs_},
                        {"ldn_regs", ldns}};
}

void SuperIoEc::LoadState(const nlohmann::json& state) {
  std::fill(regs_.begin(), regs_.end(), uint8_t{0});
  for (const auto& [key, value] : state.at("regs").items()) {
    regs_.at(std::stoul(key, nullptr, 16)) = value.get<uint8_t>();
  }
  data_ = state.at("data").get<uint8_t>();
  pending_ = state.at("pending").get<bool>();
  data_came_ = state.at("data_came").get<bool>();
  addr_high_ = state.at("addr_high").get<uint8_t>();
  config_mode_ = state.at("config_mode").get<bool>();
  index_ = state.at("index").get<uint8_t>();
  ldn_ = state.at("ldn").get<uint8_t>();
  global_regs_ = state.at("global_regs").get<std::array<uint8_t, 0x30>>();
  ldn_regs_.clear();
  for (const auto& [key, value] : state.at("ldn_regs").items()) {
    ldn_regs_[static_cast<uint8_t>(std::stoul(key))] = value.get<std::array<uint8_t, 0xD0>>();
  }
  uint16_t base = LdnBase(kEcLdn);
  if (base != mailbox_base_) AttachMailbox(base);
}

SuperIoEc* AttachSuperIoEc(Board& board) {
  SuperIoEc* device = board.Own<SuperIoEc>(board);
  device->Attach();
  return device;
}

}  // namespace corvanix
