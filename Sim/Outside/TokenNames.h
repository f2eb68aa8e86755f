// Setting tokens by name: the tokens that the package's modules read and write have names, and
// the token map says where each located one lives.
#pragma once

#include <cstdint>
#include <string>

namespace corvanix {

// "LAN_WAKE_MODE" for 1144 of the platform space; empty for a token no module names.
std::string PlatformTokenName(uint32_t token);
std::string MfgTokenName(uint32_t token);

// "1144 LAN_WAKE_MODE (Setup+0x033B)", "1113 LAN_WAKE_EVENT (not in the token map)", "1026
// (Setup+0x0B3A)": a token as a boot log names it. `space` is "platform" or "mfg".
std::string DescribeToken(const std::string& space, uint32_t token);

// What the values of a named token mean to the modules that read or write it, in a phrase
// ("nonzero (and LAN_WAKE_ENABLE nonzero): LAN wake armed at power-off; 07 also ..."); empty for
// a token no module names.
std::string TokenMeaning(const std::string& space, uint32_t token);

// The token a name names ("LAN_WAKE_MODE" -> platform 1144): true and `space` ("platform" or
// "mfg") and `token` set, or false for a name no module uses.
bool TokenByName(const std::string& name, std::string* space, uint32_t* token);

}  // namespace corvanix
