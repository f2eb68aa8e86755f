#include "Engine/ImageEngine.h"

#include <cstdio>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "Core/Files.h"
#include "Debug/CodeMap.h"
#include "Debug/Execution.h"
#include "Debug/GdbStub.h"
#include "Engine/Boot.h"
#include "Engine/Platform.h"
#include "Fv/FirmwareVolume.h"
#include "Image/ImageLoader.h"
#include "Image/ImageMachine.h"
#include "Image/PeImage.h"
#include "Image/TeImage.h"

namespace corvanix {

namespace {
struct VolumeModules;
}  // namespace

// ---- warm start -----------------------------------------------------------------------------

struct WarmState {
  std::unique_ptr<ImageMachine> machines[2];  // PEI, DXE: idle between boots
  struct KeptFile {
    std::string signature;
    std::shared_ptr<const std::string> text;
  };
  std::map<std::string, KeptFile> files;  // by path
  std::map<std::string, bool> passed;     // checks passed, by a key naming what they read
  // Volumes parsed, by path and the file type taken, with the text they were parsed from (as
  // `files` holds it).
  struct Parsed {
    std::string path;
    std::shared_ptr<const std::string> text;
    uint8_t type;
    std::shared_ptr<const VolumeModules> modules;
  };
  std::vector<Parsed> parsed;
};

namespace {

std::mutex gWarmLock;
WarmState* gWarm = nullptr;

// A file's bytes, read from the disk unless a warm start holds them as the file still is.
// Errors: those of ReadFileBounded.
Result<std::shared_ptr<const std::string>> ReadKept(const std::string& path, const std::string& what,
                                                    uint64_t limit) {
  std::lock_guard<std::mutex> hold(gWarmLock);
  std::string signature;
  if (gWarm != nullptr) {
    signature = FileSignature(path);
    auto it = gWarm->files.find(path);
    if (!signature.empty() && it != gWarm->files.end() && it->second.signature == signature)
      return it->second.text;
  }
  auto text = ReadFileBounded(path, what, limit);
  if (!text.ok()) return Fail(text.error());
  auto kept = std::make_shared<const std::string>(std::move(*text));
  if (gWarm != nullptr && !signature.empty()) gWarm->files[path] = WarmState::KeptFile{signature, kept};
  return kept;
}

bool WarmStartOn() {
  std::lock_guard<std::mutex> hold(gWarmLock);
  return gWarm != nullptr;
}

// Whether a warm start saw this check pass. `key` names the check and the signatures of every
// file it read, so a changed file makes a new key.
bool PassedBefore(const std::string& key) {
  std::lock_guard<std::mutex> hold(gWarmLock);
  return gWarm != nullptr && gWarm->passed.count(key) != 0;
}

void NotePassed(const std::string& key) {
  std::lock_guard<std::mutex> hold(gWarmLock);
  if (gWarm != nullptr) gWarm->passed[key] = true;
}

// The emulator of an engine: the warm start's, reset for this boot, or a new one.
std::unique_ptr<ImageMachine> TakeMachine(Phase phase, Platform& platform) {
  std::unique_ptr<ImageMachine> idle;
  {
    std::lock_guard<std::mutex> hold(gWarmLock);
    if (gWarm != nullptr) idle = std::move(gWarm->machines[phase == Phase::Pei ? 0 : 1]);
  }
  if (idle && idle->Reset(platform.board, platform.stack).ok()) return idle;
  return std::make_unique<ImageMachine>(phase, platform.board, platform.stack);
}

// An engine's emulator when its boot is over: kept for the next boot by a warm start.
void GiveBack(std::unique_ptr<ImageMachine> machine) {
  std::lock_guard<std::mutex> hold(gWarmLock);
  if (gWarm == nullptr) return;
  auto& slot = gWarm->machines[machine->phase() == Phase::Pei ? 0 : 1];
  if (!slot) slot = std::move(machine);
}

// A volume read and checked, with the module files of one type in volume order. Errors: an
// unreadable or malformed volume, a module file without a name.
struct VolumeModules {
  std::vector<uint8_t> bytes;
  uint64_t length = 0;
  std::vector<fv::File> files;
};
Result<VolumeModules> ParseVolumeModules(const std::string& path, const std::string& text, uint8_t type);

// A warm start parses a volume's text once for each file type, and every boot shares what it parsed.
Result<std::shared_ptr<const VolumeModules>> ReadVolumeModules(const std::string& path, uint8_t type) {
  auto text = ReadKept(path, "the volume file", fv::kMaxVolumeSize);
  if (!text.ok()) return Fail(text.error());
  {
    std::lock_guard<std::mutex> hold(gWarmLock);
    if (gWarm != nullptr)
      for (const WarmState::Parsed& p : gWarm->parsed)
        if (p.path == path && p.type == type && p.text == *text) return p.modules;
  }
  auto parsed = ParseVolumeModules(path, **text, type);
  if (!parsed.ok()) return Fail(parsed.error());
  auto modules = std::make_shared<const VolumeModules>(std::move(*parsed));
  std::lock_guard<std::mutex> hold(gWarmLock);
  if (gWarm != nullptr) {
    std::erase_if(gWarm->parsed,
                  [&](const WarmState::Parsed& p) { return p.path == path && p.type == type; });
    gWarm->parsed.push_back(WarmState::Parsed{path, *text, type, modules});
  }
  return modules;
}

Result<VolumeModules> ParseVolumeModules(const std::string& path, const std::string& text, uint8_t type) {
  VolumeModules out{std::vector<uint8_t>(text.begin(), text.end()), 0, {}};
  auto volume = fv::ParseVolume(out.bytes, path);
  if (!volume.ok()) return Fail(volume.error());
  out.length = volume->length;
  out.bytes.resize(out.length);
  for (fv::File& f : volume->files) {
    if (f.type != type) continue;
    if (f.name.empty()) return Fail(path + ": file " + f.guid.ToString() + " has no user-interface name");
    out.files.push_back(std::move(f));
  }
  return out;
}

// Where the loader put each image of this boot, with the files that describe it.
std::vector<LoadedModule> LoadedModules(const ImageLoader& loader) {
  const BuildPaths paths = FindBuildPaths();
  std::vector<LoadedModule> out;
  for (const LoadedImage& image : loader.images())
    out.push_back({image.name, image.base, image.size, paths.Image(image.name), paths.DebugFile(image.name),
                   image.first});
  return out;
}

// Diagnoses of the machine name the code from the images' side files.
void LocateWith(ImageMachine& machine, const ImageLoader& loader) {
  machine.SetLocator([&loader](const ImageMachine::CodeContext& at, const std::string& running) {
    return DescribeCode(LoadedModules(loader), at.pc, at.stack, at.read, running);
  });
}

// The loaded modules for GDB (qXfer:libraries): each side file at the address of its image's
// first section, which is where GDB places the lowest section of the file.
std::string GdbLibraries(const ImageLoader& loader) {
  std::string out = "<library-list>";
  for (const LoadedModule& m : LoadedModules(loader)) {
    auto info = DebugInfoFor(m.imagePath, m.debugPath);
    if (!info || info->Sections().empty()) continue;
    out += "<library name=\"" + gdb::XmlEscaped(m.debugPath) + "\"><segment address=\"" +
           Hex(m.base + info->Sections().front().rva) + "\"/></library>";
  }
  return out + "</library-list>";
}

// A phase's GDB session, when the boot serves one (corvanix boot --gdb): from the loading of the
// phase's modules to its end. Each instruction is matched against the breakpoints and a pending
// step; now and then the stub looks for a new client or an interrupt.
class GdbPhase {
 public:
  GdbPhase(ImageMachine& machine, const ImageLoader& loader, const char* phase)
      : machine_(machine), loader_(loader), phase_(phase) {}
  ~GdbPhase() {
    if (!started_) return;
    machine_.SetInstructionHook(nullptr);
    server_->Exited(0);
  }
  GdbPhase(const GdbPhase&) = delete;
  GdbPhase& operator=(const GdbPhase&) = delete;

