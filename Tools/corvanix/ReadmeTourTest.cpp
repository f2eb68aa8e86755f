// The guided tour of README.md runs as written: every `$ ` line of its console blocks is run, and
// the output lines shown under it must come out of the program in that order (`...` stands for
// lines left out). A change of the program's output that the README does not follow fails here.
//
// After a change that moves what the tour shows (a new module shifts the boot log's times, a new
// interface its counts), the tour is brought up to date with one command:
//   CORVANIX_README_TOUR=rewrite ctest --test-dir build -R ReadmeTour
// Each shown line that no longer comes out is replaced by the output line that differs from it
// only in its numbers; a line with no such counterpart stays and fails, to be edited by hand.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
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
  std::vector<size_t> shownAt;     // their line numbers in the README, from 0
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
  size_t number = 0;
  for (std::string line; std::getline(in, line); ++number) {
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
      steps.push_back({line.substr(2), {}, {}});
    } else if (!steps.empty()) {
      steps.back().shown.push_back(Trimmed(line));
      steps.back().shownAt.push_back(number);
    }
  }
  return steps;
}

// `command` with each path that starts with `from` (a word of its own, or after '=') starting with
// `to` instead.
std::string Rooted(std::string command, const std::string& from, const std::string& to) {
  for (size_t at = command.find(from); at != std::string::npos; at = command.find(from, at)) {
    if (at != 0 && command[at - 1] != ' ' && command[at - 1] != '=') {
      at += from.size();
      continue;
    }
    command.replace(at, from.size(), to);
    at += to.size();
  }
  return command;
}

// The command as the tour's reader runs it from the checkout, here with this build's paths and
// the checkout's scripts.
std::string Local(const std::string& command) {
  return Rooted(Rooted(command, "build/", std::string(CORVANIX_BUILD_DIR) + "/"), "scripts/",
                std::string(CORVANIX_SOURCE_DIR) + "/scripts/");
}

// The line with every run of digits replaced by one '#': two lines that differ only in their
// numbers (times, counts, addresses in decimal) read the same.
std::string Shape(const std::string& line) {
  std::string out;
  for (char c : line) {
    const bool digit = c >= '0' && c <= '9';
    if (!digit)
      out += c;
    else if (out.empty() || out.back() != '#')
      out += '#';
  }
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ReadmeTour, EveryShownCommandGivesTheOutputShown) {
  const std::string path = std::string(CORVANIX_SOURCE_DIR) + "/README.md";
  std::ifstream file(path);
  std::stringstream readme;
  readme << file.rdbuf();
  const std::vector<Step> steps = TourSteps(readme.str());
  const char* mode = std::getenv("CORVANIX_README_TOUR");
  const bool rewrite = mode != nullptr && std::string(mode) == "rewrite";
  std::vector<std::string> readmeLines = Lines(readme.str());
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
    for (size_t k = 0; k < step.shown.size(); ++k) {
      const std::string& want = step.shown[k];
      if (want == "...") continue;
      size_t at = next;
      while (at < lines.size() && lines[at] != want) ++at;
      if (rewrite && at == lines.size()) {
        size_t shaped = next;
        while (shaped < lines.size() && Shape(lines[shaped]) != Shape(want)) ++shaped;
        if (shaped < lines.size()) readmeLines[step.shownAt[k]] = lines[at = shaped];
      }
      next = at;
      EXPECT_LT(next, lines.size()) << "$ " << step.command << "\nshows the line\n"
                                    << want << "\nwhich its output does not have (in this order):\n"
                                    << r.out;
      if (next < lines.size()) ++next;
    }
  }
  std::filesystem::remove_all(dir);
  if (rewrite) {
    std::string text;
    for (const std::string& line : readmeLines) text += line + "\n";
    std::ofstream(path, std::ios::trunc) << text;
  }
}

}  // namespace
