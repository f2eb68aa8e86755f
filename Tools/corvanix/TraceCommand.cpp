// corvanix trace ...: work with traces (trace diff A B).
#include <cstdio>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "Command.h"
#include "Trace/Trace.h"

namespace corvanix {

namespace {

struct TraceOptions {
  CLI::App* diff = nullptr;
  std::string a, b;
  bool all = false;
};

int RunDiff(const TraceOptions& o) {
  TraceDiffOptions options;
  options.all = o.all;
  auto differ = CompareTraceFiles(o.a, o.b, options,
                                  [](const std::string& line) { std::printf("%s\n", line.c_str()); });
  if (!differ.ok()) {
    std::fflush(stdout);
    std::fprintf(stderr, "corvanix: %s\n", differ.error().c_str());
    return 2;
  }
  return *differ ? 1 : 0;
}

}  // namespace

Command AddTraceCommand(CLI::App& parent) {
  auto o = std::make_shared<TraceOptions>();
  CLI::App* app = parent.add_subcommand("trace", "work with traces");
  app->require_subcommand(1);
  o->diff = app->add_subcommand(
      "diff",
      "compare two traces module by module: the events of each phase and module in order, seq and t_ns "
      "aside; "
      "exit 0 when they have the same events, 1 when they differ, 2 when one cannot be read");
  o->diff->add_option("a", o->a, "the first trace (A), a --trace file, e.g. normal.jsonl")->required();
  o->diff->add_option("b", o->b, "the trace compared with it (B), e.g. recovery.jsonl")->required();
  o->diff->add_flag("--all", o->all, "every differing event, not only the first 10 of each module");
  return {app, [o] { return *o->diff ? RunDiff(*o) : 0; }};
}

}  // namespace corvanix
