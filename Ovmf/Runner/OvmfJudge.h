// OVMF as the second judge of the DXE drivers: the same images run under OVMF in QEMU (a UEFI
// core written by others) and under the simulator's DXE core, on the same board inputs, and what
// each side saw is compared: which drivers ran, every driver's entry status and the handles it
// made, every published interface's bytes (pointers as image and offset), the EC writes of two
// ready-to-boot signals, the board ports the drivers read.
//
// By default OVMF's own DXE dispatcher is given the firmware volume and picks the order itself,
// evaluating every DEPEX; with the plan dispatch the loader application runs the drivers' files
// one by one in volume order. The two sides may choose different orders: the comparison is of
// what each driver did, not of when.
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
  // False when only the entry's outcome is known, not its status: a driver OVMF's dispatcher ran
  // stays loaded (`status` 0) unless its entry returned an error (`status` kUnknownError).
  bool statusKnown = true;
  uint64_t handles = 0;  // handles the entry point made
  unsigned round = 1;    // the dispatch that ran it: 2 for one after late outside components
};
inline constexpr uint64_t kUnknownError = 0x8000000000000000ULL;

// A driver of the volume that a dispatcher left: why, and for OVMF the DEPEX it found false.
struct BlockedDriver {
  std::string name;
  std::string why;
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
  std::vector<BlockedDriver> blocked;
  std::string dispatch;                  // OVMF side: "ovmf" or "plan"
  std::vector<uint64_t> dispatchStatus;  // OVMF side, core dispatch: Dispatch's status per round
  uint64_t dispatchTicks = 0;            // OVMF side: time-stamp counter ticks of the dispatch rounds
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
// The last `count` lines of a console that are not empty, each on a line of its own after "\n  ",
// for a message that quotes where a run stopped.
std::string LastConsoleLines(const std::string& console, size_t count);
inline constexpr size_t kQuotedConsoleLines = 8;

// The first difference between the two sides, in the order ports, drivers, SMM base,
// interfaces, ready-to-boot, EC writes; nothing when they agree. Names the driver, the protocol
// and piece with the first differing byte, or the EC write.
//
// EC writes are compared driver by driver: each driver's writes, in its call order, must be
// the same on both. How the writes of different drivers interleave is not compared: when a
// ready-to-boot signal runs several notifications at one TPL, UEFI leaves their order to the core
// (OVMF runs the last one created first, the simulator the first one); NotificationOrder says so.
std::optional<std::string> FirstDifference(const Observation& ovmf, const Observation& simulator);
// The interfaces FirstDifference walks, by name, in the order it walks them: every interface a
// DXE driver of the boot produces (the build's interface list).
std::vector<std::string> ComparedInterfaces();

// A readable note when the two sides ran the EC-writing notifications in different orders.
std::optional<std::string> NotificationOrder(const Observation& ovmf, const Observation& simulator);
// A readable note when the two sides dispatched the drivers in different orders: the first step
// where they part.
std::optional<std::string> DispatchOrderNote(const Observation& ovmf, const Observation& simulator);
std::vector<std::string> DispatchOrder(const Observation& o);

// How the run is set up, on both sides.
struct RunSetup {
  bool planDispatch = false;  // the loader application dispatches in plan order, not OVMF's core
  bool reversePlan = false;   // with planDispatch: the plan's files tried last to first
  // Outside components by the simulator's name (ec_register_protocol, token_registry): "late"
  // (installed once the first dispatch is over, then a second dispatch) or "absent".
  std::map<std::string, std::string> outside;
  std::string volume;  // a volume to give both sides in place of the build's; empty: the build's
};
// Reads one `outside.NAME=late|absent` setting into `setup`. Errors name the setting and what
// the run accepts.
Result<void> AddOutsideSetting(const std::string& setting, RunSetup* setup);

// The simulator configured as the QEMU machine answers (no Framework SMM base or ICHn dispatch,
// the ports the drivers read answering 0xFF as unassigned ports do), booted on the image engine
// from the build's images, with two ready-to-boot signals after DXE dispatch.
struct SimulatorSide {
  Observation observation;
  uint64_t smiRegistrations = 0;  // ICHn handler registrations (the QEMU machine has no SMM base)
  double seconds = 0;             // wall time of the boot
};
Result<SimulatorSide> RunSimulatorSide(const RunSetup& setup = {});
// The settings that make the simulated board answer as the QEMU machine does.
std::vector<std::string> QemuMachineSettings();

struct OvmfOptions {
  std::string firmwareDir = "/usr/share/OVMF";  // OVMF_CODE_4M.fd and OVMF_VARS_4M.fd
  std::string qemu = "qemu-system-x86_64";
  unsigned timeoutSeconds = 120;  // QEMU is killed after this long
  // Images to put on the drive in place of the build's (tests: a copy with one byte changed).
  std::map<std::string, std::string> replaceImages;
  std::string workDir;  // where the drive folder, the variable store copy and the console are
                        // kept (--keep); empty: nothing is kept
  RunSetup setup;
};

struct OvmfSide {
  Observation observation;
  std::string console;  // everything QEMU printed
  double seconds = 0;   // wall time of the QEMU run
};
// Builds the drive (\EFI\BOOT\BOOTX64.EFI; in \CORVANIX\ the volume, the drivers' .efi files and
// RUN.TXT, the run's setup) and boots OVMF on it. Errors: a
// missing QEMU or OVMF, a missing image, a run that timed out or printed nothing usable (with the
// last console lines).
Result<OvmfSide> RunOvmfSide(const OvmfOptions& options);

// Refuses the --keep folder of `options` (workDir) when it cannot take the kept pieces: inside the
// build folder, not a writable folder, a folder where the variable store or the console goes, or a
// drive there that holds anything this command does not put on it (a file or folder of someone
// else's, a link). The kept drive replaces the old one whole; the store and the console replace
// the files of their names (a link there is replaced, not followed). Nothing else in the folder is
// touched.
Result<void> CheckKeepFolder(const OvmfOptions& options);

struct Judgement {
  std::optional<std::string> difference;  // nothing when OVMF and the simulator agree
  OvmfSide ovmf;
  SimulatorSide simulator;
};
Result<Judgement> Judge(const OvmfOptions& options);

// Where the build put the loader application and the run's components (build/ovmf).
std::string OvmfImageDir();

}  // namespace corvanix::ovmf
