// Wall time of whole boots on each engine, and of single calls into published functions.
//   build/bin/corvanix-bench [--benchmark_format=json]
#include <benchmark/benchmark.h>

#include "Engine/Boot.h"
#include "Engine/ImageEngine.h"

namespace {

using corvanix::BootRequest;
using corvanix::EngineKind;

void Boot(benchmark::State& state, EngineKind engine, uint32_t mode) {
  corvanix::RegisterImageEngineFactories();
  BootRequest r;
  r.engine = engine;
  r.bootMode = mode;
  uint64_t events = 0;
  for (auto _ : state) {
    corvanix::BootResult result = corvanix::RunBoot(r);
    if (result.exitCode != 0) {
      state.SkipWithError(result.outcome.c_str());
      return;
    }
    events = result.eventCount;
  }
  state.counters["trace_events"] = static_cast<double>(events);
}

void BM_FullBootImage(benchmark::State& s) { Boot(s, EngineKind::Image, 0x00); }
void BM_FullBootNative(benchmark::State& s) { Boot(s, EngineKind::Native, 0x00); }
void BM_S3ResumeImage(benchmark::State& s) { Boot(s, EngineKind::Image, 0x11); }
void BM_S3ResumeNative(benchmark::State& s) { Boot(s, EngineKind::Native, 0x11); }

BENCHMARK(BM_FullBootImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullBootNative)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_S3ResumeImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_S3ResumeNative)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
