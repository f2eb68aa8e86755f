#include "OvmfJudge.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Core/Depex.h"
#include "Core/EfiGuid.h"
#include "Core/Output.h"
#include "Core/Scratch.h"
#include "Core/Signals.h"
#include "Dxe/DxeCore.h"
#include "Engine/Boot.h"
#include "Engine/ImageEngine.h"
#include "Engine/ModuleCatalog.h"
#include "Engine/Platform.h"
#include "Board/GpioPortBlock.h"
#include "PublishedInterfaces.h"
#include <Protocol/SmmBase.h>

namespace corvanix::ovmf {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using corvanix_ovmf::InterfacePiece;
using corvanix_ovmf::kPointerSize;
using corvanix_ovmf::kPublishedInterfaces;
using corvanix_ovmf::PublishedInterface;

namespace {

// The ports the drivers read (EcReadyToBootDxe's five, the pin data registers of GpioTokenDxe),
// as the loader application reports them.
constexpr uint16_t kBoardPorts[] = {0xC16, 0xC17, 0xC18, 0xC19, 0xC1A, 0xC4B, 0xC4C,
                                    0xC4D, 0xC4E, 0xC4F, 0xC50, 0xC62, 0xC63};
constexpr unsigned kReadyToBootSignals = 2;

std::string HexOf(uint64_t v, int digits = 0) { return Hex(v, digits); }

std::string PieceName(const PublishedInterface& p, size_t index) {
  std::string name = std::string(p.Name) + " piece " + std::to_string(index);
  const InterfacePiece& piece = p.Pieces[index];
  if (piece.Depth == 0) return name + " (the interface)";
  name += " (path ";
  for (uint32_t d = 0; d < piece.Depth; ++d) name += (d ? "," : "") + std::to_string(piece.Path[d]);
  return name + ")";
}

std::string StatusText(uint64_t s) { return HexOf(s); }

std::string WriteText(const EcWrite& w) { return "register " + Hex(w.reg, 3) + " := " + Hex(w.value, 2); }
std::string WriterName(const std::string& w) { return w.empty() ? "an unknown caller" : w; }

std::map<std::string, std::vector<EcWrite>> ByWriter(const std::vector<EcWrite>& writes) {
  std::map<std::string, std::vector<EcWrite>> out;
  for (const EcWrite& w : writes) out[w.writer].push_back(w);
  return out;
}

// The writers in the order their first write came.
std::vector<std::string> WriterOrder(const std::vector<EcWrite>& writes) {
  std::vector<std::string> order;
  for (const EcWrite& w : writes)
    if (std::find(order.begin(), order.end(), w.writer) == order.end()) order.push_back(w.writer);
  return order;
}

}  // namespace

// ---- Comparison ----

std::vector<std::string> ComparedInterfaces() {
  std::vector<std::string> names;
  for (const PublishedInterface& p : kPublishedInterfaces) names.push_back(p.Name);
  return names;
}

std::optional<std::string> FirstDifference(const Observation& a, const Observation& b) {
  for (const auto& [port, value] : a.ports) {
    auto it = b.ports.find(port);
    if (it == b.ports.end()) return "port " + HexOf(port, 4) + " is read on OVMF only";
    if (it->second != value)
      return "port " + HexOf(port, 4) + ": OVMF reads " + HexOf(value, 2) + ", the simulator " +
             HexOf(it->second, 2);
  }
  // The run's own components must have started, or what follows says nothing about the drivers.
  for (const DriverResult& d : a.outside)
    if (d.load != 0 || d.status != 0)
      return "OVMF's own component " + d.name + " did not start: LoadImage " + StatusText(d.load) +
             ", entry " + StatusText(d.status);
  // Driver by driver, whatever order each side chose.
  auto find = [](const std::vector<DriverResult>& v, const std::string& name) -> const DriverResult* {
    for (const DriverResult& d : v)
      if (d.name == name) return &d;
    return nullptr;
  };
  auto whyLeft = [](const Observation& o, const std::string& name) {
    for (const BlockedDriver& d : o.blocked)
      if (d.name == name) return ": " + d.why;
    return std::string();
  };
  for (const DriverResult& x : a.drivers) {
    const DriverResult* y = find(b.drivers, x.name);
    if (y == nullptr) return "driver " + x.name + " ran on OVMF only" + whyLeft(b, x.name);
    if (x.load != 0) return "driver " + x.name + ": OVMF's LoadImage answered " + StatusText(x.load);
    if (!x.statusKnown && EFI_ERROR(x.status) != EFI_ERROR(y->status))
      return "driver " + x.name + ": its entry " + (EFI_ERROR(x.status) ? "failed" : "succeeded") +
             " on OVMF (the core " + (EFI_ERROR(x.status) ? "unloaded" : "kept") + " it), status " +
             StatusText(y->status) + " on the simulator";
    if (x.statusKnown && x.status != y->status)
      return "driver " + x.name + ": entry status " + StatusText(x.status) + " on OVMF, " +
             StatusText(y->status) + " on the simulator";
    if (x.handles != y->handles)
      return "driver " + x.name + ": made " + std::to_string(x.handles) + " handles on OVMF, " +
             std::to_string(y->handles) + " on the simulator";
    if (x.round != y->round)
      return "driver " + x.name + ": ran in dispatch " + std::to_string(x.round) + " on OVMF, " +
             std::to_string(y->round) + " on the simulator";
  }
  for (const DriverResult& y : b.drivers)
    if (find(a.drivers, y.name) == nullptr)
      return "driver " + y.name + " ran on the simulator only" + whyLeft(a, y.name);
  for (const BlockedDriver& x : a.blocked) {
    bool both = false;
    for (const BlockedDriver& y : b.blocked) both = both || y.name == x.name;
    if (!both) return "driver " + x.name + " was left on OVMF only: " + x.why;
  }
  for (const BlockedDriver& y : b.blocked) {
    bool both = false;
    for (const BlockedDriver& x : a.blocked) both = both || y.name == x.name;
    if (!both) return "driver " + y.name + " was left on the simulator only: " + y.why;
  }
  if (a.smmBaseInstalled != b.smmBaseInstalled)
    return std::string("the Framework SMM base is ") + (a.smmBaseInstalled ? "" : "not ") +
           "installed on OVMF, " + (b.smmBaseInstalled ? "" : "not ") + "on the simulator";
  for (const PublishedInterface& p : kPublishedInterfaces) {
    auto ia = a.interfaces.find(p.Name), ib = b.interfaces.find(p.Name);
    if (ia == a.interfaces.end() || ib == b.interfaces.end())
      return std::string(p.Name) + ": not reported by " +
             (ia == a.interfaces.end() ? "OVMF" : "the simulator");
    const InterfaceResult &x = ia->second, &y = ib->second;
    if (x.installed != y.installed)
      return std::string(p.Name) + ": installed on " + (x.installed ? "OVMF" : "the simulator") + " only";
    if (x.null != y.null)
      return std::string(p.Name) + ": its interface is NULL on " + (x.null ? "OVMF" : "the simulator") +
             " only";
    if (x.pieces.size() != y.pieces.size())
      return std::string(p.Name) + ": " + std::to_string(x.pieces.size()) + " pieces on OVMF, " +
             std::to_string(y.pieces.size()) + " on the simulator";
    for (size_t k = 0; k < x.pieces.size(); ++k) {
      const Piece &u = x.pieces[k], &v = y.pieces[k];
      const std::string where = PieceName(p, k);
      if (u.error != v.error)
        return where + ": OVMF " + (u.error.empty() ? "reads it" : u.error) + ", the simulator " +
               (v.error.empty() ? "reads it" : v.error);
      for (size_t s = 0; s < std::min(u.targets.size(), v.targets.size()); ++s)
        if (u.targets[s] != v.targets[s])
          return where + ": the pointer at offset " + std::to_string(p.Pieces[k].Pointers[s]) +
                 " leads into '" + u.targets[s] + "' on OVMF, '" + v.targets[s] + "' on the simulator";
      for (size_t i = 0; i < std::min(u.bytes.size(), v.bytes.size()); ++i)
        if (u.bytes[i] != v.bytes[i])
          return where + ": byte " + std::to_string(i) + " (" + HexOf(i) + ") is " + HexOf(u.bytes[i], 2) +
                 " on OVMF, " + HexOf(v.bytes[i], 2) + " on the simulator";
      if (u.bytes.size() != v.bytes.size() || u.targets.size() != v.targets.size())
        return where + ": " + std::to_string(u.bytes.size()) + " bytes on OVMF, " +
               std::to_string(v.bytes.size()) + " on the simulator";
    }
  }
  if (a.readyToBoot != b.readyToBoot) return "the ready-to-boot signals answered differently";
  const auto aw = ByWriter(a.ecWrites), bw = ByWriter(b.ecWrites);
  for (const auto& [writer, x] : aw)
    if (!bw.count(writer))
      return "EC writes of " + WriterName(writer) + " on OVMF only (" + WriteText(x[0]) + " first)";
  for (const auto& [writer, y] : bw) {
    auto it = aw.find(writer);
    if (it == aw.end())
      return "EC writes of " + WriterName(writer) + " on the simulator only (" + WriteText(y[0]) + " first)";
    const std::vector<EcWrite>& x = it->second;
    for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
      std::string which = "EC write " + std::to_string(i + 1) + " of " + WriterName(writer);
      if (i >= x.size()) return which + " (" + WriteText(y[i]) + ") on the simulator only";
      if (i >= y.size()) return which + " (" + WriteText(x[i]) + ") on OVMF only";
      if (x[i].reg != y[i].reg || x[i].value != y[i].value)
        return which + ": " + WriteText(x[i]) + " on OVMF, " + WriteText(y[i]) + " on the simulator";
    }
  }
  if (a.ecLost != 0) return "OVMF's EC log overflowed: " + std::to_string(a.ecLost) + " writes not recorded";
  return std::nullopt;
}

