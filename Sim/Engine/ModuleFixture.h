// What the PEI and DXE module fixtures share: the board built from KEY=VALUE settings, its trace,
// the boot mode, and the module catalog of the build whose host modules they load.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Engine/ModuleCatalog.h"
#include "Engine/Platform.h"

namespace corvanix {

class ModuleFixture {
 public:
  ModuleFixture(const ModuleFixture&) = delete;
  ModuleFixture& operator=(const ModuleFixture&) = delete;

  Platform& platform() { return *platform_; }
  Board& board() { return platform_->board; }
  // Events of one kind ("io", "ec", "ppi", ...), or all with "".
  std::vector<nlohmann::ordered_json> Events(std::string_view kind = "") const;

 protected:
  // `assignments` are KEY=VALUE board settings; a bad one, or a build without its module catalog,
  // ends the test program with a message naming `fixture` and the cause (tests pass only good
  // ones). The board starts in `phase`.
  ModuleFixture(const char* fixture, const std::vector<std::string>& assignments, uint32_t bootMode,
                Phase phase);
  ~ModuleFixture();

  // The catalog's description of a module; a name it does not have is fatal.
  const ModuleDescription& Describe(const std::string& module) const;
  [[noreturn]] void Fatal(const std::string& what) const;

  const BuildPaths paths_;
  std::unique_ptr<Platform> platform_;

 private:
  const char* fixture_;
  std::vector<ModuleDescription> catalog_;
};

}  // namespace corvanix
