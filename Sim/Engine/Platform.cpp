#include "Engine/Platform.h"

#include <Uefi/BaseTypes.h>

#include "Board/Corvanix4500.h"

namespace corvanix {

// The engine's names for the boot modes are the firmware's values.
static_assert(bootmode::kFullConfiguration == BOOT_WITH_FULL_CONFIGURATION &&
              bootmode::kS3Resume == BOOT_ON_S3_RESUME && bootmode::kRecovery == BOOT_IN_RECOVERY_MODE);

Platform::Platform(Settings s, uint32_t mode)
    : ownTrace_(std::make_unique<Trace>()),
      settings(std::move(s)),
      trace(*ownTrace_),
      board(settings, trace),
      tokens(settings),
      bootMode(mode) {
  BuildCorvanix4500(board);
  outerCallers_ = trace.SetCallerSource([this]() -> const std::string& { return stack.Runner(); });
}

Platform::Platform(Settings s, uint32_t mode, Trace& shared)
    : settings(std::move(s)), trace(shared), board(settings, trace), tokens(settings), bootMode(mode) {
  BuildCorvanix4500(board);
  outerCallers_ = trace.SetCallerSource([this]() -> const std::string& { return stack.Runner(); });
}

// A shared trace outlives the platform: it must not ask a stack that is gone, and goes back to
// asking the platform it had before.
Platform::~Platform() { trace.SetCallerSource(std::move(outerCallers_)); }

void ApplyServiceFailures(const Settings& settings, Phase phase, ServiceFailures& failures) {
  const bool pei = phase == Phase::Pei;
  for (std::string_view service : pei ? PeiFailableServices() : DxeFailableServices()) {
    // The settings checked the value when it was set; only `none` yields no rule.
    auto rule = ParseFailureRule(settings.Text((pei ? "pei.fail." : "dxe.fail.") + std::string(service)),
                                 pei ? 32 : 64);
    if (rule.ok() && rule->has_value()) failures.Apply(service, **rule);
  }
}

DispatchHooks PhaseHooks(const Platform& platform) {
  DispatchHooks hooks;
  const TaggedValue order = platform.settings.Tagged("dispatch.order");
  if (order.word == "reverse") hooks.order.kind = DispatchOrder::Kind::Reverse;
  if (order.word == "shuffle") {
    hooks.order.kind = DispatchOrder::Kind::Shuffle;
    hooks.order.seed = order.arg.value_or(0);
  }
  return hooks;
}

}  // namespace corvanix
