// corvanix coverage --out DIR [--paths FILE] [boot options]: which lines of each image one or
// several boots ran, from the blocks the emulator ran and the images' side files.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "BootOptions.h"
#include "Command.h"
#include "Core/Files.h"
#include "Core/Output.h"
#include "Core/Signals.h"
#include "Debug/Coverage.h"
#include "Debug/Execution.h"
#include "Engine/ImageEngine.h"
#include "Engine/ModuleCatalog.h"

extern char** environ;

namespace corvanix {

namespace {

constexpr uint64_t kMaxPathsFile = 1 << 20;
constexpr size_t kMaxBoots = 10000;

struct CoverageOptions {
  BootOptions boot;
  std::string out;
  std::string paths;
  bool noHtml = false;
};

// The boot options a command line or a line of the paths file may give.
void AddPathOptions(CLI::App* app, BootOptions& o) {
  AddBootOptions(app, o);
  app->add_option("--ready-to-boot", o.readyToBoot, "how many times to signal ready-to-boot")
      ->capture_default_str();
  app->add_option("--smi", o.smi, "raise the Y2K-rollover SMI after DXE: y2k (once) or y2k:N");
}

struct PathBoot {
  std::string name;
  BootOptions options;
};

bool GoodName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

// The paths file: a boot a line, "NAME: OPTIONS" or just OPTIONS (named boot-N), the options as
// `corvanix boot` takes them; `#` starts a comment. A line's options come after the command
// line's: they replace what it gave, and its --set settings come after the command line's.
Result<std::vector<PathBoot>> ReadPaths(const std::string& path, const BootOptions& base) {
  auto text = ReadFileBounded(path, "the paths file", kMaxPathsFile);
  if (!text.ok()) return Fail(text.error());
  std::vector<PathBoot> out;
  std::set<std::string> names;
  size_t number = 0;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(start, end - start);
    start = end + 1;
    ++number;
    const std::string where = path + ":" + std::to_string(number) + ": ";
    if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) continue;
    line = line.substr(first);
    std::string name = "boot-" + std::to_string(out.size() + 1);
    if (size_t colon = line.find(':');
        colon != std::string::npos && line[0] != '-' && line.find_first_of(" \t") > colon) {
      name = line.substr(0, colon);
      line = line.substr(colon + 1);
      if (!GoodName(name))
        return Fail(where + "the boot name '" + name +
                    "' is not letters, digits, '-', '_' and '.' (up to 64)");
    }
    if (!names.insert(name).second) return Fail(where + "a second boot named '" + name + "'");
    if (out.size() == kMaxBoots) return Fail(where + "more than " + std::to_string(kMaxBoots) + " boots");
    PathBoot boot{name, base};
    CLI::App app("a boot of the paths file");
    AddPathOptions(&app, boot.options);
    try {
      app.parse(line, false);
    } catch (const CLI::ParseError& e) {
      return Fail(where + e.what());
    }
    if (app.count("--set") != 0) {
      std::vector<std::string> sets = base.sets;
      sets.insert(sets.end(), boot.options.sets.begin(), boot.options.sets.end());
      boot.options.sets = std::move(sets);
    }
    out.push_back(std::move(boot));
  }
  if (out.empty()) return Fail(path + ": no boot in it (a line each: [NAME:] boot options)");
  return out;
}

// Runs genhtml (Debian's lcov) on the tracefile; its own messages go to standard error.
Result<void> RunGenhtml(const std::string& tracefile, const std::string& folder) {
  std::vector<std::string> args = {"genhtml",
                                   "--quiet",
                                   "--output-directory",
                                   folder,
                                   "--title",
                                   "Corvanix 4500 images",
                                   "--ignore-errors",
                                   "source",
                                   tracefile};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // In a process group of its own, which the signal policy ends with the run, and killed with the
  // run when that is killed outright. A failed exec is told through a pipe closed on exec.
  int told[2];
  if (pipe2(told, O_CLOEXEC) != 0)
    return Fail(std::string("genhtml: cannot make a pipe: ") + std::strerror(errno));
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(told[0]);
    close(told[1]);
    return Fail(std::string("genhtml: cannot start it: ") + std::strerror(errno));
  }
  if (pid == 0) {
    setpgid(0, 0);
    EndWithParent(parent);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    execvp("genhtml", argv.data());
    const int error = errno;
    (void)!write(told[1], &error, sizeof error);
    _exit(127);
  }
  setpgid(pid, pid);
  const int group = RegisterChildGroup(pid);
  close(told[1]);
  int execError = 0;
  const bool failed = read(told[0], &execError, sizeof execError) == sizeof execError;
  close(told[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ForgetChildGroup(group);
  if (failed)
    return Fail("genhtml (Debian's lcov package) cannot be run, so there is no HTML report: " +
                std::string(std::strerror(execError)));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Fail("genhtml failed on " + tracefile + " (exit " +
                std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) + ")");
  return Ok{};
}

int RefuseCoverage(const std::string& message) {
  std::fprintf(stderr, "corvanix: coverage: %s\n", message.c_str());
  return 2;
}

