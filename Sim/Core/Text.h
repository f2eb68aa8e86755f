// How the simulator spells numbers and bytes, and the one CRC-32 it computes: each in one place,
// so reports, the boot log, the trace and the NV file agree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <optional>
#include <string_view>

namespace corvanix {

// "0x1F", or "0x001F" with digits = 4: how numbers appear in reports and the boot log.
std::string Hex(uint64_t value, int digits = 0);
// Bytes as lower-case hex pairs without separators ("41000080"): the trace and the NV file.
std::string FormatHexBytes(const uint8_t* data, size_t size);

// The value of one hex digit (either case), or -1 for any other character.
int HexDigit(char c);
// A number as settings, calls and options spell it: decimal, or hex after 0x or 0X; no sign,
// spaces or suffix. Empty when `text` is not such a number or does not fit in 64 bits; `tooWide`,
// when given, tells the two apart.
std::optional<uint64_t> ParseUnsigned(std::string_view text, bool* tooWide = nullptr);

// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, initial and final value 0xFFFFFFFF), as
// UEFI table headers and the NV file carry it.
uint32_t Crc32(const void* data, size_t size);
inline uint32_t Crc32(std::string_view data) { return Crc32(data.data(), data.size()); }

}  // namespace corvanix
