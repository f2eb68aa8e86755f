// What an outside caller does with a published interface once the board has booted: read its
// bytes (following pointers) or call one of its members.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/Machine.h"
#include "Core/Result.h"
#include "Engine/Interfaces.h"

namespace corvanix {

// Follows `path` from `start` (each offset: read the pointer stored there, 4 or 8 bytes, and go
// where it points), then reads `length` bytes.
Result<std::vector<uint8_t>> DumpBytes(Machine& machine, Addr start, const std::vector<uint64_t>& path,
                                       size_t length);

// Calls `form` of the interface at `iface` with the command-line integers `ints`. `services` is
// what a Services slot receives. `invoke` makes the call (the core's CallPublished). Answers
// {"status": N, "<output>": V}.
Result<nlohmann::ordered_json> CallMember(
    Machine& machine, const MemberForm& form, Addr iface, Addr services, const std::vector<uint64_t>& ints,
    const std::function<uint64_t(Addr, const std::vector<uint64_t>&)>& invoke);

std::string HexString(const std::vector<uint8_t>& bytes);

}  // namespace corvanix
