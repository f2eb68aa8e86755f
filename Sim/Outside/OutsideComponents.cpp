#include "Outside/OutsideComponents.h"

#include <cstdio>
#include <cstdlib>

#include "Board/Chipset.h"
#include "Board/Settings.h"
#include "Outside/TokenStore.h"

namespace corvanix {
namespace {

void Must(Result<void> r) {
  if (!r) {
    std::fprintf(stderr, "outside components: %s\n", r.error().c_str());
    std::abort();
  }
}

// The PLATFORM_INFO record's fields (the chipset decodes its blocks at the same bases and
// registers them too).
void RegisterPlatformInfoKeys(SettingsSchema& s, const std::string& reader) {
  using S = SettingType;
  Must(s.AddKey("platform.pm_base", S::IoBase(0x400, Chipset::kPmBlockSize, "ACPI power-management I/O base"),
                reader));
  Must(s.AddKey("platform.gpio_base", S::IoBase(0x500, Chipset::kGpioBlockSize, "chipset GPIO I/O base"),
                reader));
  Must(s.AddKey("platform.rcba_base", S::U32(0xFED1C000u, "root-complex register block base"), reader));
}

}  // namespace

std::span<const OutsideComponentInfo> OutsideComponents() {
  static const OutsideComponentInfo kComponents[] = {
      {"token_store", Phase::Pei, "gTokenStorePpiGuid", RegisterTokenKeys},
      {"platform_info", Phase::Pei, "gPlatformInfoPpiGuid", RegisterPlatformInfoKeys},
      {"platform_policy", Phase::Pei, "gPlatformPolicyPpiGuid", nullptr},
      {"resume_trigger", Phase::Pei, "gResumeTriggerPpiGuid", nullptr},
      {"status_code", Phase::Dxe, "gEfiStatusCodeRuntimeProtocolGuid", nullptr},
      {"ec_register_protocol", Phase::Dxe, "gEcRegisterProtocolGuid", nullptr},
      {"token_registry", Phase::Dxe, "gTokenRegistryProtocolGuid", nullptr},
      {"smm_base", Phase::Smm, "gEfiSmmBaseProtocolGuid", nullptr},
      {"ichn_dispatch", Phase::Smm, "gEfiSmmIchnDispatchProtocolGuid", nullptr},
  };
  return kComponents;
}

std::string OutsideReader(const OutsideComponentInfo& component) {
  return std::string("outside component ") + component.name;
}

void RegisterOutsideKeys(SettingsSchema& s) {
  for (const OutsideComponentInfo& c : OutsideComponents()) {
    Must(s.AddKey(std::string("outside.") + c.name,
                  SettingType::Outside("present", OutsideReader(c) + ", installs " + c.installs,
                                       c.phase == Phase::Pei ? 32 : 64),
                  OutsideReader(c)));
  }
  for (const OutsideComponentInfo& c : OutsideComponents())
    if (c.registerKeys != nullptr) c.registerKeys(s, OutsideReader(c));
}

}  // namespace corvanix