  // The modules are loaded: with --gdb-wait, waits for a client and stops before the first
  // instruction of module code.
  void Start() {
    server_ = gdb::BootServer();
    if (server_ == nullptr || started_) return;
    started_ = true;
    target_ = machine_.MakeGdbTarget([this] { return GdbLibraries(loader_); });
    if (gdb::BootServerWaits() && !server_->Connected()) {
      std::fprintf(stderr, "corvanix: %s phase: waiting for GDB on 127.0.0.1:%u\n", phase_,
                   static_cast<unsigned>(server_->Port()));
      server_->WaitForClient();
      stopNext_ = true;
    }
    machine_.SetInstructionHook([this](Addr pc) { OnInstruction(pc); });
  }

 private:
  static constexpr uint64_t kPollEvery = 4096;  // instructions between looks at the socket

  void OnInstruction(Addr pc) {
    int signal = 0;
    if (stopNext_) {
      signal = 5;
    } else if (server_->Connected() && server_->IsBreakpoint(pc)) {
      signal = 5;
    } else if (++count_ % kPollEvery == 0) {
      if (!server_->Connected()) {
        if (server_->PollClient()) signal = 5;  // a new client finds the machine stopped
      } else if (server_->Interrupted()) {
        signal = 2;
      }
    }
    stopNext_ = false;
    if (signal == 0 || !server_->Connected()) return;
    const gdb::Resume resume = server_->Stopped(*target_, signal);
    stopNext_ = resume == gdb::Resume::Step ||
                (resume == gdb::Resume::Continue && server_->LibrariesUnannounced(*target_));
  }

