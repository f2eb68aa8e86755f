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
};

int RunDiff(const TraceOptions& o) {
  auto diff = DiffTraceFiles(o.a, o.b);
  if (!diff.ok()) {
    std::fprintf(stderr, "corvanix: %s\n", diff.error().c_str());
    return 2;
  }
  if (diff->identical) {
    std::printf("traces are identical\n");
    return 0;
  }
  for (const std::string& line : diff->lines) std::printf("%s\n", line.c_str());
  return 1;
}

}  // namespace

Command AddTraceCommand(CLI::App& parent) {
  auto o = std::make_shared<TraceOptions>();
  CLI::App* app = parent.add_subcommand("trace", "work with traces");
  app->require_subcommand(1);
  o->diff = app->add_subcommand("diff", "compare two traces event by event");
  o->diff->add_option("a", o->a)->required();
  o->diff->add_option("b", o->b)->required();
  return {app, [o] { return *o->diff ? RunDiff(*o) : 0; }};
}

}  // namespace corvanix
