// The guided tour of README.md runs as written: every `$ ` line of its console blocks is run, and
// the output lines shown under it must come out of the program in that order (`...` stands for
// lines left out). A change of the program's output that the README does not follow fails here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CliRun.h"

namespace {

struct Step {
  std::string command;             // as the README shows it
  std::vector<std::string> shown;  // the output lines shown under it
};

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

// The console blocks of the tour section (from "## A guided tour" to the next "## " heading).
std::vector<Step> TourSteps(const std::string& readme) {
  std::vector<Step> steps;
  std::istringstream in(readme);
  bool inTour = false, inBlock = false;
  for (std::string line; std::getline(in, line);) {
    if (!inBlock && line.rfind("## ", 0) == 0) {
      inTour = line.rfind("## A guided tour", 0) == 0;
      continue;
    }
    if (!inTour) continue;
    if (line.rfind("```", 0) == 0) {
      inBlock = !inBlock && line == "```console";
      continue;
    }
    if (!inBlock) continue;
    if (line.rfind("$ ", 0) == 0) {
      steps.push_back({line.substr(2), {}});
    } else if (!steps.empty()) {
      steps.back().shown.push_back(Trimmed(line));
    }
  }
  return steps;
}

// The command as the tour's reader runs it from the checkout, here with this build's paths.
std::string Local(std::string command) {
  const std::string build = CORVANIX_BUILD_DIR;
  for (size_t at = command.find("build/"); at != std::string::npos; at = command.find("build/", at)) {
    if (at != 0 && command[at - 1] != ' ' && command[at - 1] != '=') {
      at += 6;
      continue;
    }
    command.replace(at, 6, build + "/");
    at += build.size() + 1;
  }
  return command;
}

TEST(ReadmeTour, EveryShownCommandGivesTheOutputShown) {
  std::ifstream file(std::string(CORVANIX_SOURCE_DIR) + "/README.md");
  std::stringstream readme;
  readme << file.rdbuf();
  const std::vector<Step> steps = TourSteps(readme.str());
  ASSERT_GE(steps.size(), 6u) << "the tour's console blocks were not found";

  // The tour writes its files (the timeline) where the reader stands; here a scratch folder.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("corvanix-readme-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const Step& step : steps) {
    CliRun r = Shell("cd " + dir.string() + " && " + Local(step.command));
    std::vector<std::string> lines;
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line);) lines.push_back(Trimmed(line));
    size_t next = 0;
    for (const std::string& want : step.shown) {
      if (want == "...") continue;
      while (next < lines.size() && lines[next] != want) ++next;
      EXPECT_LT(next, lines.size()) << "$ " << step.command << "\nshows the line\n"
                                    << want << "\nwhich its output does not have (in this order):\n"
                                    << r.out;
      if (next < lines.size()) ++next;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