  ImageMachine& machine_;
  const ImageLoader& loader_;
  const char* phase_;
  gdb::Server* server_ = nullptr;
  std::unique_ptr<gdb::Target> target_;
  bool started_ = false;
  bool stopNext_ = false;
  uint64_t count_ = 0;
};

// A phase's record of the blocks it ran and the images it loaded, when the boot keeps one (coverage,
// a profile, the loads of `boot --json` and `boot --images`).
class RecordedPhase {
 public:
  RecordedPhase(ImageMachine& machine, const ImageLoader& loader, const char* phase)
      : machine_(machine), loader_(loader), recorder_(BootRecorder()) {
    if (recorder_ == nullptr) return;
    phase_ = recorder_->BeginPhase(phase, [&machine](Addr address, uint32_t size) {
      return machine.InstructionsInBlock(address, size);
    });
    if (recorder_->CountsBlocks())
      machine_.SetBlockHook([p = phase_](Addr address, uint32_t size) { p->OnBlock(address, size); });
  }
  ~RecordedPhase() {
    if (recorder_ == nullptr) return;
    machine_.SetBlockHook(nullptr);
    recorder_->EndPhase(phase_, LoadedModules(loader_));
  }
  RecordedPhase(const RecordedPhase&) = delete;
  RecordedPhase& operator=(const RecordedPhase&) = delete;