std::optional<std::string> NotificationOrder(const Observation& a, const Observation& b) {
  auto x = WriterOrder(a.ecWrites), y = WriterOrder(b.ecWrites);
  if (x == y) return std::nullopt;
  auto list = [](const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& w : v) s += (s.empty() ? "" : ", ") + WriterName(w);
    return s;
  };
  return "the ready-to-boot notifications wrote to the EC in another order: " + list(x) + " on OVMF, " +
         list(y) +
         " on the simulator (UEFI leaves the order of one group's notifications at one TPL to the core)";
}

std::vector<std::string> DispatchOrder(const Observation& o) {
  std::vector<std::string> order;
  for (const DriverResult& d : o.drivers) order.push_back(d.name);
  return order;
}

std::optional<std::string> DispatchOrderNote(const Observation& a, const Observation& b) {
  auto x = DispatchOrder(a), y = DispatchOrder(b);
  if (x == y) return std::nullopt;
  for (size_t i = 0; i < std::min(x.size(), y.size()); ++i)
    if (x[i] != y[i])
      return "OVMF dispatched in another order than the simulator: step " + std::to_string(i + 1) + " is " +
             x[i] + " on OVMF, " + y[i] + " on the simulator";
  return "OVMF and the simulator dispatched " + std::to_string(x.size()) + " and " +
         std::to_string(y.size()) + " drivers";
}

