#include "FvCommand.h"

#include <cstdio>
#include <fstream>
#include <memory>

#include <CLI/CLI.hpp>

#include "Board/Settings.h"
#include "Command.h"
#include "Fv/CatalogVolume.h"

namespace corvanix {

namespace {

// Writes the volume next to its destination, then moves it there, so that a failed write never
// leaves a partial volume behind. Errors: the file cannot be written or moved.
Result<void> WriteVolume(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::string temp = path + ".partial";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      std::remove(temp.c_str());
      return Fail("cannot write the volume '" + path + "'");
    }
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    return Fail("cannot write the volume '" + path + "'");
  }
  return Ok{};
}

}  // namespace

int RunFvCommand(const FvCommand& command) {
  if (!command.list.empty()) {
    auto volume = fv::ReadVolumeFile(command.list);
    if (!volume.ok()) {
      std::fprintf(stderr, "corvanix: %s\n", volume.error().c_str());
      return 1;
    }
    if (command.report == "json") {
      std::printf("%s\n", fv::VolumeReport(*volume).dump(2).c_str());
    } else {
      std::fputs(fv::ListVolume(*volume).c_str(), stdout);
    }
    return 0;
  }
  auto settings = Settings::Layered(command.board.empty() ? std::nullopt : std::optional(command.board),
                                    command.sets);
  if (!settings.ok()) {
    std::fprintf(stderr, "corvanix: %s\n", settings.error().c_str());
    return 2;
  }
  BuildPaths paths = FindBuildPaths();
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
    std::fprintf(stderr, "corvanix: %s\n", packed.error().c_str());
    return 1;
  }
  std::string out = command.out.empty() ? paths.Volume() : command.out;
  // What was packed must read back: the same parser guards every boot from the volume.
  auto parsed = fv::ParseVolume(*packed, out);
  if (!parsed.ok()) {
    std::fprintf(stderr, "corvanix: the packed volume does not read back: %s\n", parsed.error().c_str());
    return 1;
  }
  auto written = WriteVolume(out, *packed);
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