 private:
  ImageMachine& machine_;
  const ImageLoader& loader_;
  ExecutionRecorder* recorder_;
  ExecutionRecorder::Phase* phase_ = nullptr;
};

// For an engine whose modules are loaded one at a time, without the catalog around them.
const std::vector<ModuleDescription> kNoCatalog;

// Reads the image the build made for a module and checks it against the module's description.
Result<std::vector<uint8_t>> ReadBuiltImage(const std::vector<ModuleDescription>& catalog,
                                            const ModuleDescription& m) {
  const std::string path = FindBuildPaths().Image(m.name);
  auto text = ReadKept(path, "the image file", kPeMaxSizeOfImage);
  if (!text.ok()) return Fail(text.error());
  std::vector<uint8_t> bytes((*text)->begin(), (*text)->end());
  const std::string key =
      WarmStartOn() ? "digest\n" + path + "\n" + FileSignature(path) + "\n" + m.name + "\n" + m.imageDigest
                    : "";
  if (!key.empty() && PassedBefore(key)) return bytes;
  auto checked = CheckImageDigest(catalog, m, bytes, path);
  if (!checked.ok()) return Fail(checked.error());
  NotePassed(key);
  return bytes;
}

// The module description of a volume file: the one with its file GUID, under the same name.
Result<const ModuleDescription*> DescriptionOf(const std::vector<ModuleDescription>& catalog,
                                               const fv::File& f, const std::string& volume) {
  const ModuleDescription* m = FindModuleByGuid(catalog, f.guid);
  if (m == nullptr)
    return Fail(volume + ": file " + f.name + " (" + f.guid.ToString() + ") is no module of this build");
  if (m->name != f.name)
    return Fail(volume + ": file " + f.name + " carries the file GUID of module " + m->name);
  return m;
}

// The checks of CheckVolumeImage, made anew.
Result<void> CheckVolumeImageAgain(const std::vector<ModuleDescription>& catalog, const ModuleDescription& m,
                                   const fv::File& f, const std::string& who) {
  const fv::Section* image = f.Image();
  if (image->type != fv::kSectionTe) return CheckImageDigest(catalog, m, image->data, who);
  auto stored = ParseTeImage(image->data);
  if (!stored.ok()) return Fail(who + ": " + stored.error());
  auto built = ReadBuiltImage(catalog, m);
  if (!built.ok()) return Fail(built.error());
  auto expected = ConvertToTe(*built);
  if (expected.ok()) {
    auto rebased = RebaseTeImage(*expected, stored->HeaderAddress(), 0);
    if (rebased.ok() && *expected == image->data) return Ok{};
  }
  return Fail(who + ": not the image the build made for module " + m.name +
              " (pack the volume again with corvanix fv)");
}

// Checks the image of a volume file against its module: a PE32 image must be the one the build
// made; a TE image must be that image as the packer stores it (converted, then rebased for where
// the TE image says it lies; whether it lies there is the loader's check).
Result<void> CheckVolumeImage(const std::vector<ModuleDescription>& catalog, const fv::File& f,
                              const std::string& volume) {
  auto m = DescriptionOf(catalog, f, volume);
  if (!m.ok()) return Fail(m.error());
  const fv::Section* image = f.Image();
  const std::string who = volume + ": file " + f.name;
  // The image's bytes come from the volume, and for a TE image from the build's image too.
  const std::string key =
      !WarmStartOn()
          ? ""
          : "volume\n" + volume + "\n" + FileSignature(volume) + "\n" + f.name + "\n" + (*m)->imageDigest +
                "\n" + std::to_string(image->offset) + "\n" +
                (image->type == fv::kSectionTe ? FileSignature(FindBuildPaths().Image((*m)->name)) : "");
  if (!key.empty() && PassedBefore(key)) return Ok{};
  auto checked = CheckVolumeImageAgain(catalog, **m, f, who);
  if (checked.ok() && !key.empty()) NotePassed(key);
  return checked;
}

class ImagePei : public PeiEngine {
 public:
  explicit ImagePei(Platform& platform)
      : machine_(TakeMachine(Phase::Pei, platform)),
        loader_(*machine_),
        volumeTop_(platform.settings.Uint("fv.top")) {
    LocateWith(*machine_, loader_);
    gdb_.emplace(*machine_, loader_, "PEI");
    recorded_.emplace(*machine_, loader_, "PEI");
  }
  ~ImagePei() override {
    recorded_.reset();
    gdb_.reset();
    machine_->SetLocator(nullptr);
    GiveBack(std::move(machine_));
  }
  ImagePei(const ImagePei&) = delete;
  ImagePei& operator=(const ImagePei&) = delete;
  Machine& machine() override { return *machine_; }
  Result<Addr> Load(const ModuleDescription& m) override {
    auto bytes = ReadBuiltImage(catalog_ != nullptr ? *catalog_ : kNoCatalog, m);
    if (!bytes.ok()) return Fail(bytes.error());
    auto image = loader_.Load(m.name, *bytes, FindBuildPaths().Image(m.name));
    if (!image.ok()) return Fail(image.error());
    return image->entry;
  }
  // The volume is mapped as flash so that it ends at fv.top; its TE images run where they lie. A PEIM file
  // holding a PE32 image is copied into flash and relocated, as a module from its own file is.
  Result<std::vector<PeiModule>> LoadModules(const std::vector<ModuleDescription>& catalog,
                                             const std::string& volume) override {
    catalog_ = &catalog;
    if (volume.empty()) {
      // The drivers' images are checked now too: a wrong one is refused before anything runs.
      for (const ModuleDescription& m : BootModules(catalog, Phase::Dxe)) {
        auto checked = ReadBuiltImage(catalog, m);
        if (!checked.ok()) return Fail(checked.error());
      }
      auto loaded = PeiEngine::LoadModules(catalog, volume);
      if (loaded.ok()) gdb_->Start();
      return loaded;
    }
    // Every module file of the volume is checked before any runs, the drivers' too.
    auto drivers = ReadVolumeModules(volume, fv::kFileTypeDriver);
    if (!drivers.ok()) return Fail(drivers.error());
    for (const fv::File& f : (*drivers)->files) {
      auto checked = CheckVolumeImage(catalog, f, volume);
      if (!checked.ok()) return Fail(checked.error());
    }
    auto read = ReadVolumeModules(volume, fv::kFileTypePeim);
    if (!read.ok()) return Fail(read.error());
    const VolumeModules& peims = **read;
    if (volumeTop_ % fv::kBlockSize != 0 || peims.length > volumeTop_)
      return Fail(volume + ": a volume of " + std::to_string(peims.length) + " bytes cannot end at fv.top " +
                  Hex(volumeTop_) + " (4 KiB aligned, at or above its length)");
    const Addr base = volumeTop_ - peims.length;
    std::vector<ImageLoader::InPlace> inPlace;
    for (const fv::File& f : peims.files) {
      const fv::Section* image = f.Image();
      auto checked = CheckVolumeImage(catalog, f, volume);
      if (!checked.ok()) return Fail(checked.error());
      if (image->type == fv::kSectionTe) inPlace.push_back({f.name, image->offset, image->data.size()});
    }
    auto mapped = loader_.MapInPlace(base, peims.bytes, inPlace, volume);
    if (!mapped.ok()) return Fail(mapped.error());
    std::vector<PeiModule> modules;
    size_t next = 0;
    for (const fv::File& f : peims.files) {
      const fv::Section* image = f.Image();
      Addr entry = 0;
      if (image->type == fv::kSectionTe) {
        entry = (*mapped)[next++].entry;
      } else {
        auto copied = loader_.Load(f.name, image->data, volume + ": " + f.name);
        if (!copied.ok()) return Fail(copied.error());
        entry = copied->entry;
      }
      modules.push_back({f.name, f.guid, entry, f.depex});
    }
    gdb_->Start();
    return modules;
  }

