// Where each image of a boot was loaded, as `corvanix boot --json` (each module's "image") and
// `corvanix boot --images` report it: checked against code that really ran there, the pc of a
// hang, read through the image's side file by llvm-symbolizer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CliRun.h"
#include "Image/PeImage.h"

namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The JSON object of `boot --json` in output that may also hold standard error.
nlohmann::json Record(const std::string& out) {
  const size_t at = out.rfind('{', 0) == 0 ? 0 : out.find("\n{") + 1;
  return nlohmann::json::parse(out.substr(at, out.find('\n', at) - at), nullptr, false);
}

unsigned long long Number(const std::string& hex) { return std::strtoull(hex.c_str(), nullptr, 16); }

// The pc a hang diagnosis names ("..., pc 0x19009024C; watchdog: ...").
unsigned long long HangPc(const std::string& out) {
  const size_t at = out.find(", pc 0x");
  return at == std::string::npos ? 0 : Number(out.substr(at + 5));
}

// A hang in a PEI module and one in a DXE driver: the module's reported base, taken from a
// `boot --json` with the same settings (the loader places the images the same way every boot),
// puts the pc of the hang in the function the diagnosis names, as llvm-symbolizer reads the side
// file at the address the shipped image gives that code.
TEST(ImagesCli, TheReportedBaseIsWhereTheModuleCodeRan) {
  const struct {
    const char* module;
    const char* phase;
    std::string hang;      // corvanix arguments of a run that hangs in the module's code
    std::string settings;  // the same boot's settings, for boot --json
    std::vector<std::string> named;  // what llvm-symbolizer names at the pc
  } kCases[] = {
      {"SioEcPei", "pei", "boot --quiet --set ec.status=stuck:0x00", "--set ec.status=stuck:0x00",
       {"IoRead8", "PortIoLibFw.cpp:3"}},
      {"HaltLoopDxe", "dxe", "call HALT_LOOP_PROTOCOL.Halt --set watchdog.accesses=50000",
       "--set watchdog.accesses=50000", {"Halt", "HaltLoopDxe.cpp:17"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.module);
    const CliRun hang = Corvanix(c.hang);
    ASSERT_EQ(hang.exit, 1) << hang.out;
    const unsigned long long pc = HangPc(hang.out);
    ASSERT_NE(pc, 0u) << hang.out;

    const CliRun booted = Corvanix("boot --json " + c.settings);
    const nlohmann::json j = Record(booted.out);
    ASSERT_TRUE(j.is_object()) << booted.out;
    const nlohmann::json* image = nullptr;
    for (const auto& m : j["modules"])
      if (m["name"] == c.module && m["phase"] == c.phase) image = &m["image"];
    ASSERT_NE(image, nullptr) << j["modules"].dump();
    ASSERT_TRUE(image->is_object()) << image->dump();
    const unsigned long long base = Number((*image)["base"]);
    const unsigned long long first = image->contains("first") ? Number((*image)["first"]) : base;
    const unsigned long long size = (*image)["size"];
    EXPECT_GE(first, base);
    EXPECT_GE(pc, first);
    EXPECT_LT(pc, base + size);

    const std::string fw = std::string(CORVANIX_BUILD_DIR) + "/fw/" + c.module;
    const std::string file = Read(fw + ".efi");
    auto pe = corvanix::ParsePeImage(std::vector<uint8_t>(file.begin(), file.end()));
    ASSERT_TRUE(pe.ok()) << pe.error();
    const CliRun sym = Shell("llvm-symbolizer --obj=" + fw + ".debug --output-style=GNU " +
                             std::to_string(pe->preferredBase + (pc - base)));
    ASSERT_EQ(sym.exit, 0) << sym.out;
    for (const std::string& n : c.named) EXPECT_NE(sym.out.find(n), std::string::npos) << n << "\n" << sym.out;
  }
}

// The readable form lists the same loads; the native engine's modules (host code) have none; what
// --images cannot do is refused.
TEST(ImagesCli, TheTableAgreesAndTheNativeEngineHasNoLoads) {
  const CliRun table = Corvanix("boot --quiet --images");
  ASSERT_EQ(table.exit, 0) << table.out;
  const nlohmann::json j = Record(Corvanix("boot --json").out);
  ASSERT_TRUE(j.is_object());
  size_t rows = 0;
  for (const auto& m : j["modules"]) {
    ASSERT_TRUE(m.contains("image")) << m.dump();
    const std::string phase = m["phase"] == "pei" ? "PEI" : "DXE";  // an SMM instance is a DXE load
    const std::string base = m["image"]["base"];
    const std::string name = m["name"];
    EXPECT_NE(table.out.find(phase + "    " + name), std::string::npos) << name << "\n" << table.out;
    EXPECT_NE(table.out.find(" " + base + " "), std::string::npos) << name << " " << base << "\n" << table.out;
    ++rows;
  }
  EXPECT_GT(rows, 20u);

  const nlohmann::json native = Record(Corvanix("boot --json --engine native").out);
  ASSERT_TRUE(native.is_object());
  ASSERT_FALSE(native["modules"].empty());
  for (const auto& m : native["modules"]) EXPECT_FALSE(m.contains("image")) << m.dump();

  const struct {
    const char* args;
    const char* message;
  } kRefused[] = {
      {"--engine native", "it needs --engine image"},
      {"--json", "leave out --json"},
      {"--repeat 2", "the loads of one boot"},
  };
  for (const auto& c : kRefused) {
    const CliRun r = Corvanix(std::string("boot --images ") + c.args);
    EXPECT_EQ(r.exit, 2) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
    EXPECT_EQ(r.out.find("side file"), std::string::npos) << r.out;
  }
}

}  // namespace
