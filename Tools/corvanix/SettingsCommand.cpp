// corvanix settings [KEY]: every board setting, or one explained.
#include <cstdio>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "Board/Settings.h"
#include "Command.h"
#include "Help.h"

namespace corvanix {

namespace {

// With a key, `text` receives either the explanation or the error message, and the return value of
// ExplainSetting decides which: it goes to stdout with exit 0, or to stderr with exit 2. An empty
// key lists everything.
int RunSettings(const std::string& key) {
  if (!key.empty()) {
    std::string text;
    const bool known = ExplainSetting(key, &text);
    std::fputs((known ? text : "corvanix: " + text + "\n").c_str(), known ? stdout : stderr);
    return known ? 0 : 2;
  }
  for (const auto& s : Settings().List()) {
    std::string readers;
    for (const std::string& reader : s.readers) readers += (readers.empty() ? "" : ", ") + reader;
    std::printf("%-26s %-14s %-24s %s (read by %s)\n", s.key.c_str(), s.defaultValue.c_str(), s.kind.c_str(),
                s.help.c_str(), readers.c_str());
  }
  return 0;
}

}  // namespace

// The key string is shared with the lambda because CLI11 writes to it during parsing, after this
// function has returned.
Command AddSettingsCommand(CLI::App& parent) {
  auto key = std::make_shared<std::string>();
  CLI::App* app = parent.add_subcommand(
      "settings",
      "list every board setting with its default and what reads it, or explain one: settings KEY");
  app->add_option("key", *key, "a setting to explain, e.g. ec.regs.13");
  return {app, [key] { return RunSettings(*key); }};
}

}  // namespace corvanix
