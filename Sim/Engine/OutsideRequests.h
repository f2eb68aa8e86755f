// What an outside caller asks of a booted board, in either phase: the bytes of a published
// interface, or a call of one of its members, once the phase it lives in has dispatched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/Machine.h"
#include "Core/Result.h"
#include "Engine/Boot.h"
#include "Engine/Interfaces.h"

namespace corvanix {

class DxeCore;
class Platform;

struct OutsideAnswer {
  // The boot up to the end of the phase. When it failed (exitCode != 0 or setupFailed), nothing
  // was asked, and `boot.outcome` says why.
  BootResult boot;
  // The bytes (a dump) or {"status": N, "<output>": V} (a call), or why there are none.
  Result<nlohmann::ordered_json> answer = Fail("nothing was asked");
  // The called function turned the board off instead of returning (LAN_WAKE_PPI.ArmWakeAndPowerOff);
  // `answer` then holds the reason.
  bool poweredOff = false;

  bool booted() const { return boot.exitCode == 0 && !boot.setupFailed; }
};

// Boots as `request` says up to the end of `phase`, then reads `length` bytes of the interface
// named `target` (a name or a GUID), after following the pointers at the offsets of `path`.
OutsideAnswer DumpAfterBoot(BootRequest request, const std::string& target, Phase phase,
                            const std::vector<uint64_t>& path, uint64_t length);

// Boots as `request` says up to the end of `phase`, then calls `form` (named `member`,
// INTERFACE.MEMBER) with the integers `ints`.
OutsideAnswer CallAfterBoot(BootRequest request, const std::string& member, const MemberForm& form,
                            const std::vector<uint64_t>& ints, Phase phase);

// After DXE dispatch: the interface `name` as an outside caller reaches it: the installed protocol,
// or for TOKEN_HANDLER_RECORD the record registered with the token registry. Errors: an unknown
// name; nothing installed or registered.
Result<Addr> LocateDxeInterface(DxeCore& core, const std::string& name);

// After DXE dispatch: calls `form` with `ints` as an outside caller (for several calls in one
// boot, from a BootRequest::dxeOp).
Result<nlohmann::ordered_json> CallDxeMember(Platform& platform, DxeCore& core, Machine& machine,
                                             const MemberForm& form, const std::vector<uint64_t>& ints);

}  // namespace corvanix
