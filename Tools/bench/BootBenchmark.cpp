// Wall time of whole boots on each engine, of the hang the watchdog ends, of the trace, and of
// single port accesses. Each row is the median of repeated runs.
//   build/bin/corvanix-bench [--benchmark_format=json]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>

#include "Engine/Boot.h"
#include "Engine/ImageEngine.h"

namespace {

using corvanix::BootRequest;
using corvanix::EngineKind;

// The watchdog bound of the per-access rows: the stuck EC is polled this often.
constexpr uint64_t kAccesses = 200000;

std::string TracePath() { return "/tmp/corvanix-bench-" + std::to_string(::getpid()) + ".jsonl"; }

// Runs `r` once per iteration; a boot that does not end as `expectedExit` stops the row.
void Run(benchmark::State& state, BootRequest r, int expectedExit) {
  corvanix::RegisterImageEngineFactories();
  uint64_t events = 0;
  for (auto _ : state) {
    corvanix::BootResult result = corvanix::RunBoot(r);
    if (result.exitCode != expectedExit) {
      state.SkipWithError(result.outcome.c_str());
      return;
    }
    events = result.eventCount;
  }
  state.counters["trace_events"] = static_cast<double>(events);
  if (r.tracePath) ::unlink(r.tracePath->c_str());
}

BootRequest Boot(EngineKind engine, uint32_t mode = 0x00) {
  BootRequest r;
  r.engine = engine;
  r.bootMode = mode;
  return r;
}

void Boot(benchmark::State& s, EngineKind engine, uint32_t mode) { Run(s, Boot(engine, mode), 0); }

// A module polling a stuck EC until the watchdog ends it: kAccesses port reads, with the trace
// written or not. The per-access counter is the whole boot's time over the accesses.
void StuckPolls(benchmark::State& s, EngineKind engine, bool traced) {
  BootRequest r = Boot(engine);
  r.sets = {"ec.status=stuck:0x00", "watchdog.accesses=" + std::to_string(kAccesses),
            "watchdog.time_us=4000000000"};
  if (traced) r.tracePath = TracePath();
  Run(s, r, 1);
  s.counters["ns_per_access"] =
      benchmark::Counter(static_cast<double>(kAccesses),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_FullBootImage(benchmark::State& s) { Boot(s, EngineKind::Image, 0x00); }
void BM_FullBootNative(benchmark::State& s) { Boot(s, EngineKind::Native, 0x00); }
void BM_S3ResumeImage(benchmark::State& s) { Boot(s, EngineKind::Image, 0x11); }
void BM_S3ResumeNative(benchmark::State& s) { Boot(s, EngineKind::Native, 0x11); }

void BM_FullBootImageTraced(benchmark::State& s) {
  BootRequest r = Boot(EngineKind::Image);
  r.tracePath = TracePath();
  Run(s, r, 0);
}
void BM_FullBootNativeTraced(benchmark::State& s) {
  BootRequest r = Boot(EngineKind::Native);
  r.tracePath = TracePath();
  Run(s, r, 0);
}

void BM_ReadyToBootImage(benchmark::State& s) {
  BootRequest r = Boot(EngineKind::Image);
  r.readyToBoot = static_cast<unsigned>(s.range(0));
  Run(s, r, 0);
}

// The stuck-EC hang at the default watchdog bound, as a user meets it.
void BM_StuckEcImage(benchmark::State& s) {
  BootRequest r = Boot(EngineKind::Image);
  r.sets = {"ec.status=stuck:0x00"};
  Run(s, r, 1);
}
void BM_StuckEcNative(benchmark::State& s) {
  BootRequest r = Boot(EngineKind::Native);
  r.sets = {"ec.status=stuck:0x00"};
  Run(s, r, 1);
}

void BM_PortAccessImageUntraced(benchmark::State& s) { StuckPolls(s, EngineKind::Image, false); }
void BM_PortAccessImageTraced(benchmark::State& s) { StuckPolls(s, EngineKind::Image, true); }
void BM_PortAccessNativeUntraced(benchmark::State& s) { StuckPolls(s, EngineKind::Native, false); }
void BM_PortAccessNativeTraced(benchmark::State& s) { StuckPolls(s, EngineKind::Native, true); }

#define CORVANIX_ROW(f) \
  BENCHMARK(f)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true)
CORVANIX_ROW(BM_FullBootImage);
CORVANIX_ROW(BM_FullBootImageTraced);
CORVANIX_ROW(BM_FullBootNative);
CORVANIX_ROW(BM_FullBootNativeTraced);
CORVANIX_ROW(BM_S3ResumeImage);
CORVANIX_ROW(BM_S3ResumeNative);
CORVANIX_ROW(BM_ReadyToBootImage)->Arg(1)->Arg(10)->Arg(100);
CORVANIX_ROW(BM_StuckEcImage);
CORVANIX_ROW(BM_StuckEcNative);
CORVANIX_ROW(BM_PortAccessImageUntraced);
CORVANIX_ROW(BM_PortAccessImageTraced);
CORVANIX_ROW(BM_PortAccessNativeUntraced);
CORVANIX_ROW(BM_PortAccessNativeTraced);

}  // namespace

BENCHMARK_MAIN();
