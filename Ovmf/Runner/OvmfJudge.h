// OVMF as the second judge of the DXE drivers: the same 23 images run under OVMF in QEMU (a UEFI
// core written by others) and under the simulator's DXE core, on the same board inputs, and what
// each side saw is compared: every driver's entry status and the handles it made, every
// published interface's bytes (pointers as image and offset), the EC writes of two ready-to-boot
// signals, the board ports the drivers read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Core/Result.h"

namespace corvanix::ovmf {

struct DriverResult {
  std::string name;
  uint64_t load = 0;  // LoadImage's status (always 0 on the simulator, which loads every image first)
  uint64_t status = 0;
  uint64_t handles = 0;  // handles the entry point made
};

struct Piece {
  std::vector<uint8_t> bytes;        // pointer slots hold the offset of their target in its image
  std::vector<std::string> targets;  // per pointer slot: the image it points into, or ""
  std::string error;                 // set when the piece could not be reached
};

struct InterfaceResult {
  bool installed = false;
  bool null = false;  // installed with a NULL interface
  std::vector<Piece> pieces;
};

struct EcWrite {
  std::string writer;  // the driver that called WriteRegister
  uint32_t reg = 0;
  uint32_t value = 0;
};

// What one side saw.
struct Observation {
  std::map<uint16_t, uint8_t> ports;  // the ports the drivers read, before any driver ran
  std::vector<DriverResult> outside;  // the run's own components (OVMF side)
  std::vector<DriverResult> drivers;  // in dispatch order
  std::vector<std::string> blocked;
  bool smmBaseInstalled = false;
  std::map<std::string, InterfaceResult> interfaces;  // by name
  std::vector<uint64_t> readyToBoot;                  // status of each signal
  std::vector<EcWrite> ecWrites;                      // in call order
  uint64_t ecLost = 0;
  bool ended = false;  // the run got to its end
};

// The lines the loader application printed, picked out of the console output. Errors: no line
// at all, a line that is not a JSON object of a known kind, or a run that did not get to its end
// (the message then says where it stopped).
Result<Observation> ParseOvmfConsole(const std::string& console);

// The first difference between the two sides, in the order ports, drivers, SMM base,
// interfaces, ready-to-boot, EC writes; nothing when they agree. Names the driver, the protocol
// and piece with the first differing byte, or the EC write.
//
// EC writes are compared driver by driver: each driver's writes, in its call order, must be
// the same on both. How the writes of different drivers interleave is not compared: when a
// ready-to-boot signal runs several notifications at one TPL, UEFI leaves their order to the core
// (OVMF runs the last one created first, the simulator the first one); NotificationOrder says so.
std::optional<std::string> FirstDifference(const Observation& ovmf, const Observation& simulator);

// A readable note when the two sides ran the EC-writing notifications in different orders.
std::optional<std::string> NotificationOrder(const Observation& ovmf, const Observation& simulator);

// The simulator configured as the QEMU machine answers (no Framework SMM base or ICHn dispatch,
// the ports the drivers read answering 0xFF as unassigned ports do), booted on the image engine
// from the build's images, with two ready-to-boot signals after DXE dispatch.
struct SimulatorSide {
  Observation observation;
  uint64_t smiRegistrations = 0;  // ICHn handler registrations (the QEMU machine has no SMM base)
  double seconds = 0;             // wall time of the boot
};
Result<SimulatorSide> RunSimulatorSide();
// The settings that make the simulated board answer as the QEMU machine does.
std::vector<std::string> QemuMachineSettings();

struct OvmfOptions {
  std::string firmwareDir = "/usr/share/OVMF";  // OVMF_CODE_4M.fd and OVMF_VARS_4M.fd
  std::string qemu = "qemu-system-x86_64";
  unsigned timeoutSeconds = 120;  // QEMU is killed after this long
  // Images to put on the drive in place of the build's (tests: a copy with one byte changed).
  std::map<std::string, std::string> replaceImages;
  std::string workDir;  // where the drive folder, the variable store copy and the console go;
                        // empty: a fresh folder under the system's temporary directory
};

struct OvmfSide {
  Observation observation;
  std::string console;  // everything QEMU printed
  double seconds = 0;   // wall time of the QEMU run
};
// Builds the drive (\EFI\BOOT\BOOTX64.EFI, \CORVANIX\*.efi) and boots OVMF on it. Errors: a
// missing QEMU or OVMF, a missing image, a run that timed out or printed nothing usable (with the
// last console lines).
Result<OvmfSide> RunOvmfSide(const OvmfOptions& options);

struct Judgement {
  std::optional<std::string> difference;  // nothing when OVMF and the simulator agree
  OvmfSide ovmf;
  SimulatorSide simulator;
};
Result<Judgement> Judge(const OvmfOptions& options);

// Where the build put the loader application and the run's components (build/ovmf).
std::string OvmfImageDir();

}  // namespace corvanix::ovmf