// ---- The simulator side ----

std::vector<std::string> QemuMachineSettings() {
  std::vector<std::string> sets = {"outside.smm_base=absent", "outside.ichn_dispatch=absent", "straps=7"};
  for (uint16_t port : kBoardPorts) {
    char key[32];
    std::snprintf(key, sizeof key, "ports.0x%x=0xff", port);
    sets.push_back(key);
  }
  return sets;
}

namespace {

struct ImageRange {
  std::string name;
  Addr base = 0;
  uint64_t size = 0;
};

const ImageRange* Holding(const std::vector<ImageRange>& images, Addr addr, uint64_t length) {
  for (const ImageRange& r : images)
    if (addr >= r.base && length <= r.size && addr - r.base <= r.size - length) return &r;
  return nullptr;
}

uint64_t Pointer(const std::vector<uint8_t>& bytes, size_t at) {
  uint64_t v = 0;
  for (unsigned i = 0; i < kPointerSize; ++i) v |= uint64_t{bytes[at + i]} << (8 * i);
  return v;
}

// The same reading of a piece as the loader application's.
Piece ReadPiece(Machine& m, const std::vector<ImageRange>& images, Addr root, const InterfacePiece& piece) {
  Piece out;
  Addr addr = root;
  for (uint32_t d = 0; d < piece.Depth; ++d) {
    if (Holding(images, addr + piece.Path[d], kPointerSize) == nullptr) {
      out.error = "path leads outside the loaded images";
      return out;
    }
    addr = m.Read64(addr + piece.Path[d]);
  }
  if (Holding(images, addr, piece.Length) == nullptr) {
    out.error = "bytes lie outside the loaded images";
    return out;
  }
  out.bytes = m.ReadVector(addr, piece.Length);
  for (uint32_t k = 0; k < piece.PointerCount; ++k) {
    size_t at = piece.Pointers[k];
    uint64_t value = Pointer(out.bytes, at);
    const ImageRange* target = Holding(images, value, 1);
    out.targets.push_back(target ? target->name : "");
    if (target) value -= target->base;
    for (unsigned b = 0; b < kPointerSize; ++b) out.bytes[at + b] = static_cast<uint8_t>(value >> (8 * b));
  }
  return out;
}

Json PieceJson(const Piece& p) {
  return Json{{"bytes", p.bytes}, {"targets", p.targets}, {"error", p.error}};
}

}  // namespace

