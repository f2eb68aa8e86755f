// `corvanix ovmf`: the DXE images under OVMF in QEMU, compared with the simulator.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace corvanix {

struct OvmfCommand {
  bool json = false;            // print one JSON object (the figures included) instead of lines
  std::string timeout = "120";  // seconds QEMU may run
  std::string firmwareDir = "/usr/share/OVMF";
  std::string keep;  // keep the drive, the variable store copy and the console here
  std::string dispatch =
      "ovmf";  // "ovmf": OVMF's dispatcher over the volume; "plan": file by file; "reverse"
  std::vector<std::string> sets;  // outside.NAME=late|absent
  CLI::App* app = nullptr;
};

// Adds the subcommand and its options to `parent`.
void AddOvmfCommand(CLI::App& parent, OvmfCommand& command);

// Exit status: 0 when OVMF and the simulator agree; 1 with the first difference, or when the
// run failed (timed out, printed nothing usable); 2 on a bad option or a missing QEMU, OVMF or
// build.
int RunOvmfCommand(const OvmfCommand& command);

}  // namespace corvanix
