#include "RepeatCommand.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "Debug/Execution.h"
#include "Help.h"

#ifdef CORVANIX_HAVE_IMAGE_ENGINE
#include "Engine/ImageEngine.h"
#endif

namespace corvanix {

namespace {

using Clock = std::chrono::steady_clock;

double MedianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int RunBootCommand(const BootRequest& given, unsigned times, const LogStyle& style, bool progress) {
#ifdef CORVANIX_HAVE_IMAGE_ENGINE
  ImageWarmStart warm;
  warm.LeaveEmulatorsToProcessExit();
#endif
  BootRequest request = given;
  request.keepSummary = style.json;
  if (times == 1) {
    BootResult r;
    // The JSON record gives each module of the image engine the load of its image.
    ExecutionRecorder loads(/*countBlocks=*/false);
    const bool recordLoads = style.json && request.engine == EngineKind::Image && BootRecorder() == nullptr;
    if (recordLoads) SetBootRecorder(&loads);
    {
      ProgressLine shown(progress && !style.quiet);
      r = RunBoot(request);
    }
    if (recordLoads) {
      SetBootRecorder(nullptr);
      if (r.summary.contains("modules")) AddImageLoads(r.summary["modules"], loads.TakePhases());
    }
    if (style.json) {
      nlohmann::ordered_json out = {{"result", r.setupFailed ? std::string("refused") : r.result},
                                    {"reason", r.outcome},
                                    {"exit", r.exitCode}};
      if (!r.setupFailed) {
        for (auto& [key, value] : r.summary.items()) out[key] = std::move(value);
        out["blocked"] = r.blocked;
      }
      std::printf("%s\n", out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
    }
    if (r.setupFailed) {
      std::fprintf(stderr, "corvanix: %s\n", WithSuggestion(r.outcome).c_str());
      return r.exitCode;
    }
    if (!style.json) PrintLog(r.log, style, r.exitCode == 0);
    if (r.exitCode != 0) std::fprintf(stderr, "corvanix: %s\n", r.outcome.c_str());
    return r.exitCode;
  }
  std::string lastLog;
  std::vector<double> ms;
  int exitCode = 0;
  std::optional<std::string> firstFailure;
  for (unsigned i = 0; i < times; ++i) {
    const Clock::time_point start = Clock::now();
    BootResult r;
    {
      ProgressLine shown(progress && !style.quiet);
      r = RunBoot(request);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (r.setupFailed) {
      std::fprintf(stderr, "corvanix: %s%s\n", i == 0 ? "" : ("boot " + std::to_string(i + 1) + ": ").c_str(),
                   WithSuggestion(r.outcome).c_str());
      return r.exitCode;
    }
    if (i == 0 || r.log != lastLog) {
      if (i > 0) std::printf("--- boot %u of %u: its log differs from the boot before ---\n", i + 1, times);
      PrintLog(r.log, style, r.exitCode == 0);
      lastLog = std::move(r.log);
    }
    if (r.exitCode != 0 && exitCode == 0) {
      exitCode = r.exitCode;
      firstFailure = "boot " + std::to_string(i + 1) + ": " + r.outcome;
    }
  }
  char line[160];
  std::snprintf(line, sizeof line,
                "%u boots in one process: the first %.1f ms, the others %.1f ms each (median)", times, ms[0],
                MedianOf(std::vector<double>(ms.begin() + 1, ms.end())));
  std::fprintf(stderr, "corvanix: %s\n", line);
  if (firstFailure) std::fprintf(stderr, "corvanix: %s\n", firstFailure->c_str());
  return exitCode;
}

}  // namespace corvanix