Result<void> AddOutsideSetting(const std::string& setting, RunSetup* setup) {
  static const char* const kComponents[] = {"ec_register_protocol", "token_registry"};
  const std::string prefix = "outside.";
  size_t eq = setting.find('=');
  std::string key = setting.substr(0, eq);
  std::string value = eq == std::string::npos ? "" : setting.substr(eq + 1);
  bool known = false;
  for (const char* c : kComponents) known = known || key == prefix + c;
  if (key.compare(0, prefix.size(), prefix) != 0 || !known)
    return Fail("--set '" + setting +
                "': the OVMF run sets only outside.ec_register_protocol and outside.token_registry");
  if (value != "late" && value != "absent")
    return Fail("--set '" + setting + "': an outside component of the OVMF run is late or absent");
  setup->outside[key.substr(prefix.size())] = value;
  return Ok{};
}

Result<SimulatorSide> RunSimulatorSide(const RunSetup& setup) {
  RegisterImageEngineFactories();
  BootRequest request;
  request.engine = EngineKind::Image;
  request.sets = QemuMachineSettings();
  for (const auto& [name, when] : setup.outside) request.sets.push_back("outside." + name + "=" + when);
  if (!setup.volume.empty()) request.fvPath = setup.volume;
  request.keepEvents = true;
  request.until = BootRequest::Until::DxeDispatchEnd;
  request.dxeOp = [](Platform& platform, DxeCore& core, Machine& m) -> Result<Json> {
    Json answer;
    const GpioPortBlock* gpio = GpioPortBlock::On(platform.board);
    for (uint16_t port : kBoardPorts) answer["ports"][std::to_string(port)] = gpio ? gpio->Peek(port) : 0xFF;
    std::vector<ImageRange> images;
    for (const InstalledProtocol& p : core.InstalledProtocols()) {
      if (!(p.guid == LoadedImageProtocolGuid()) || p.interface == 0) continue;
      Addr base = m.Read64(p.interface + dxe::li::kImageBase);
      images.push_back({m.ModuleAt(base), base, m.Read64(p.interface + dxe::li::kImageSize)});
    }
    answer["smm_base"] = core.IsInstalled(ToGuid(gEfiSmmBaseProtocolGuid));
    for (const PublishedInterface& p : kPublishedInterfaces) {
      Json j;
      Guid guid = ToGuid(*p.Guid);
      Addr iface = core.LocateProtocol(guid);
      j["installed"] = core.IsInstalled(guid);
      j["null"] = iface == 0;
      j["pieces"] = Json::array();
      if (iface != 0)
        for (uint32_t i = 0; i < p.PieceCount; ++i)
          j["pieces"].push_back(PieceJson(ReadPiece(m, images, iface, p.Pieces[i])));
      answer["interfaces"][p.Name] = j;
    }
    for (unsigned i = 0; i < kReadyToBootSignals; ++i) {
      std::optional<MachineStop> stop = core.SignalReadyToBoot(1);
      if (stop) return Fail("ready-to-boot signal " + std::to_string(i + 1) + ": " + stop->reason);
      answer["ready_to_boot"].push_back(0);
    }
    return answer;
  };
  auto start = std::chrono::steady_clock::now();
  BootResult result = RunBoot(request);
  SimulatorSide side;
  side.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (result.setupFailed || result.exitCode != 0 || !result.dxeAnswer)
    return Fail("the simulator's boot failed: " + result.outcome);
  const Json& a = *result.dxeAnswer;
  Observation& o = side.observation;
  for (const auto& [port, value] : a["ports"].items())
    o.ports[static_cast<uint16_t>(std::stoul(port))] = value.get<uint8_t>();
  o.smmBaseInstalled = a["smm_base"];
  for (const auto& [name, j] : a["interfaces"].items()) {
    InterfaceResult r;
    r.installed = j["installed"];
    r.null = j["null"];
    for (const Json& pj : j["pieces"]) {
      Piece p;
      p.bytes = pj["bytes"].get<std::vector<uint8_t>>();
      p.targets = pj["targets"].get<std::vector<std::string>>();
      p.error = pj["error"];
      r.pieces.push_back(std::move(p));
    }
    o.interfaces[name] = std::move(r);
  }
  o.readyToBoot = a["ready_to_boot"].get<std::vector<uint64_t>>();
  // Statuses, handles and EC writes from the boot's events.
  std::map<std::string, size_t> index;
  // A late outside component arrives once the first dispatch is over; what runs after it runs in
  // the second dispatch.
  std::vector<std::string> lateGuids;
  for (const auto& [name, when] : setup.outside)
    if (when == "late")
      lateGuids.push_back(
          KnownGuid(name == "token_registry" ? "gTokenRegistryProtocolGuid" : "gEcRegisterProtocolGuid")
              .ToString());
  unsigned round = 1;
  for (const Json& e : result.events) {
    if (!o.drivers.empty() && e.value("phase", "") == "dxe" && e.value("kind", "") == "protocol" &&
        e.value("op", "") == "install" && e.value("module", "") == "core" &&
        std::find(lateGuids.begin(), lateGuids.end(), e.value("guid", "")) != lateGuids.end())
      round = 2;
    if (e.value("phase", "") == "smm" && e.value("kind", "") == "smi" && e.value("op", "") == "register")
      ++side.smiRegistrations;
    if (e.value("phase", "") != "dxe") continue;
    const std::string kind = e.value("kind", "");
    if (kind == "module" && e.value("op", "") == "dispatch") {
      index[e["name"]] = o.drivers.size();
      DriverResult d;
      d.name = e["name"];
      d.round = round;
      o.drivers.push_back(d);
    } else if (kind == "module" && e.value("op", "") == "return") {
      auto it = index.find(e["name"]);
      if (it != index.end()) o.drivers[it->second].status = e["status"];
    } else if (kind == "protocol" && e.value("op", "") == "install" && e.value("status", uint64_t{1}) == 0) {
      auto it = index.find(e.value("module", ""));
      if (it != index.end()) ++o.drivers[it->second].handles;
    } else if (kind == "ec" && e.value("dir", "") == "write") {
      o.ecWrites.push_back({e.value("module", ""), e["reg"].get<uint32_t>(), e["value"].get<uint32_t>()});
    } else if (kind == "smi" && e.value("op", "") == "register") {
      ++side.smiRegistrations;
    }
  }
  // Blocked drivers by name (the boot lists "Name: why", PEI modules too).
  auto catalog = LoadCatalog(FindBuildPaths().Manifest());
  for (const std::string& b : result.blocked) {
    size_t colon = b.find(':');
    std::string name = b.substr(0, colon);
    if (catalog.ok() && FindModule(*catalog, name) != nullptr &&
        FindModule(*catalog, name)->phase == Phase::Dxe)
      o.blocked.push_back({name, colon == std::string::npos ? "" : b.substr(colon + 2)});
  }
  o.ended = true;
  return side;
}