 private:
  std::unique_ptr<ImageMachine> machine_;
  ImageLoader loader_;
  Addr volumeTop_;  // where the volume ends in flash
  std::optional<GdbPhase> gdb_;
  std::optional<RecordedPhase> recorded_;
  const std::vector<ModuleDescription>* catalog_ = nullptr;
};

class ImageDxe : public DxeEngine {
 public:
  explicit ImageDxe(Platform& platform) : machine_(TakeMachine(Phase::Dxe, platform)), loader_(*machine_) {
    LocateWith(*machine_, loader_);
    gdb_.emplace(*machine_, loader_, "DXE");
    recorded_.emplace(*machine_, loader_, "DXE");
  }
  ~ImageDxe() override {
    recorded_.reset();
    gdb_.reset();
    machine_->SetLocator(nullptr);
    GiveBack(std::move(machine_));
  }
  ImageDxe(const ImageDxe&) = delete;
  ImageDxe& operator=(const ImageDxe&) = delete;
  Machine& machine() override { return *machine_; }
  Result<DxeDriver> Load(const ModuleDescription& m) override {
    auto bytes = ReadBuiltImage(catalog_ != nullptr ? *catalog_ : kNoCatalog, m);
    if (!bytes.ok()) return Fail(bytes.error());
    auto image = loader_.Load(m.name, *bytes, FindBuildPaths().Image(m.name));
    if (!image.ok()) return Fail(image.error());
    return DxeDriver{m.name, image->entry, image->base, image->size, m.depex, m.fileGuid};
  }
  Result<std::vector<DxeDriver>> LoadDrivers(const std::vector<ModuleDescription>& catalog,
                                             const std::string& volume) override {
    catalog_ = &catalog;
    if (volume.empty()) {
      auto loaded = DxeEngine::LoadDrivers(catalog, volume);
      if (loaded.ok()) gdb_->Start();
      return loaded;
    }
    auto read = ReadVolumeModules(volume, fv::kFileTypeDriver);
    if (!read.ok()) return Fail(read.error());
    volume_ = volume;
    volumeFiles_ = *read;
    std::vector<DxeDriver> drivers;
    for (const fv::File& f : volumeFiles_->files) {
      auto checked = CheckVolumeImage(catalog, f, volume);
      if (!checked.ok()) return Fail(checked.error());
      auto image = loader_.Load(f.name, f.Image()->data, volume + ": " + f.name);
      if (!image.ok()) return Fail(image.error());
      drivers.push_back(DxeDriver{f.name, image->entry, image->base, image->size, f.depex, f.guid});
    }
    gdb_->Start();
    return drivers;
  }
  // The loader places each load of a file at a free base of its own. A boot from a volume takes
  // the second instance from the volume too.
  Result<DxeDriver> LoadInstance(const ModuleDescription& m) override {
    if (volume_.empty()) return Load(m);
    for (const fv::File& f : volumeFiles_->files) {
      if (f.name != m.name) continue;
      auto image = loader_.Load(f.name, f.Image()->data, volume_ + ": " + f.name);
      if (!image.ok()) return Fail(image.error());
      return DxeDriver{f.name, image->entry, image->base, image->size, f.depex, f.guid};
    }
    return Fail(volume_ + ": no DRIVER file named " + m.name + " for its second instance");
  }