int RunCoverage(const CoverageOptions& o) {
  if (o.out.empty()) return RefuseCoverage("--out DIR is needed");
  const BuildPaths paths = FindBuildPaths();
  if (auto dir = CheckOutputFolder(o.out, "--out", paths.buildDir); !dir.ok())
    return RefuseCoverage(dir.error());
  std::vector<PathBoot> boots;
  if (o.paths.empty()) {
    boots.push_back({"boot", o.boot});
  } else {
    auto read = ReadPaths(o.paths, o.boot);
    if (!read.ok()) return RefuseCoverage(read.error());
    boots = std::move(*read);
  }
  std::vector<BootRequest> requests;
  for (const PathBoot& b : boots) {
    if (b.options.engine != "image")
      return RefuseCoverage(b.name + ": coverage is of the real images: it needs --engine image");
    BootRequest r;
    if (!MakeRequest(b.options, &r)) return RefuseCoverage(b.name + ": the boot options above are refused");
    requests.push_back(std::move(r));
  }
  auto catalog = LoadCatalog(paths.Manifest());
  if (!catalog.ok()) return RefuseCoverage(catalog.error());
  std::vector<CoveredImage> images;
  for (const ModuleDescription& m : *catalog)
    if (!m.test) images.push_back({m.name, paths.Image(m.name), paths.DebugFile(m.name)});

  std::error_code made;
  std::filesystem::create_directories(o.out + "/drcov", made);
  if (made) return RefuseCoverage("--out '" + o.out + "': cannot make its drcov folder: " + made.message());

  Coverage coverage(images);
  ExecutionRecorder recorder;
  SetBootRecorder(&recorder);
  int status = 0;
  {
    ImageWarmStart warm;
    warm.LeaveEmulatorsToProcessExit();
    for (size_t i = 0; i < boots.size(); ++i) {
      const BootResult result = RunBoot(requests[i]);
      std::vector<PhaseRecord> phases = recorder.TakePhases();
      if (result.setupFailed) {
        std::fprintf(stderr, "corvanix: coverage: %s: %s\n", boots[i].name.c_str(), result.outcome.c_str());
        status = 1;
        continue;
      }
      std::printf("%-24s %s\n", boots[i].name.c_str(), result.outcome.c_str());
      coverage.AddBoot(phases);
      const std::string drcov = o.out + "/drcov/" + boots[i].name + ".drcov";
      if (auto w = WriteOutputFile(drcov, Coverage::Drcov(phases), "drcov log '" + drcov + "'"); !w.ok()) {
        SetBootRecorder(nullptr);
        return RefuseCoverage(w.error());
      }
    }
  }
  SetBootRecorder(nullptr);

  const std::string tracefile = o.out + "/coverage.info";
  if (auto w = WriteOutputFile(tracefile, coverage.Lcov("corvanix"), "tracefile '" + tracefile + "'");
      !w.ok())
    return RefuseCoverage(w.error());
  std::string missed;
  std::printf("\n%-24s %17s %17s\n", "MODULE", "LINES RUN", "FUNCTIONS RUN");
  size_t lines = 0, linesHit = 0;
  for (const ModuleCoverage& m : coverage.Summary()) {
    if (!m.symbols) {
      std::printf("%-24s   (no side file: build/fw/%s.debug)\n", m.name.c_str(), m.name.c_str());
      continue;
    }
    lines += m.lines;
    linesHit += m.linesHit;
    char l[32], f[32];
    std::snprintf(
        l, sizeof l, "%zu/%zu %3.0f%%", m.linesHit, m.lines,
        m.lines == 0 ? 0.0 : 100.0 * static_cast<double>(m.linesHit) / static_cast<double>(m.lines));
    std::snprintf(f, sizeof f, "%zu/%zu", m.functionsHit, m.functions);
    std::printf("%-24s %17s %17s\n", m.name.c_str(), l, f);
    for (const std::string& where : m.missed) missed += m.name + "  " + where + "\n";
  }
  std::printf("%-24s %10zu/%zu\n", "all images", linesHit, lines);
  const std::string missedFile = o.out + "/not-run.txt";
  if (auto w = WriteOutputFile(missedFile, missed, "'" + missedFile + "'"); !w.ok())
    return RefuseCoverage(w.error());
  std::printf("\n%s: lcov tracefile; %s/drcov: a drcov log per boot; %s: the lines no boot ran\n",
              tracefile.c_str(), o.out.c_str(), missedFile.c_str());
  if (!o.noHtml) {
    if (auto html = RunGenhtml(tracefile, o.out + "/html"); !html.ok()) {
      std::fprintf(stderr, "corvanix: coverage: %s\n", html.error().c_str());
      return 1;
    }
    std::printf("%s/html/index.html: the HTML report (genhtml)\n", o.out.c_str());
  }
  return status;
}

}  // namespace

Command AddCoverageCommand(CLI::App& parent) {
  auto o = std::make_shared<CoverageOptions>();
  CLI::App* app =
      parent.add_subcommand("coverage", "which lines of each image the boots ran (lcov, HTML, drcov)");
  AddPathOptions(app, o->boot);
  app->add_option("--out", o->out, "the folder for coverage.info, html/, drcov/ and not-run.txt")->required();
  app->add_option("--paths", o->paths,
                  "a file of boots, one a line: [NAME:] boot options, e.g. 's3: --mode s3' (# comments)");
  app->add_flag("--no-html", o->noHtml, "leave out the HTML report (genhtml)");
  app->footer(R"(Examples:
  corvanix coverage --out cov                           one boot, as corvanix boot makes it
  corvanix coverage --out cov --set ec.regs.13=0x04     the power-event path
  corvanix coverage --out cov --paths scripts/coverage-paths.txt   the README's scenario paths)");
  return {app, [o] { return RunCoverage(*o); }};
}

}  // namespace corvanix