// ---- The OVMF side ----

std::string OvmfImageDir() { return FindBuildPaths().buildDir + "/ovmf"; }

namespace {

Result<void> CopyInto(const std::string& from, const fs::path& to) {
  std::error_code ec;
  if (!fs::is_regular_file(from, ec)) return Fail("missing " + from + " (build the project first)");
  fs::create_directories(to.parent_path(), ec);
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return Fail("cannot copy " + from + " to " + to.string() + ": " + ec.message());
  return Ok{};
}

// Runs `argv` with its output collected, for at most `timeout` seconds (then its process group
// is killed). Returns the output; `*timedOut` says whether the bound ended it.
Result<std::string> RunBounded(const std::vector<std::string>& argv, unsigned timeout, bool* timedOut,
                               int* status) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return Fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // A group of its own, which the run's signal policy ends; and QEMU dies with the run even
    // when the run is killed outright.
    setpgid(0, 0);
    EndWithParent(parent);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
    _exit(127);
  }
  setpgid(pid, pid);
  const int group = RegisterChildGroup(pid);
  close(fds[1]);
  std::string out;
  *timedOut = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      *timedOut = true;
      kill(-pid, SIGKILL);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    char buf[65536];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  ForgetChildGroup(group);
  *status = st;
  return out;
}

// The files this command puts on the drive, by their path on it, and where each comes from: the
// loader as the removable-media boot file; in \CORVANIX the run's components, the drivers and the
// volume. RUN.TXT, the run's setup, is written there too.
struct DriveFile {
  std::string path;
  std::string from;
};
constexpr char kRunSetupFile[] = "CORVANIX/RUN.TXT";