 private:
  std::unique_ptr<ImageMachine> machine_;
  ImageLoader loader_;
  std::string volume_;  // the volume the drivers came from, if any
  std::shared_ptr<const VolumeModules> volumeFiles_;  // the volume's DRIVER files
  std::optional<GdbPhase> gdb_;
  std::optional<RecordedPhase> recorded_;
  const std::vector<ModuleDescription>* catalog_ = nullptr;
};

}  // namespace

PeiEngineFactory ImagePeiEngine() {
  return [](Platform& platform) { return std::make_unique<ImagePei>(platform); };
}

DxeEngineFactory ImageDxeEngine() {
  return [](Platform& platform) { return std::make_unique<ImageDxe>(platform); };
}

void RegisterImageEngineFactories() { RegisterImageEngine(ImagePeiEngine(), ImageDxeEngine()); }

ImageWarmStart::ImageWarmStart() {
  std::lock_guard<std::mutex> hold(gWarmLock);
  if (gWarm != nullptr) throw std::logic_error("one warm start at a time");
  gWarm = new WarmState;
}

ImageWarmStart::~ImageWarmStart() {
  WarmState* warm = paused_;
  {
    std::lock_guard<std::mutex> hold(gWarmLock);
    if (warm == nullptr) warm = gWarm;
    gWarm = nullptr;
  }
  if (leaveEmulators_) {
    // Freed with the process, which is faster than closing them one by one. A global holds them,
    // so that a leak checker sees them as still in use.
    static std::vector<std::unique_ptr<ImageMachine>>* left = new std::vector<std::unique_ptr<ImageMachine>>;
    for (auto& m : warm->machines)
      if (m) left->push_back(std::move(m));
  }
  delete warm;
}

void ImageWarmStart::LeaveEmulatorsToProcessExit() { leaveEmulators_ = true; }

void ImageWarmStart::Pause() {
  std::lock_guard<std::mutex> hold(gWarmLock);
  if (paused_ != nullptr) return;
  paused_ = gWarm;
  gWarm = nullptr;
}

void ImageWarmStart::Resume() {
  std::lock_guard<std::mutex> hold(gWarmLock);
  if (paused_ == nullptr) return;
  gWarm = paused_;
  paused_ = nullptr;
}

}  // namespace corvanix
