#include "Outside/OutsideComponents.h"

namespace corvanix {

std::span<const OutsideComponentInfo> OutsideComponents() {
  static const OutsideComponentInfo kComponents[] = {
      {"token_store", Phase::Pei, "gTokenStorePpiGuid", {"tokens.platform.N", "tokens.mfg.N"}},
      {"platform_info",
       Phase::Pei,
       "gPlatformInfoPpiGuid",
       {"platform.pm_base", "platform.gpio_base", "platform.rcba_base"}},
      {"platform_policy", Phase::Pei, "gPlatformPolicyPpiGuid", {}},
      {"resume_trigger", Phase::Pei, "gResumeTriggerPpiGuid", {}},
      {"status_code", Phase::Dxe, "gEfiStatusCodeRuntimeProtocolGuid", {}},
      {"ec_register_protocol", Phase::Dxe, "gEcRegisterProtocolGuid", {}},
      {"token_registry", Phase::Dxe, "gTokenRegistryProtocolGuid", {}},
      {"smm_base", Phase::Smm, "gEfiSmmBaseProtocolGuid", {}},
      {"ichn_dispatch", Phase::Smm, "gEfiSmmIchnDispatchProtocolGuid", {}},
  };
  return kComponents;
}

}  // namespace corvanix