Result<std::vector<DriveFile>> DriveFiles(const OvmfOptions& options) {
  const std::string images = OvmfImageDir();
  auto image = [&](const std::string& name, const std::string& built) {
    auto it = options.replaceImages.find(name);
    return it == options.replaceImages.end() ? built : it->second;
  };
  std::vector<DriveFile> files = {
      {"EFI/BOOT/BOOTX64.EFI", image("DriverLoaderApp", images + "/DriverLoaderApp.efi")}};
  for (const char* outside : {"EcRegisterRecorderDxe", "TokenRegistryDxe"})
    files.push_back(
        {"CORVANIX/" + std::string(outside) + ".efi", image(outside, images + "/" + outside + ".efi")});
  BuildPaths paths = FindBuildPaths();
  auto catalog = LoadCatalog(paths.Manifest());
  if (!catalog.ok()) return Fail(catalog.error());
  for (const ModuleDescription& d : BootModules(*catalog, Phase::Dxe))
    files.push_back({"CORVANIX/" + d.name + ".efi", image(d.name, paths.Image(d.name))});
  files.push_back(
      {"CORVANIX/Corvanix4500.fv", options.setup.volume.empty() ? paths.Volume() : options.setup.volume});
  return files;
}

// What a kept drive may hold: the folders and files this command puts there, and the variables
// OVMF may write to a FAT drive (NvVars). Anything else is someone's, and replacing the drive
// would delete it: the run is refused, naming it. A link is never ours, whatever it points to.
Result<void> CheckKeptDrive(const fs::path& drive, const std::vector<DriveFile>& files) {
  std::error_code ec;
  struct stat st;
  if (::lstat(drive.c_str(), &st) != 0) return Ok{};
  if (!S_ISDIR(st.st_mode))
    return Fail("--keep: '" + drive.string() + "' is not a folder this command made; move it away");
  const std::set<std::string> folders = {"EFI", "EFI/BOOT", "CORVANIX"};
  std::set<std::string> ours = {kRunSetupFile, "NvVars"};
  for (const DriveFile& f : files) ours.insert(f.path);
  for (fs::recursive_directory_iterator it(drive, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(drive).string();
    struct stat es;
    const bool seen = ::lstat(it->path().c_str(), &es) == 0;
    const bool folder = seen && S_ISDIR(es.st_mode) && folders.count(rel) != 0;
    const bool file = seen && S_ISREG(es.st_mode) && ours.count(rel) != 0;
    if (!folder && !file)
      return Fail("--keep: '" + it->path().string() +
                  "' is not a file this command put on the drive; move it away before the drive is replaced");
  }
  if (ec) return Fail("--keep: '" + drive.string() + "' cannot be read: " + ec.message());
  return Ok{};
}

// The kept pieces beside the drive. A link at one of these names is replaced, never written
// through; a folder there is refused.
constexpr const char* kKeptFiles[] = {"OVMF_VARS_4M.fd", "console.txt"};

Result<void> CheckKeepFolderFor(const OvmfOptions& options, const std::vector<DriveFile>& files) {
  const std::string& dir = options.workDir;
  if (auto folder = CheckOutputFolder(dir, "--keep", FindBuildPaths().buildDir); !folder.ok()) return folder;
  for (const char* name : kKeptFiles) {
    const fs::path kept = fs::path(dir) / name;
    struct stat st;
    if (::lstat(kept.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return Fail("--keep: '" + kept.string() + "' is a folder; the kept " + name +
                  " goes there, move it away");
  }
  return CheckKeptDrive(fs::path(dir) / "drive", files);
}

// Puts the kept pieces of `work` into `keep`: the drive in one swap with the old one (which goes
// with the work folder), the variable store and the console renamed over the old files.
Result<void> PutKept(const fs::path& work, const fs::path& keep, const std::vector<DriveFile>& files) {
  const fs::path drive = keep / "drive";
  struct stat st;
  if (::lstat(drive.c_str(), &st) == 0) {
    // Checked again: something may have been put there while QEMU ran.
    if (auto checked = CheckKeptDrive(drive, files); !checked.ok()) return checked;
    if (::renameat2(AT_FDCWD, (work / "drive").c_str(), AT_FDCWD, drive.c_str(), RENAME_EXCHANGE) != 0)
      return Fail("--keep: cannot replace '" + drive.string() + "': " + std::strerror(errno));
  } else if (::rename((work / "drive").c_str(), drive.c_str()) != 0) {
    return Fail("--keep: cannot keep the drive in '" + drive.string() + "': " + std::strerror(errno));
  }
  for (const char* name : kKeptFiles) {
    if (::access((work / name).c_str(), F_OK) != 0) continue;
    if (::rename((work / name).c_str(), (keep / name).c_str()) != 0)
      return Fail("--keep: cannot keep '" + (keep / name).string() + "': " + std::strerror(errno));
  }
  return Ok{};
}

}  // namespace

Result<void> CheckKeepFolder(const OvmfOptions& options) {
  auto files = DriveFiles(options);
  if (!files.ok()) return Fail(files.error());
  return CheckKeepFolderFor(options, *files);
}

Result<OvmfSide> RunOvmfSide(const OvmfOptions& options) {
  const std::string code = options.firmwareDir + "/OVMF_CODE_4M.fd";
  const std::string vars = options.firmwareDir + "/OVMF_VARS_4M.fd";
  std::error_code ec;
  if (!fs::is_regular_file(code, ec) || !fs::is_regular_file(vars, ec))
    return Fail("OVMF is not installed: " + code + " or " + vars +
                " is missing (scripts/install-deps.sh installs ovmf)");
  auto files = DriveFiles(options);
  if (!files.ok()) return Fail(files.error());
  // QEMU works in a fresh folder of this run: in the kept folder when there is one (the pieces
  // are renamed into place at the end), else in the temporary folder. It is removed when the run
  // ends, by a signal too, and by its guard when the run is killed outright; one that a kill of
  // both left is removed by the next run.
  const bool keep = !options.workDir.empty();
  if (keep) {
    if (auto checked = CheckKeepFolderFor(options, *files); !checked.ok()) return Fail(checked.error());
    fs::create_directory(options.workDir, ec);
  }
  const Scratch scratch("ovmf", Scratch::Kind::Folder, keep ? options.workDir : TemporaryFolder(),
                        Scratch::Guard::Kill);
  if (scratch.path().empty())
    return Fail("cannot make a work folder in '" + (keep ? options.workDir : TemporaryFolder()) +
                "': " + scratch.error());
  const std::string& work = scratch.path();

  const fs::path drive = fs::path(work) / "drive";
  for (const DriveFile& f : *files)
    if (auto r = CopyInto(f.from, drive / f.path); !r.ok()) return Fail(r.error());
  {
    std::ofstream run(drive / kRunSetupFile, std::ios::binary);
    run << "dispatch="
        << (!options.setup.planDispatch ? "ovmf"
            : options.setup.reversePlan ? "reverse"
                                        : "plan")
        << "\n";
    for (const auto& [name, when] : options.setup.outside) run << name << "=" << when << "\n";
    if (!run.flush()) return Fail("cannot write the run's settings into " + drive.string());
  }
  const std::string varsCopy = (fs::path(work) / "OVMF_VARS_4M.fd").string();
  fs::copy_file(vars, varsCopy, fs::copy_options::overwrite_existing, ec);
  if (ec) return Fail("cannot copy " + vars + ": " + ec.message());

  // TCG, not KVM: the same on every machine, and KVM under a hypervisor can stop on OVMF's first
  // instructions (an emulation failure that leaves QEMU paused).
  std::vector<std::string> argv = {options.qemu,
                                   "-machine",
                                   "q35,accel=tcg",
                                   "-m",
                                   "256",
                                   "-nographic",
                                   "-net",
                                   "none",
                                   "-no-reboot",
                                   "-drive",
                                   "if=pflash,format=raw,unit=0,readonly=on,file=" + code,
                                   "-drive",
                                   "if=pflash,format=raw,unit=1,file=" + varsCopy,
                                   "-drive",
                                   "format=raw,file=fat:rw:" + drive.string()};
  bool timedOut = false;
  int status = 0;
  auto start = std::chrono::steady_clock::now();
  auto out = RunBounded(argv, options.timeoutSeconds, &timedOut, &status);
  OvmfSide side;
  side.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!out.ok()) return Fail(out.error());
  side.console = *out;
  // Kept beside the drive, for a run whose folder the caller keeps (--keep).
  std::ofstream(fs::path(work) / "console.txt", std::ios::binary) << side.console;
  if (keep)
    if (auto kept = PutKept(work, options.workDir, *files); !kept.ok()) return Fail(kept.error());
  if (timedOut)
    return Fail(
        "QEMU did not finish within " + std::to_string(options.timeoutSeconds) +
        " s and was stopped; the console ended with:" + LastConsoleLines(side.console, kQuotedConsoleLines));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
    return Fail("cannot run " + options.qemu +
                " (scripts/install-deps.sh installs qemu-system-x86):" + LastConsoleLines(side.console, 2));
  auto parsed = ParseOvmfConsole(side.console);
  if (!parsed.ok()) return Fail(parsed.error());
  side.observation = std::move(*parsed);
  return side;
}

Result<Judgement> Judge(const OvmfOptions& options) {
  Judgement j;
  auto ovmf = RunOvmfSide(options);
  if (!ovmf.ok()) return Fail("OVMF run: " + ovmf.error());
  auto sim = RunSimulatorSide(options.setup);
  if (!sim.ok()) return Fail(sim.error());
  j.ovmf = std::move(*ovmf);
  j.simulator = std::move(*sim);
  j.difference = FirstDifference(j.ovmf.observation, j.simulator.observation);
  return j;
}

}  // namespace corvanix::ovmf
