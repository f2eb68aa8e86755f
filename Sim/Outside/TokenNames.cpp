#include "Outside/TokenNames.h"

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

std::string TokenMeaning(const std::string& space, uint32_t token) {
  if (space == "mfg") {
    switch (token) {
      case MFG_TOKEN_EVENT_RECORD:
        return "the manufacturing event record MfgModePei's LogEvent keeps (no value: seven zero bytes)";
      case MFG_TOKEN_FLAG_WORD:
        return "the manufacturing-mode flags, a 32-bit little-endian word (no value: 0)";
      default:
        return "";
    }
  }
  switch (token) {
    case PLATFORM_TOKEN_LAN_WAKE_MODE:
      return "nonzero, with LAN_WAKE_ENABLE nonzero: LAN wake armed when PowerEventPei powers off; 07 also "
             "lets LanWakePei record a LAN wake from S4/S5 in token 1113; 00: off";
    case PLATFORM_TOKEN_LAN_WAKE_ENABLE:
      return "nonzero, with LAN_WAKE_MODE nonzero: LAN wake armed when PowerEventPei powers off; 00: off";
    case PLATFORM_TOKEN_LAN_WAKE_EVENT:
      return "LanWakePei writes 01 when the machine woke from S4/S5 by the LAN controller; no module reads "
             "it";
    case PLATFORM_TOKEN_POLICY_SETTING:
      return "nonzero: PolicyUpdatePei sets byte 5 of the policy record to 1; 00 (or no value): 0";
    default:
      return "";
  }
}

bool TokenByName(const std::string& name, std::string* space, uint32_t* token) {
  static constexpr uint32_t kPlatform[] = {PLATFORM_TOKEN_LAN_WAKE_ENABLE, PLATFORM_TOKEN_LAN_WAKE_EVENT,
                                           PLATFORM_TOKEN_LAN_WAKE_MODE, PLATFORM_TOKEN_POLICY_SETTING};
  static constexpr uint32_t kMfg[] = {MFG_TOKEN_EVENT_RECORD, MFG_TOKEN_FLAG_WORD};
  for (uint32_t t : kPlatform) {
    if (PlatformTokenName(t) != name) continue;
    *space = "platform";
    *token = t;
    return true;
  }
  for (uint32_t t : kMfg) {
    if (MfgTokenName(t) != name) continue;
    *space = "mfg";
    *token = t;
    return true;
  }
  return false;
}

}  // namespace corvanix
