#include "FvCommand.h"

#include <cstdio>
#include <memory>

#include <CLI/CLI.hpp>

#include "Board/Settings.h"
#include "Command.h"
#include "Core/Output.h"
#include "Fv/CatalogVolume.h"

namespace corvanix {

int RunFvCommand(const FvCommand& command) {
  if (!command.list.empty()) {
    auto volume = fv::ReadVolumeFile(command.list);
    if (!volume.ok()) {
      // A file that is not a volume is bad input, as it is for boot --fv.
      std::fprintf(stderr, "corvanix: %s\n", volume.error().c_str());
      return 2;
    }
    if (command.report == "json") {
      std::printf("%s\n", fv::VolumeReport(*volume).dump(2).c_str());
    } else {
      std::fputs(fv::ListVolume(*volume).c_str(), stdout);
    }
    return 0;
  }
  auto settings =
      Settings::Layered(command.board.empty() ? std::nullopt : std::optional(command.board), command.sets);
  if (!settings.ok()) {
    std::fprintf(stderr, "corvanix: %s\n", settings.error().c_str());
    return 2;
  }
  BuildPaths paths = FindBuildPaths();
  // The volume is this command's product, the one file of the build folder it may write; every
  // other file there (images, the module list) and the board file are its inputs.
  const std::string out = command.out.empty() ? paths.Volume() : command.out;
  std::vector<FileUse> uses = {{paths.Manifest(), "the module list", false}};
  if (!command.board.empty()) uses.push_back({command.board, "--board", false});
  uses.push_back({out, "--out", true, SameFile(out, paths.Volume())});
  if (auto checked = CheckOutputs(uses, paths.buildDir); !checked.ok()) {
    std::fprintf(stderr, "corvanix: %s\n", checked.error().c_str());
    return 2;
  }
  auto catalog = LoadCatalog(paths.Manifest());
  if (!catalog.ok()) {
    std::fprintf(stderr, "corvanix: %s\n", catalog.error().c_str());
    return 2;
  }
  auto files = CatalogVolumeFiles(*catalog, paths);
  if (!files.ok()) {
    std::fprintf(stderr, "corvanix: %s\n", files.error().c_str());
    return 2;
  }
  auto packed = fv::PackVolumeEndingAt(*files, settings->Uint("fv.top"));
  if (!packed.ok()) {
    // What the packer refuses is the placement asked for (fv.top); nothing was written.
    std::fprintf(stderr, "corvanix: %s\n", packed.error().c_str());
    return 2;
  }
  // What was packed must read back: the same parser guards every boot from the volume.
  auto parsed = fv::ParseVolume(*packed, out);
  if (!parsed.ok()) {
    std::fprintf(stderr, "corvanix: the packed volume does not read back: %s\n", parsed.error().c_str());
    return 1;
  }
  auto written =
      WriteOutputFile(out, std::string_view(reinterpret_cast<const char*>(packed->data()), packed->size()),
                      "the volume '" + out + "'");
  if (!written.ok()) {
    std::fprintf(stderr, "corvanix: %s\n", written.error().c_str());
    return 1;
  }
  if (command.report == "json") {
    nlohmann::ordered_json report = fv::VolumeReport(*parsed);
    report["path"] = out;
    std::printf("%s\n", report.dump(2).c_str());
  } else {
    std::printf("%s: %zu files, %zu bytes\n", out.c_str(), parsed->files.size(), packed->size());
  }
  return 0;
}

Command AddFvCommand(CLI::App& parent) {
  auto fv = std::make_shared<FvCommand>();
  CLI::App* app = parent.add_subcommand("fv", "build the firmware volume from the images, or list one");
  app->add_option("--out", fv->out, "where to write the volume (default: build/fw/Corvanix4500.fv)");
  app->add_option("--list", fv->list, "list the files of this volume instead");
  app->add_option("--report", fv->report, "json: print the image and volume sizes")
      ->check(CLI::IsMember({"json"}));
  app->add_option("--board", fv->board, "board settings file (JSON); fv.top places the volume");
  app->add_option("--set", fv->sets, "a board setting KEY=VALUE, e.g. fv.top=0xFFF00000");
  return {app, [fv] { return RunFvCommand(*fv); }};
}

}  // namespace corvanix
