#include "Decode/TokenNames.h"

#include <Guid/TokenSpace.h>
#include <TokenMapData.h>

#include <cstdio>

namespace corvanix {

std::string PlatformTokenName(uint32_t token) {
  switch (token) {
    case PLATFORM_TOKEN_LAN_WAKE_MODE:
      return "LAN_WAKE_MODE";
    case PLATFORM_TOKEN_LAN_WAKE_ENABLE:
      return "LAN_WAKE_ENABLE";
    case PLATFORM_TOKEN_LAN_WAKE_EVENT:
      return "LAN_WAKE_EVENT";
    case PLATFORM_TOKEN_POLICY_SETTING:
      return "POLICY_SETTING";
    default:
      return "";
  }
}

std::string MfgTokenName(uint32_t token) {
  switch (token) {
    case MFG_TOKEN_EVENT_RECORD:
      return "MFG_EVENT_RECORD";
    case MFG_TOKEN_FLAG_WORD:
      return "MFG_FLAG_WORD";
    default:
      return "";
  }
}

std::string DescribeToken(const std::string& space, uint32_t token) {
  std::string out = std::to_string(token);
  const bool platform = space == "platform";
  const std::string name = platform ? PlatformTokenName(token) : MfgTokenName(token);
  if (!name.empty()) out += " " + name;
  if (platform) {
    const INT32 offset = TokenMapFirstOffset(token);
    char where[40];
    if (offset >= 0) {
      std::snprintf(where, sizeof where, " (Setup+0x%04X)", static_cast<unsigned>(offset));
    } else {
      std::snprintf(where, sizeof where, " (not in the token map)");
    }
    out += where;
  }
  return out;
}

}  // namespace corvanix
