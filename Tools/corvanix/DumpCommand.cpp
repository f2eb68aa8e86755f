// corvanix dump: boot, then print the bytes of a published interface.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "BootOptions.h"
#include "Command.h"
#include "Help.h"
#include "DecodeCommand.h"
#include "Engine/Interfaces.h"
#include "Engine/Operations.h"
#include "Engine/OutsideRequests.h"

namespace corvanix {

namespace {

// The most bytes one dump prints: far beyond any use, and a bound on what a typing slip can cost.
constexpr uint64_t kMaxDumpLength = 1 << 20;

struct DumpOptions {
  BootOptions boot;
  std::string target, phase, path;
  std::string length = "16";
  bool decode = false;
};

std::vector<uint64_t> ParsePath(const std::string& text, bool* ok) {
  std::vector<uint64_t> out;
  *ok = true;
  size_t start = 0;
  while (!text.empty() && start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    auto v = ParseInteger(piece);
    if (!v.ok()) {
      std::fprintf(stderr, "corvanix: --path: %s\n", v.error().c_str());
      *ok = false;
      return {};
    }
    out.push_back(*v);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Which phase an interface lives in when --phase is not given.
std::string DefaultPhase(const std::string& name) {
  return name.size() > 4 && name.compare(name.size() - 4, 4, "_PPI") == 0 ? "pei" : "dxe";
}

int RunDump(const DumpOptions& o) {
  BootRequest r;
  if (!MakeRequest(o.boot, &r)) return 2;
  if (o.decode) return RunDecodedDump(o.target, o.phase, std::move(r));
  uint64_t length = 0;
  if (!ParseBounded("--length", o.length, kMaxDumpLength, &length)) return 2;
  bool ok;
  std::vector<uint64_t> path = ParsePath(o.path, &ok);
  if (!ok) return 2;
  std::string phase = o.phase.empty() ? DefaultPhase(o.target) : o.phase;
  if (auto guid = InterfaceGuid(o.target); !guid.ok()) {
    std::fprintf(stderr, "corvanix: %s\n", UnknownInterface(o.target).c_str());
    return 2;
  }
  OutsideAnswer dumped =
      DumpAfterBoot(std::move(r), o.target, phase == "pei" ? Phase::Pei : Phase::Dxe, path, length);
  if (!dumped.booted()) return Report(dumped.boot, false);
  if (!dumped.answer.ok()) {
    std::fprintf(stderr, "corvanix: %s\n", dumped.answer.error().c_str());
    return 1;
  }
  const std::vector<uint8_t> bytes = dumped.answer->get<std::vector<uint8_t>>();
  std::printf("%s\n", HexString(bytes).c_str());
  return 0;
}

}  // namespace

Command AddDumpCommand(CLI::App& parent) {
  auto o = std::make_shared<DumpOptions>();
  CLI::App* app = parent.add_subcommand("dump", "boot, then print the bytes of a published interface");
  app->add_option("target", o->target, "interface name (TOKEN_MAP_PROTOCOL) or GUID")->required();
  AddBootOptions(app, o->boot);
  app->add_option("--phase", o->phase, "pei or dxe (default: from the name)")
      ->check(CLI::IsMember({"pei", "dxe"}));
  app->add_option("--path", o->path, "pointer offsets to follow, OFF[,OFF...]");
  app->add_option("--length", o->length, "bytes to print")->capture_default_str();
  app->add_flag("--decode", o->decode, "print the structure as named fields and rows instead of bytes")
      ->excludes("--path")
      ->excludes("--length");
  return {app, [o] { return RunDump(*o); }};
}

}  // namespace corvanix
