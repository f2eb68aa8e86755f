// Every worked example of every `--help` runs as written. The examples are read from the help the
// program prints (each line of an "Examples:" or "Start here:" block that starts with `corvanix`,
// or a pipe into it) and run in order in one scratch folder that shows the repository's root, so
// an example may use the files an earlier one made. Each must end with exit status 0 (1 where its description says so, or for a
// trace diff that finds differences), and every output its description quotes ("...", at least
// ten characters; a trailing "..." stands for the rest of the line) must come out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CliRun.h"

namespace {

namespace fs = std::filesystem;

struct Example {
  std::string help;         // the subcommand whose --help shows it
  std::string command;      // as the help shows it
  std::string description;  // the rest of its line and the lines under it
};

// The examples a help text shows.
std::vector<Example> ExamplesOf(const std::string& help, const std::string& text) {
  std::vector<Example> out;
  std::istringstream in(text);
  bool inBlock = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "Examples:" || line == "Start here:") {
      inBlock = true;
      continue;
    }
    if (!inBlock) continue;
    if (line.rfind("  ", 0) != 0) {
      inBlock = false;
      continue;
    }
    if (line.rfind("  corvanix ", 0) == 0 || line.rfind("  printf ", 0) == 0) {
      const std::string rest = line.substr(2);
      const size_t gap = rest.find("   ");
      Example e{help, rest.substr(0, gap), gap == std::string::npos ? "" : rest.substr(gap)};
      while (!e.command.empty() && e.command.back() == ' ') e.command.pop_back();
      out.push_back(e);
    } else if (!out.empty()) {
      out.back().description += " " + line.substr(line.find_first_not_of(' '));
    }
  }
  return out;
}

// The outputs a description quotes.
std::vector<std::string> QuotedOutputs(const std::string& description) {
  std::vector<std::string> quoted;
  for (size_t open = description.find('"'); open != std::string::npos;) {
    const size_t close = description.find('"', open + 1);
    if (close == std::string::npos) break;
    std::string text = description.substr(open + 1, close - open - 1);
    if (text.size() >= 10) {
      if (text.size() > 3 && text.compare(text.size() - 3, 3, "...") == 0) text.resize(text.size() - 3);
      while (!text.empty() && text.back() == ' ') text.pop_back();
      quoted.push_back(text);
    }
    open = description.find('"', close + 1);
  }
  return quoted;
}

// The subcommands `corvanix --help` lists.
std::vector<std::string> Subcommands(const std::string& help) {
  std::vector<std::string> names;
  std::istringstream in(help);
  bool inList = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "Subcommands:") {
      inList = true;
      continue;
    }
    if (!inList) continue;
    if (line.rfind("  ", 0) != 0) break;
    std::istringstream words(line);
    std::string name;
    words >> name;
    names.push_back(name);
  }
  return names;
}

// What cannot run in a test, and why.
const struct {
  const char* prefix;
  const char* why;
} kNotRun[] = {
    {"corvanix ovmf", "starts QEMU with OVMF for a minute or more (OvmfCliTest runs the comparison)"},
    {"corvanix bench", "times every benchmark, over a minute a run"},
    {"corvanix fuzz", "fuzzes for the time it is given"},
    {"corvanix sweep", "needs a campaign file; `merge r1.jsonl ... r8.jsonl` stands for a list"},
};

