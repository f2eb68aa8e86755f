// corvanix: powers on the simulated Corvanix 4500 and runs its firmware.
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "Core/Signals.h"
#include "Command.h"
#include "Help.h"

#ifdef CORVANIX_HAVE_IMAGE_ENGINE
#include "Engine/ImageEngine.h"
#endif

namespace corvanix {

Command AddBootCommand(CLI::App& parent);
Command AddBatchCommand(CLI::App& parent);
Command AddDumpCommand(CLI::App& parent);
Command AddCallCommand(CLI::App& parent);
Command AddFvCommand(CLI::App& parent);
Command AddSettingsCommand(CLI::App& parent);
Command AddNvramCommand(CLI::App& parent);
Command AddBenchCommand(CLI::App& parent);
#ifdef CORVANIX_HAVE_OVMF
Command AddOvmfCommand(CLI::App& parent);
#endif
Command AddTraceCommand(CLI::App& parent);
Command AddSweepCommand(CLI::App& parent);
#ifdef CORVANIX_HAVE_IMAGE_ENGINE
Command AddCoverageCommand(CLI::App& parent);
#endif
#ifdef CORVANIX_HAVE_LIBFUZZER
Command AddFuzzCommand(CLI::App& parent);
#endif

}  // namespace corvanix

namespace {

// The subcommands, in the order `corvanix --help` lists them. To add one: write NameCommand.cpp
// here with `Command AddNameCommand(CLI::App& parent)` (see Command.h: it adds the subcommand
// and its options, and returns what runs it), add the file to corvanix in CMakeLists.txt, and
// declare the function above and add its row below. Its worked examples go in Help.cpp.
constexpr corvanix::AddCommandFn kCommands[] = {
    corvanix::AddBootCommand,     corvanix::AddBatchCommand, corvanix::AddDumpCommand,
    corvanix::AddCallCommand,     corvanix::AddFvCommand,    corvanix::AddSettingsCommand,
    corvanix::AddNvramCommand,    corvanix::AddBenchCommand,
#ifdef CORVANIX_HAVE_OVMF
    corvanix::AddOvmfCommand,
#endif
    corvanix::AddTraceCommand,    corvanix::AddSweepCommand,
#ifdef CORVANIX_HAVE_IMAGE_ENGINE
    corvanix::AddCoverageCommand,
#endif
#ifdef CORVANIX_HAVE_LIBFUZZER
    corvanix::AddFuzzCommand,
#endif
};

// An option given an empty value ("--trace ''", often a shell variable that was never set) names
// nothing: it is refused rather than taken for the option left out. The option's name, or empty.
std::string EmptyOptionValue(const CLI::App& app) {
  for (const CLI::Option* opt : app.get_options()) {
    if (!opt->nonpositional() || opt->get_expected_min() == 0) continue;
    for (const std::string& value : opt->results())
      if (value.empty()) return opt->get_name();
  }
  for (const CLI::App* sub : app.get_subcommands()) {
    std::string name = EmptyOptionValue(*sub);
    if (!name.empty()) return name;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // SIGINT, SIGTERM, SIGHUP: the helper and QEMU go with the run, and its temporary files.
  corvanix::InstallEndingSignals();
#ifdef CORVANIX_HAVE_IMAGE_ENGINE
  corvanix::RegisterImageEngineFactories();
#endif
  CLI::App app{"corvanix: the Corvanix 4500 board simulator"};
  app.require_subcommand(1);
  std::vector<corvanix::Command> commands;
  for (corvanix::AddCommandFn add : kCommands) commands.push_back(add(app));

  corvanix::AddExamples(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help answers with exit 0; every other mistake is one line and exit 2.
    if (e.get_exit_code() == 0) return app.exit(e);
    std::fprintf(stderr, "corvanix: %s (see corvanix --help)\n",
                 corvanix::ExplainParseError(app, e.what(), argc, argv).c_str());
    return 2;
  }
  if (std::string empty = EmptyOptionValue(app); !empty.empty()) {
    std::fprintf(stderr, "corvanix: %s was given an empty value\n", empty.c_str());
    return 2;
  }
  for (const corvanix::Command& c : commands) {
    if (*c.app) return c.run();
  }
  return 0;
}
