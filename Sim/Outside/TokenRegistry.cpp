#include "Outside/TokenRegistry.h"

#include <Protocol/TokenRegistry.h>

#include <array>

#include "Board/GpioPortBlock.h"
#include "Core/Depex.h"
#include "Core/ModuleStack.h"
#include "Dxe/DxeCore.h"
#include "Outside/OutsideComponent.h"

namespace corvanix {

namespace {

// The protocol's members, then one slot of the registry's own: the registered record.
constexpr Addr kGetGuidToken = offsetof(TOKEN_REGISTRY_PROTOCOL, GetGuidToken);
constexpr Addr kReserved = offsetof(TOKEN_REGISTRY_PROTOCOL, Reserved);
constexpr Addr kRegisterTokenHandlers = offsetof(TOKEN_REGISTRY_PROTOCOL, RegisterTokenHandlers);
constexpr Addr kRecord = sizeof(TOKEN_REGISTRY_PROTOCOL);
constexpr Addr kInterfaceSize = kRecord + sizeof(VOID*);
constexpr Addr kReadHandlerOffset = offsetof(TOKEN_HANDLER_RECORD, ReadGpioToken);

// The strap tokens, indexed by strap number.
const std::array<const char*, GpioPortBlock::kStraps> kStrapTokenNames = {
    "gBoardIdStrap0TokenGuid", "gBoardIdStrap1TokenGuid", "gBoardIdStrap2TokenGuid"};

}  // namespace

void InstallTokenRegistry(OutsideContext context, DxeCore& core) {
  Machine& m = core.machine();
  const std::optional<uint64_t> failure = FailureStatus(context.settings, "token_registry");
  Addr iface = m.Allocate(kInterfaceSize, 8);
  const Addr record = iface + kRecord;
  m.WriteNative(record, 0);

  m.WriteNative(iface + kGetGuidToken,
                m.MakeHostFunction("TokenRegistry.GetGuidToken",
                                   [context, &m, failure, record](const HostCall& c) -> uint64_t {
                                     if (failure) return *failure;
                                     Addr guidPtr = c.Arg(0), buffer = c.Arg(2);
                                     uint8_t size = static_cast<uint8_t>(c.Arg(1));
                                     if (guidPtr == 0 || buffer == 0)
                                       return m.Error(status::kInvalidParameter);
                                     Guid guid;
                                     m.ReadBytes(guidPtr, guid.bytes.data(), guid.bytes.size());
                                     const GpioPortBlock* gpio = GpioPortBlock::On(context.board);
                                     for (unsigned strap = 0; strap < kStrapTokenNames.size(); ++strap) {
                                       if (!(guid == KnownGuid(kStrapTokenNames[strap]))) continue;
                                       Addr handlers = m.ReadNative(record);
                                       if (handlers == 0 || gpio == nullptr)
                                         return m.Error(status::kNotReady);
                                       Addr param = m.Allocate(8, 8);
                                       m.Write8(param, gpio->StrapToken(strap));
                                       Addr read = m.ReadNative(handlers + kReadHandlerOffset);
                                       std::string owner = m.ModuleAt(read);
                                       ModuleStack::Scope scope(context.stack,
                                                                owner.empty() ? context.stack.Top() : owner);
                                       return m.CallModule(read, {param, size, buffer});
                                     }
                                     return m.Error(status::kNotFound);
                                   }));
  m.WriteNative(iface + kReserved, m.MakeHostFunction("TokenRegistry.Reserved", [&m](const HostCall&) {
    return m.Error(status::kUnsupported);
  }));
  m.WriteNative(iface + kRegisterTokenHandlers,
                m.MakeHostFunction("TokenRegistry.RegisterTokenHandlers",
                                   [&m, failure, record](const HostCall& c) -> uint64_t {
                                     if (failure) return *failure;
                                     if (c.Arg(0) == 0) return m.Error(status::kInvalidParameter);
                                     m.WriteNative(record, c.Arg(0));
                                     return status::kSuccess;
                                   }));
  Addr handle = 0;
  core.InstallProtocol(KnownGuid("gTokenRegistryProtocolGuid"), iface, &handle);
}

Addr RegisteredTokenHandlerRecord(DxeCore& core) {
  Addr iface = core.LocateProtocol(KnownGuid("gTokenRegistryProtocolGuid"));
  if (iface == 0) return 0;
  return core.machine().ReadNative(iface + kRecord);
}

}  // namespace corvanix
