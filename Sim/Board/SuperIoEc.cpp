#include "Board/SuperIoEc.h"

#include <cstdio>
#include <cstdlib>

#include "Board/Settings.h"
#include "Core/Text.h"
#include "Trace/Trace.h"

namespace corvanix {

namespace {

// Logical devices have registers 0x30-0xFF each; below 0x30 the registers are global.
constexpr uint32_t kFirstLdnReg = 0x30;
constexpr uint32_t kLdnRegs = 0x100 - kFirstLdnReg;

// Super I/O configuration ports: both answer through hooks (the index port is also the
// enter/exit key), so writes never store into them directly.
constexpr RegisterDecl kConfigPorts[] = {
    {.name = "SIO_INDEX", .offset = 0, .width = 1, .readOnly = 0xFF, .hooks = kHookRead | kHookWrite},
    {.name = "SIO_DATA", .offset = 1, .width = 1, .readOnly = 0xFF, .hooks = kHookRead | kHookWrite},
};

// Mailbox, first pair at base+0x66: the address bytes are write-only and read 0xFF. Offset
// 0x68 lies between the pairs and is not the EC's.
constexpr RegisterDecl kAddressPorts[] = {
    {.name = "EC_ADDR_HIGH", .offset = 0, .width = 1, .hooks = kHookRead},
    {.name = "EC_ADDR_LOW", .offset = 1, .width = 1, .readOnly = 0xFF, .hooks = kHookRead | kHookWrite},
};

// Second pair at base+0x69: the data latch D and the pending flag S are what these registers
// hold.
constexpr RegisterDecl kDataPorts[] = {
    {.name = "EC_DATA", .offset = 0, .width = 1, .readOnly = 0xFF, .hooks = kHookRead | kHookWrite},
    {.name = "EC_STATUS", .offset = 1, .width = 1, .readOnly = 0xFF, .hooks = kHookRead},
};

constexpr BlockDecl kBlocks[] = {
    {.name = "config_ports", .bus = BusKind::Io, .size = 2, .registers = kConfigPorts},
    {.name = "mailbox_address", .bus = BusKind::Io, .size = 2, .registers = kAddressPorts},
    {.name = "mailbox_data", .bus = BusKind::Io, .size = 2, .registers = kDataPorts},
    {.name = "global_regs", .bus = BusKind::Internal, .size = kFirstLdnReg},
    {.name = "ldn_regs", .bus = BusKind::Internal, .size = 0x100 * kLdnRegs},
    {.name = "ec_regs", .bus = BusKind::Internal, .size = 0x10000},
};

void RegisterKeys(SettingsSchema& schema, const std::string& reader) {
  auto must = [](Result<void> r) {
    if (!r) {
      std::fprintf(stderr, "SuperIoEc: %s\n", r.error().c_str());
      std::abort();
    }
  };
  // The starting I/O base of logical device 0x0A is a board input like any other.
  must(schema.AddKey(
      "sio.ec_base",
      SettingType::U16(SuperIoEc::kDefaultEcBase,
                       "I/O base of Super I/O logical device 0x0A (the EC mailbox) at power-on"),
      reader));
  must(schema.AddPattern("ec.regs.N", {{"N", 0xFFFF}}, SettingType::Byte(0, "initial value of EC register N"),
                         reader));
  must(schema.AddKey("ec.status",
                     SettingType::EcStatus("model", "EC mailbox: the model, or a status byte stuck at NN"),
                     reader));
}

}  // namespace

const DeviceType SuperIoEc::kType = {
    .name = "SuperIoEc",
    .blocks = kBlocks,
    .registerKeys = RegisterKeys,
    .attach = [](Board& board) -> Device* { return AttachSuperIoEc(board); }};

SuperIoEc::SuperIoEc(Board& board) : Device(board, kType) {
  const Settings& settings = board.settings();
  const uint16_t base = static_cast<uint16_t>(settings.Uint("sio.ec_base"));
  *mailboxBase_ = base;
  const uint32_t ldnBase = kEcLdn * kLdnRegs;
  ldns().Poke(ldnBase + kBaseHighReg - kFirstLdnReg, 1, base >> 8);
  ldns().Poke(ldnBase + kBaseLowReg - kFirstLdnReg, 1, base & 0xFF);
  for (const SettingValue& v : settings.ExplicitUnder("ec.regs"))
    regs().Poke(static_cast<uint32_t>(v.indices.at(0)), 1, settings.Uint(v.key));
  TaggedValue status = settings.Tagged("ec.status");
  if (status.word == "stuck") stuck_status_ = static_cast<uint8_t>(status.arg.value_or(0));
}

void SuperIoEc::Attach() {
  config().AttachAt(kIndexPort);
  MoveMailbox(*mailboxBase_);
  JoinBoard();
}

void SuperIoEc::MoveMailbox(uint16_t base) {
  addressPorts().AttachAt(static_cast<uint16_t>(base + kAddrHighOffset));
  dataPorts().AttachAt(static_cast<uint16_t>(base + kDataOffset));
  board().NamePort(static_cast<uint16_t>(base + kStatusOffset), "EC status", /*polled=*/true,
                   [this] { return Unanswered(); });
  board().NamePort(static_cast<uint16_t>(base + kDataOffset), "EC data");
  *mailboxBase_ = base;
}

void SuperIoEc::OnLoaded() {
  // The blocks are back at their saved bases; the port names follow.
  MoveMailbox(*mailboxBase_);
}

std::string SuperIoEc::Unanswered() const {
  if (!unanswered_) return "";
  const PendingRequest& r = *unanswered_;
  return r.write ? "EC request pending: write of " + Hex(r.data, 2) + " to register " + Hex(r.reg, 4)
                 : "EC request pending: read of register " + Hex(r.reg, 4);
}

uint32_t SuperIoEc::OnRead(RegisterBlock& block, const RegisterAccess& access) {
  if (&block == &config()) {
    if (!*configMode_) return 0xFF;
    return access.reg.offset == 0 ? access.value : ConfigRead();
  }
  if (&block == &addressPorts()) return 0xFF;  // the address ports are write-only
  return access.reg.offset == 0 ? ReadData() : ReadStatus();
}

void SuperIoEc::OnWrite(RegisterBlock& block, const RegisterAccess& access) {
  const uint8_t value = static_cast<uint8_t>(access.value);
  if (&block == &config()) {
    if (access.reg.offset == 1) {
      if (*configMode_) ConfigWrite(value);
    } else if (!*configMode_) {
      if (value == kEnterConfig) *configMode_ = true;
    } else if (value == kExitConfig) {
      *configMode_ = false;
      // The new base takes effect when configuration mode is left.
      const uint16_t base = LdnBase(kEcLdn);
      if (base != *mailboxBase_) MoveMailbox(base);
    } else {
      block.Poke(0, 1, value);
    }
    return;
  }
  if (&block == &addressPorts()) {
    // Only the low byte's write hooks in. A stuck EC answers nothing: the request stays pending.
    if (!stuck_status_) {
      CompleteRequest(value);
    } else {
      // Kept as numbers: a stuck EC is polled a million times, its diagnosis is made once.
      unanswered_ = PendingRequest{static_cast<uint16_t>((addressPorts().Peek(0, 1) << 8) | value), *dataCame_,
                                   static_cast<uint8_t>(dataPorts().Peek(0, 1))};
    }
    return;
  }
  // The data port: D := value, and a data byte came.
  block.Poke(0, 1, value);
  *dataCame_ = true;
}

uint8_t SuperIoEc::ReadStatus() {
  if (!status_script_.empty()) {
    uint8_t v = status_script_.front();
    status_script_.pop_front();
    return v;
  }
  if (stuck_status_) return *stuck_status_;
  return dataPorts().Peek(1, 1) != 0 || !pending_data_.empty() ? 1 : 0;
}

uint8_t SuperIoEc::ReadData() {
  const uint8_t data = static_cast<uint8_t>(dataPorts().Peek(0, 1));
  if (stuck_status_) return data;
  if (!pending_data_.empty()) {
    uint8_t v = pending_data_.front();
    pending_data_.pop_front();
    if (pending_data_.empty()) dataPorts().Poke(1, 1, 0);
    return v;
  }
  dataPorts().Poke(1, 1, 0);  // S := 0
  return data;
}

void SuperIoEc::CompleteRequest(uint8_t low) {
  const uint16_t reg = static_cast<uint16_t>((addressPorts().Peek(0, 1) << 8) | low);
  const bool write = *dataCame_;
  if (write) {
    regs().Poke(reg, 1, dataPorts().Peek(0, 1));
  } else {
    dataPorts().Poke(0, 1, regs().Peek(reg, 1));
  }
  dataPorts().Poke(1, 1, 1);  // S := 1
  *dataCame_ = false;
  if (next_answer_) {
    pending_data_.assign(next_answer_->begin(), next_answer_->end());
    next_answer_.reset();
  }
  // Credited to the module whose write of the address byte completed the request.
  board().Emit("ec", board().accessModule(),
               {{"dir", write ? "write" : "read"}, {"reg", reg}, {"value", dataPorts().Peek(0, 1)}});
}

uint16_t SuperIoEc::LdnBase(uint8_t ldn) {
  const uint32_t at = uint32_t{ldn} * kLdnRegs;
  return static_cast<uint16_t>((ldns().Peek(at + kBaseHighReg - kFirstLdnReg, 1) << 8) |
                               ldns().Peek(at + kBaseLowReg - kFirstLdnReg, 1));
}

uint8_t SuperIoEc::ConfigRead() {
  const uint8_t index = static_cast<uint8_t>(config().Peek(0, 1));
  if (index < kFirstLdnReg) return static_cast<uint8_t>(globals().Peek(index, 1));
  const uint8_t ldn = static_cast<uint8_t>(globals().Peek(kLdnSelectReg, 1));
  return static_cast<uint8_t>(ldns().Peek(uint32_t{ldn} * kLdnRegs + index - kFirstLdnReg, 1));
}

void SuperIoEc::ConfigWrite(uint8_t value) {
  // Register 0x07 (the logical device number) is a global register like the others.
  const uint8_t index = static_cast<uint8_t>(config().Peek(0, 1));
  if (index < kFirstLdnReg) {
    globals().Poke(index, 1, value);
    return;
  }
  const uint8_t ldn = static_cast<uint8_t>(globals().Peek(kLdnSelectReg, 1));
  ldns().Poke(uint32_t{ldn} * kLdnRegs + index - kFirstLdnReg, 1, value);
}

void SuperIoEc::ScriptStatus(std::vector<uint8_t> values) {
  status_script_.insert(status_script_.end(), values.begin(), values.end());
}

void SuperIoEc::ScriptPendingData(std::vector<uint8_t> bytes) {
  pending_data_.insert(pending_data_.end(), bytes.begin(), bytes.end());
}

void SuperIoEc::ScriptNextAnswer(std::vector<uint8_t> bytes) { next_answer_ = std::move(bytes); }

SuperIoEc* AttachSuperIoEc(Board& board) {
  SuperIoEc* device = board.Own<SuperIoEc>(board);
  device->Attach();
  return device;
}

}  // namespace corvanix
