// SHA-256 of a byte string, as lower-case hex: the digest the build records for each image
// (CMake's file(SHA256)), so that the simulator can tell an image from the one built for a module.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace corvanix {

std::string Sha256Hex(std::span<const uint8_t> bytes);

}  // namespace corvanix