TEST(HelpExamples, EveryExampleRunsAsWritten) {
  const fs::path dir = fs::temp_directory_path() / ("corvanix-help-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // What the examples take as given: the folders of the repository's root (the build's volume in
  // build/fw, scripts/...), as a user at the root has them; a board file, a batch of boots.
  for (const fs::directory_entry& entry : fs::directory_iterator(CORVANIX_SOURCE_DIR)) {
    const std::string name = entry.path().filename().string();
    if (name == "build" || name.rfind('.', 0) == 0) continue;
    fs::create_symlink(entry.path(), dir / name);
  }
  fs::create_directory_symlink(CORVANIX_BUILD_DIR, dir / "build");
  std::ofstream(dir / "lab.json") << R"({"ec": {"regs": {"13": "0x04"}}})"
                                  << "\n";
  std::ofstream(dir / "boots.jsonl") << R"({"mode": "s3"})"
                                     << "\n"
                                     << R"({"set": {"ec.regs.13": "0x04"}})"
                                     << "\n";

  const std::string main = Corvanix("--help").out;
  std::vector<Example> examples = ExamplesOf("corvanix", main);
  std::vector<std::string> helps;
  for (const std::string& sub : Subcommands(main)) helps.push_back(sub);
  helps.push_back("trace diff");
  for (const std::string& sub : helps) {
    CliRun help = Corvanix(sub + " --help");
    ASSERT_EQ(help.exit, 0) << sub << " --help\n" << help.out;
    for (Example& e : ExamplesOf(sub, help.out)) examples.push_back(e);
  }
  ASSERT_GT(examples.size(), 40u) << "the help texts were not read";

  const std::string path = "PATH='" + std::string(CORVANIX_BUILD_DIR) + "/bin':\"$PATH\"";
  std::set<std::string> ran;
  size_t run = 0;
  for (const Example& e : examples) {
    if (!ran.insert(e.command).second) continue;  // trace and trace diff show the same
    bool skipped = false;
    for (const auto& n : kNotRun) skipped = skipped || e.command.rfind(n.prefix, 0) == 0;
    // Packing the build's volume again would rewrite a file other tests read while it runs.
    skipped = skipped || e.command == "corvanix fv";
    if (skipped) continue;
    SCOPED_TRACE(e.help + " --help: " + e.command);
    CliRun r = Shell("cd '" + dir.string() + "' && " + path + " && export PATH && ( " + e.command +
                     " ) < /dev/null");
    ++run;
    const bool mayDiffer = e.description.find("exit status 1") != std::string::npos ||
                           e.command.rfind("corvanix trace diff", 0) == 0;
    if (mayDiffer) {
      EXPECT_TRUE(r.exit == 0 || r.exit == 1) << "exit " << r.exit << "\n" << r.out.substr(0, 3000);
    } else {
      EXPECT_EQ(r.exit, 0) << r.out.substr(0, 3000);
    }
    for (const std::string& quoted : QuotedOutputs(e.description))
      EXPECT_NE(r.out.find(quoted), std::string::npos) << "the help says it shows \"" << quoted << "\"\n"
                                                       << r.out.substr(0, 3000);
  }
  EXPECT_GT(run, 35u);
  fs::remove_all(dir);
}

// The reader of the examples: a command, its description on the same line and under it, the
// quoted outputs.
TEST(HelpExamples, ReadsCommandsAndWhatTheyQuote) {
  const std::vector<Example> e = ExamplesOf("boot", R"(usage
Examples:
  corvanix boot --set ec.status=stuck:0x00
      A stuck EC ("hang: EC status at 0x096A stayed 0x00 ..."), exit status 1.
  corvanix boot --quiet                  only the result line
  printf '{}\n' | corvanix batch -
Settings: see corvanix settings
  corvanix not an example
)");
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].command, "corvanix boot --set ec.status=stuck:0x00");
  EXPECT_EQ(QuotedOutputs(e[0].description),
            std::vector<std::string>{"hang: EC status at 0x096A stayed 0x00"});
  EXPECT_EQ(e[1].command, "corvanix boot --quiet");
  EXPECT_EQ(e[1].description.find("only the result line") != std::string::npos, true);
  EXPECT_EQ(e[2].command, "printf '{}\\n' | corvanix batch -");
}

}  // namespace

namespace {

// What a newcomer mistypes gets a refusal that names it and says what there is.
TEST(HelpRefusals, NameTheWordAndWhatThereIs) {
  const struct {
    std::string args;
    int exit;
    std::vector<std::string> says;
  } kCases[] = {
      {"frobnicate", 2, {"'frobnicate' is not a command of corvanix", "boot, batch, dump"}},
      {"bot", 2, {"did you mean `corvanix boot`?"}},
      {"", 2, {"give a command of corvanix: boot, batch"}},
      {"trace difff a b",
       2,
       {"'difff' is not a command of corvanix trace", "did you mean `corvanix trace diff`?"}},
      {"dump TOKEN_MAP", 2, {"unknown interface 'TOKEN_MAP' (did you mean TOKEN_MAP_PROTOCOL?)"}},
      {"dump NO_SUCH_THING --decode",
       2,
       {"give one of ", "EC_REGISTER_PPI", "TOKEN_MAP_PROTOCOL", "or a GUID"}},
      {"settings tokens.platform.N", 0, {"tokens.platform.N   (a pattern", "platform token N"}},
  };
  for (const auto& c : kCases) {
    CliRun r = Corvanix(c.args);
    EXPECT_EQ(r.exit, c.exit) << c.args << "\n" << r.out;
    for (const std::string& s : c.says)
      EXPECT_NE(r.out.find(s), std::string::npos) << c.args << "\n" << r.out;
  }
  CliRun help = Shell(std::string(CORVANIX_BUILD_DIR) + "/bin/corvanix-size --help");
  EXPECT_EQ(help.exit, 0) << help.out;
  EXPECT_NE(help.out.find("usage: corvanix-size [--json] IMAGE.efi..."), std::string::npos) << help.out;
  CliRun bad = Shell(std::string(CORVANIX_BUILD_DIR) + "/bin/corvanix-size --jsn x.efi");
  EXPECT_EQ(bad.exit, 2) << bad.out;
  EXPECT_NE(bad.out.find("unknown option '--jsn'"), std::string::npos) << bad.out;
}

}  // namespace
