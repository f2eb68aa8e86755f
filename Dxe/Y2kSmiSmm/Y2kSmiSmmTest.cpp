// Y2kSmiSmm's own routines against a fake firmware core: the device-path walk and append, and
// which status each run of the image gives when a service or protocol is missing or refuses.
// The driver's source is built into this test, so its globals are the ones checked here.
#include "Y2kSmiSmm.h"

#include <Protocol/AuxServices.h>
#include <Protocol/SmmAuxServices.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Runs the driver's routines and its entry point in a host process, with hand-filled service
// tables standing in for the firmware. The fake services take no context argument, so they find
// their prepared answers and their call logs through one global pointer, gFake, which the fixture
// aims at its own FakeCore before the driver is called. A test arranges the answers, calls the
// driver, then checks the returned status, the driver's globals and the logged calls. Tests that
// loop over cases rebuild the part of this state they depend on for each case, because the globals
// and logs outlive a single call.
extern "C" EFI_STATUS EFIAPI ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

namespace {

using Bytes = std::vector<uint8_t>;

// The length is passed explicitly because a GUID may contain zero bytes, which would cut a string
// built from a plain char pointer. The 16 raw bytes then serve as an ordered map key.
std::string Key(const EFI_GUID* g) { return std::string(reinterpret_cast<const char*>(g), sizeof(EFI_GUID)); }

// Device-path nodes as bytes.
Bytes Node(uint8_t type, uint8_t subtype, uint16_t length) {
  // The buffer holds at least a whole 4-byte header, while the length field keeps the value asked
  // for. Node(1, 1, 0) is thus four readable bytes that claim length 0, which is how the malformed
  // paths are made.
  Bytes n(length < 4 ? 4 : length, 0xA5);
  n[0] = type;
  n[1] = subtype;
  // Low byte first, as the driver's NodeLength reads it: length 20 is stored as 0x14, 0x00.
  n[2] = static_cast<uint8_t>(length);
  n[3] = static_cast<uint8_t>(length >> 8);
  return n;
}
Bytes End() { return Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// An empty vector stands for a NULL path. Otherwise the pointer borrows the vector's storage, so
// the vector must outlive it and must not be reassigned meanwhile.
const EFI_DEVICE_PATH_PROTOCOL* Path(const Bytes& b) {
  return b.empty() ? nullptr : reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(b.data());
}

// A 24-byte device path (hardware node, then end) and a 40-byte file path (two media nodes, end).
const Bytes kDevicePath = Cat({Node(0x01, 0x01, 20), End()});
const Bytes kFilePath = Cat({Node(0x04, 0x04, 20), Node(0x04, 0x06, 16), End()});

// One AllocatePool request, logged whether or not it was granted.
struct Allocation {
  uint32_t type;
  UINTN size;
};
// The arguments of one SMM base Register call, kept for checking after the driver has returned.
struct SmmRegister {
  EFI_SMM_BASE_PROTOCOL* self;
  Bytes path;  // the path as Register saw it
  VOID* sourceBuffer;
  UINTN sourceSize;
  // Just whether a pointer was passed: it points at a local of LoadIntoSmram, so the address is
  // useless once the driver has returned.
  bool handleGiven;
  BOOLEAN legacy;
};
struct IchnRegister {
  EFI_SMM_ICHN_DISPATCH_PROTOCOL* self;
  EFI_SMM_ICHN_DISPATCH function;
  // Copied out during the call because the context is a local of ModuleEntry.
  uint32_t type;  // the context's Type during the call
  bool handleGiven;
};

// The fake core: protocols by GUID and on handles, a pool that can be made to fail, and a record
// of the calls the driver made.
struct FakeCore {
  // A GUID with no entry answers EFI_NOT_FOUND. An entry with an error status returns that status
  // and its pointer is ignored.
  std::map<std::string, std::pair<EFI_STATUS, VOID*>> located;   // LocateProtocol answers
  // Keyed by handle and GUID together, so asking for the right protocol on the wrong handle fails
  // with EFI_UNSUPPORTED.
  std::map<std::pair<EFI_HANDLE, std::string>, VOID*> onHandle;  // HandleProtocol answers
  EFI_STATUS poolStatus = EFI_SUCCESS;
  EFI_STATUS smmRegisterStatus = EFI_SUCCESS;
  EFI_STATUS ichnRegisterStatus = EFI_SUCCESS;
  BOOLEAN inSmm = FALSE;

  std::vector<std::string> locates;
  std::vector<std::string> handleLookups;
  std::vector<Allocation> allocations;
  std::vector<SmmRegister> smmRegisters;
  std::vector<IchnRegister> ichnRegisters;
  std::vector<std::string> locatorLookups;
  std::vector<std::unique_ptr<uint8_t[]>> pool;
  std::vector<std::string> calls;  // every call the driver made, in order, as CallName writes it
};

// Not owned: it points at the running fixture's fake_ and is null between tests.
FakeCore* gFake = nullptr;

// The interfaces by name, with the GUIDs the driver's description gives them.
std::string InterfaceName(const EFI_GUID* g) {
  static const std::pair<const char*, EFI_GUID> kNames[] = {
      {"SMM_BASE", {0x1390954D, 0xDA95, 0x4227, {0x93, 0x28, 0x72, 0x82, 0xC2, 0x17, 0xDA, 0xA8}}},
      {"SMM_ICHN_DISPATCH", {0xC50B323E, 0x9075, 0x4F2A, {0xAC, 0x8E, 0xD2, 0x59, 0x6A, 0x10, 0x85, 0xCC}}},
      {"LOADED_IMAGE", {0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}}},
      {"DEVICE_PATH", {0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}}},
      {"AUX_SERVICES", {0x6AFD2B77, 0x98C1, 0x4ACD, {0xA6, 0xF9, 0x8A, 0x94, 0x39, 0xDE, 0x0F, 0xB1}}},
      {"SMM_LOCATOR", {0xA56897A1, 0xA77F, 0x4600, {0x84, 0xDB, 0x22, 0xB0, 0xA8, 0x01, 0xFA, 0x9A}}},
      {"SMM_AUX_SERVICES", {0x0C1F6580, 0x9C57, 0x4A32, {0x84, 0x99, 0x22, 0x7C, 0x2E, 0xA2, 0x7E, 0x7D}}},
  };
  for (const auto& [name, guid] : kNames)
    if (std::memcmp(&guid, g, sizeof guid) == 0) return name;
  return "unknown GUID";
}

void Note(std::string call) { gFake->calls.push_back(std::move(call)); }

EFI_STATUS EFIAPI FakeLocateProtocol(CONST EFI_GUID* Protocol, VOID*, VOID** Interface) {
  gFake->locates.push_back(Key(Protocol));
  Note("LocateProtocol " + InterfaceName(Protocol));
  auto it = gFake->located.find(Key(Protocol));
  if (it == gFake->located.end()) return EFI_NOT_FOUND;
  if (!EFI_ERROR(it->second.first)) *Interface = it->second.second;
  return it->second.first;
}

EFI_STATUS EFIAPI FakeHandleProtocol(EFI_HANDLE Handle, CONST EFI_GUID* Protocol, VOID** Interface) {
  gFake->handleLookups.push_back(Key(Protocol));
  Note("HandleProtocol " + InterfaceName(Protocol));
  auto it = gFake->onHandle.find({Handle, Key(Protocol)});
  if (it == gFake->onHandle.end()) return EFI_UNSUPPORTED;
  *Interface = it->second;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  gFake->allocations.push_back({static_cast<uint32_t>(PoolType), Size});
  Note("AllocatePool type " + std::to_string(static_cast<int>(PoolType)) + " size " + std::to_string(Size));
  if (EFI_ERROR(gFake->poolStatus)) return gFake->poolStatus;
  gFake->pool.push_back(std::make_unique<uint8_t[]>(Size == 0 ? 1 : Size));
  *Buffer = gFake->pool.back().get();
  return EFI_SUCCESS;
}

VOID EFIAPI FakeCopyMem(VOID* Destination, CONST VOID* Source, UINTN Length) {
  const uint8_t* pool = gFake->pool.empty() ? nullptr : gFake->pool.back().get();
  Note("CopyMem " + std::to_string(Length) + " bytes to pool offset " +
       std::to_string(static_cast<const uint8_t*>(Destination) - pool));
  std::memmove(Destination, Source, Length);
}

EFI_STATUS EFIAPI FakeSmmRegister(EFI_SMM_BASE_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* FilePath,
                                  VOID* SourceBuffer, UINTN SourceSize, EFI_HANDLE* ImageHandle,
                                  BOOLEAN LegacyIA32Binary) {
  SmmRegister r{This, {}, SourceBuffer, SourceSize, ImageHandle != nullptr, LegacyIA32Binary};
  if (FilePath != nullptr) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(FilePath);
    r.path.assign(p, p + GetDevicePathSize(FilePath));
  }
  gFake->smmRegisters.push_back(r);
  Note("SMM_BASE.Register");
  return gFake->smmRegisterStatus;
}

EFI_STATUS EFIAPI FakeInSmm(EFI_SMM_BASE_PROTOCOL*, BOOLEAN* InSmm) {
  Note("SMM_BASE.InSmm");
  *InSmm = gFake->inSmm;
  return EFI_SUCCESS;
}

// An address to compare with and nothing more: the driver stores this pointer without reading
// through it.
EFI_SMM_SYSTEM_TABLE* const kSmst = reinterpret_cast<EFI_SMM_SYSTEM_TABLE*>(0x5A5A0000);

EFI_STATUS EFIAPI FakeGetSmstLocation(EFI_SMM_BASE_PROTOCOL*, EFI_SMM_SYSTEM_TABLE** Smst) {
  Note("SMM_BASE.GetSmstLocation");
  *Smst = kSmst;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeIchnRegister(EFI_SMM_ICHN_DISPATCH_PROTOCOL* This,
                                   EFI_SMM_ICHN_DISPATCH DispatchFunction,
                                   EFI_SMM_ICHN_DISPATCH_CONTEXT* DispatchContext,
                                   EFI_HANDLE* DispatchHandle) {
  gFake->ichnRegisters.push_back({This, DispatchFunction,
                                  DispatchContext ? DispatchContext->Type : 0xFFFFFFFFu,
                                  DispatchHandle != nullptr});
  Note("SMM_ICHN_DISPATCH.Register");
  if (!EFI_ERROR(gFake->ichnRegisterStatus) && DispatchHandle)
    *DispatchHandle = reinterpret_cast<EFI_HANDLE>(0x77);
  return gFake->ichnRegisterStatus;
}

int kSmmAuxServices;
EFI_STATUS EFIAPI FakeSmmLocate(CONST EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
  gFake->locatorLookups.push_back(Key(Protocol));
  Note("SMM_LOCATOR.LocateProtocol " + InterfaceName(Protocol));
  if (Registration != nullptr) return EFI_INVALID_PARAMETER;
  *Interface = &kSmmAuxServices;
  return EFI_SUCCESS;
}

int kAuxServices;
// The image and device handles are opaque and differ, so the device path is found only if the
// driver takes DeviceHandle from the loaded image instead of reusing the image handle.
EFI_HANDLE const kImageHandle = reinterpret_cast<EFI_HANDLE>(0x1000);
EFI_HANDLE const kDeviceHandle = reinterpret_cast<EFI_HANDLE>(0x2000);

// Holds the fake firmware tables and the inputs for one run. Members are public because the case
// tables change them through plain function pointers that receive the fixture.
class Y2kSmiSmmTest : public ::testing::Test {
 public:
  // Also called by hand from the case loops, so it must bring the driver's globals and the inputs
  // back to a working default, not just fill in a new fixture.
  void SetUp() override {
    // Assigning a fresh FakeCore to fake_ keeps its address, so this pointer stays valid across
    // such a reset.
    gFake = &fake_;
    // The driver's globals belong to the process and would otherwise carry pointers from the
    // previous test or case.
    gSystemTable = nullptr;
    gBootServices = nullptr;
    gRuntimeServices = nullptr;
    gSmmBase = nullptr;
    gSmst = nullptr;
    gAuxServices = nullptr;
    gSmmLocator = nullptr;
    gSmmAuxServices = nullptr;

    // Only the services set here can be called; the other entries of the zeroed table stay null.
    bs_.LocateProtocol = FakeLocateProtocol;
    bs_.HandleProtocol = FakeHandleProtocol;
    bs_.AllocatePool = FakeAllocatePool;
    bs_.CopyMem = FakeCopyMem;
    st_.BootServices = &bs_;
    st_.RuntimeServices = &rt_;

    smmBase_.Register = FakeSmmRegister;
    smmBase_.InSmm = FakeInSmm;
    smmBase_.GetSmstLocation = FakeGetSmstLocation;
    ichn_.Register = FakeIchnRegister;
    locator_.LocateProtocol = FakeSmmLocate;

    // By default every protocol the driver looks up is present, and a test removes or replaces the
    // one it is about.
    Provide(&gEfiSmmBaseProtocolGuid, &smmBase_);
    Provide(&gEfiSmmIchnDispatchProtocolGuid, &ichn_);
    Provide(&gAuxServicesProtocolGuid, &kAuxServices);
    Provide(&gSmmLocatorProtocolGuid, &locator_);

    devicePath_ = kDevicePath;
    filePath_ = kFilePath;
    hasLoadedImage_ = true;
    hasDevicePath_ = true;
    Wire();
  }
  // Puts the loaded image and the device path on their handles, as the fields say.
  void Wire() {
    // Run this again after changing filePath_, devicePath_ or either flag: the pointers stored
    // here borrow the vectors' storage, which an assignment may move.
    loadedImage_.DeviceHandle = kDeviceHandle;
    loadedImage_.FilePath = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(Path(filePath_));
    // Cleared first, so that a flag switched to false really takes its protocol away.
    fake_.onHandle.clear();
    if (hasLoadedImage_) fake_.onHandle[{kImageHandle, Key(&gEfiLoadedImageProtocolGuid)}] = &loadedImage_;
    if (hasDevicePath_)
      fake_.onHandle[{kDeviceHandle, Key(&gEfiDevicePathProtocolGuid)}] =
          const_cast<uint8_t*>(devicePath_.data());
  }
  void TearDown() override { gFake = nullptr; }

  // Replaces an earlier answer for the same GUID, which lets a case turn a default success into a
  // failure.
  void Provide(const EFI_GUID* g, VOID* iface, EFI_STATUS status = EFI_SUCCESS) {
    fake_.located[Key(g)] = {status, iface};
  }
  void Remove(const EFI_GUID* g) { fake_.located.erase(Key(g)); }
  size_t Locates(const EFI_GUID* g) const {
    size_t n = 0;
    for (const auto& k : fake_.locates) n += k == Key(g);
    return n;
  }
  // AppendDevicePath alone, with the pool of the fake core (SmmDriverInit would set the table).
  Bytes Append(const Bytes& first, const Bytes& second) {
    gBootServices = &bs_;
    EFI_DEVICE_PATH_PROTOCOL* p = AppendDevicePath(Path(first), Path(second));
    if (p == nullptr) return {};
    // The length is the size requested from the pool, not the walked size, so surplus bytes after
    // the end node would show up in the comparison. A non-NULL result implies at least one logged
    // allocation.
    size_t n = fake_.allocations.back().size;
    const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
    return Bytes(b, b + n);
  }

  FakeCore fake_;
  EFI_BOOT_SERVICES bs_{};
  EFI_RUNTIME_SERVICES rt_{};
  EFI_SYSTEM_TABLE st_{};
  EFI_SMM_BASE_PROTOCOL smmBase_{};
  EFI_SMM_ICHN_DISPATCH_PROTOCOL ichn_{};
  SMM_LOCATOR_PROTOCOL locator_{};
  EFI_LOADED_IMAGE_PROTOCOL loadedImage_{};
  // These bytes back the pointers that Wire stores, so they must live as long as the driver may
  // read them.
  Bytes devicePath_;
  Bytes filePath_;
  bool hasLoadedImage_ = true;
  bool hasDevicePath_ = true;
};

// Sizes include the final end node. With an end-of-instance node inside, the walk adds 6 + 4 + 12
// and then 4, giving 26. Type 0xFF masks to 0x7F, so with subtype 0xFF it ends the path at 8 + 4 =
// 12 and the nodes behind it are not counted.
TEST_F(Y2kSmiSmmTest, DevicePathSizeWalksToTheEndOfTheEntirePath) {
  struct Case {
    const char* what;
    Bytes path;
    UINTN size;
  };
  const Case cases[] = {
      {"NULL path", {}, 0},
      {"end node alone", End(), 4},
      {"24-byte device path", kDevicePath, 24},
      {"40-byte file path", kFilePath, 40},
      {"end-of-instance node does not stop the walk",
       Cat({Node(0x01, 0x01, 6), Node(0x7F, 0x01, 4), Node(0x02, 0x01, 12), End()}), 26},
      {"other subtypes of type 0x7F do not stop it", Cat({Node(0x7F, 0x02, 8), End()}), 12},
      {"type 0xFF subtype 0xFF stops it",
       Cat({Node(0x01, 0x01, 8), Node(0xFF, 0xFF, 4), Node(0x01, 0x01, 8), End()}), 12},
      {"type 0xFF with another subtype does not", Cat({Node(0xFF, 0x01, 8), End()}), 12},
      {"node of length 0 is malformed", Cat({Node(0x01, 0x01, 0), End()}), 0},
      {"node of length 3 is malformed", Cat({Node(0x01, 0x01, 8), Node(0x04, 0x04, 3), End()}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(GetDevicePathSize(Path(c.path)), c.size);
  }
}

// The second path is copied to offset 24 - 4 = 20, over the first path's end node, so 20 + 40
// bytes make 60.
TEST_F(Y2kSmiSmmTest, AppendPutsTheSecondPathOverTheFirstPathsEndNode) {
  // Its 24 bytes hold an end-of-instance node at offset 8, which must survive; only the last four
  // bytes may be overwritten.
  const Bytes twoInstances = Cat({Node(0x01, 0x01, 8), Node(0x7F, 0x01, 4), Node(0x01, 0x02, 8), End()});
  struct Case {
    const char* what;
    Bytes first, second, expected;
  };
  const Case cases[] = {
      {"24 + 40 bytes give 60", kDevicePath, kFilePath, Cat({Node(0x01, 0x01, 20), kFilePath})},
      {"NULL second copies the first", kDevicePath, {}, kDevicePath},
      {"NULL first copies the second", {}, kFilePath, kFilePath},
      {"two NULL paths give the end node alone", {}, {}, End()},
      {"end-of-instance node kept, only the final end node replaced", twoInstances, kFilePath,
       Cat({Node(0x01, 0x01, 8), Node(0x7F, 0x01, 4), Node(0x01, 0x02, 8), kFilePath})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared per case, so that the count and element 0 below belong to this call.
    fake_.allocations.clear();
    Bytes got = Append(c.first, c.second);
    // An ASSERT, because the next checks index element 0.
    ASSERT_EQ(fake_.allocations.size(), 1u) << "AllocatePool calls";
    EXPECT_EQ(fake_.allocations[0].type, static_cast<uint32_t>(EfiBootServicesData)) << "pool type";
    EXPECT_EQ(fake_.allocations[0].size, c.expected.size()) << "pool size";
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(GetDevicePathSize(Path(got)), c.expected.size()) << "the result is a well-formed path";
  }
}

TEST_F(Y2kSmiSmmTest, AppendGivesNullForAMalformedPathOrNoPool) {
  const Bytes shortNode = Cat({Node(0x04, 0x04, 2), End()});
  struct Case {
    const char* what;
    Bytes first, second;
    EFI_STATUS pool;
    // 0 when measuring rejects a path, which happens before any pool is requested; 1 when the
    // request itself is refused.
    size_t allocations;
  };
  const Case cases[] = {
      {"malformed first path", shortNode, kFilePath, EFI_SUCCESS, 0},
      {"malformed second path", kDevicePath, shortNode, EFI_SUCCESS, 0},
      {"pool exhausted", kDevicePath, kFilePath, EFI_OUT_OF_RESOURCES, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_.allocations.clear();
    fake_.poolStatus = c.pool;
    // AppendDevicePath allocates through this global, which SmmDriverInit has not set here.
    gBootServices = &bs_;
    EXPECT_EQ(AppendDevicePath(Path(c.first), Path(c.second)), nullptr);
    EXPECT_EQ(fake_.allocations.size(), c.allocations) << "AllocatePool calls";
  }
}

// The flag comes back FALSE, which sends SmmDriverInit on to build the path and register it. The
// globals meant for SMM must stay untouched on this route.
TEST_F(Y2kSmiSmmTest, BootServicesRunHandsTheFullImagePathToTheSmmBase) {
  BOOLEAN inSmm = TRUE;  // SmmDriverInit must write it
  EXPECT_EQ(SmmDriverInit(kImageHandle, &st_, &inSmm), EFI_SUCCESS);
  EXPECT_FALSE(inSmm);
  EXPECT_EQ(gSystemTable, &st_);
  EXPECT_EQ(gBootServices, &bs_);
  EXPECT_EQ(gRuntimeServices, &rt_);
  EXPECT_EQ(gSmmBase, &smmBase_);
  EXPECT_EQ(gAuxServices, &kAuxServices);
  EXPECT_EQ(gSmst, nullptr) << "the SMM system table is for the SMM run";
  EXPECT_EQ(Locates(&gSmmLocatorProtocolGuid), 0u) << "the SMM locator is for the SMM run";

  ASSERT_EQ(fake_.smmRegisters.size(), 1u) << "Register calls";
  const SmmRegister& r = fake_.smmRegisters[0];
  EXPECT_EQ(r.self, &smmBase_);
  EXPECT_EQ(r.path, Cat({Node(0x01, 0x01, 20), kFilePath})) << "device path, then file path";
  EXPECT_EQ(r.sourceBuffer, nullptr);
  EXPECT_EQ(r.sourceSize, 0u);
  EXPECT_TRUE(r.handleGiven);
  EXPECT_FALSE(r.legacy);
}

TEST_F(Y2kSmiSmmTest, BootServicesRunFailuresEndInitButNotTheEntry) {
  struct Case {
    const char* what;
    void (*arrange)(Y2kSmiSmmTest&);
    EFI_STATUS initStatus;
    size_t registers;
  };
  const Case cases[] = {
      {"no loaded image on the image handle", [](Y2kSmiSmmTest& t) { t.hasLoadedImage_ = false; },
       EFI_UNSUPPORTED, 0},
      {"no device path on the device handle", [](Y2kSmiSmmTest& t) { t.hasDevicePath_ = false; },
       EFI_UNSUPPORTED, 0},
      {"file path with a node shorter than its header",
       [](Y2kSmiSmmTest& t) {
         t.filePath_ = Cat({Node(0x04, 0x04, 1), End()});
       },
       EFI_INVALID_PARAMETER, 0},
      {"device path with a zero-length node",
       [](Y2kSmiSmmTest& t) {
         t.devicePath_ = Cat({Node(0x01, 0x01, 0), End()});
       },
       EFI_INVALID_PARAMETER, 0},
      {"no pool for the full path", [](Y2kSmiSmmTest& t) { t.fake_.poolStatus = EFI_OUT_OF_RESOURCES; },
       EFI_OUT_OF_RESOURCES, 0},
      {"Register refuses", [](Y2kSmiSmmTest& t) { t.fake_.smmRegisterStatus = EFI_UNSUPPORTED; },
       EFI_UNSUPPORTED, 1},
      {"SMM base missing", [](Y2kSmiSmmTest& t) { t.Remove(&gEfiSmmBaseProtocolGuid); }, EFI_NOT_FOUND, 0},
      {"SMM base lookup fails",
       [](Y2kSmiSmmTest& t) { t.Provide(&gEfiSmmBaseProtocolGuid, nullptr, EFI_DEVICE_ERROR); },
       EFI_DEVICE_ERROR, 0},
      {"SMM base found with a NULL interface",
       [](Y2kSmiSmmTest& t) { t.Provide(&gEfiSmmBaseProtocolGuid, nullptr); }, EFI_NOT_FOUND, 0},
      {"auxiliary services missing", [](Y2kSmiSmmTest& t) { t.Remove(&gAuxServicesProtocolGuid); },
       EFI_SUCCESS, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool throughEntry : {false, true}) {
      fake_ = FakeCore{};
      SetUp();
      c.arrange(*this);
      Wire();
      if (throughEntry) {
        EXPECT_EQ(ModuleEntry(kImageHandle, &st_), EFI_SUCCESS) << "entry status";
      } else {
        BOOLEAN inSmm = FALSE;
        EXPECT_EQ(SmmDriverInit(kImageHandle, &st_, &inSmm), c.initStatus) << "SmmDriverInit status";
        EXPECT_FALSE(inSmm);
      }
      EXPECT_EQ(fake_.smmRegisters.size(), c.registers) << "SMM base Register calls";
      EXPECT_TRUE(fake_.ichnRegisters.empty()) << "ICHn Register calls";
      EXPECT_EQ(Locates(&gEfiSmmIchnDispatchProtocolGuid), 0u) << "ICHn lookups";
    }
  }
}

TEST_F(Y2kSmiSmmTest, InitWithoutAFlagOrAnImageHandleRegistersNothing) {
  // With no flag to fill, SmmDriverInit returns right after storing gSmmBase and does not ask
  // whether it runs in SMM.
  EXPECT_EQ(SmmDriverInit(kImageHandle, &st_, nullptr), EFI_SUCCESS) << "NULL flag";
  EXPECT_EQ(gSmmBase, &smmBase_);
  EXPECT_EQ(SmmDriverInit(nullptr, &st_, nullptr), EFI_SUCCESS) << "NULL image handle";
  BOOLEAN inSmm = FALSE;
  // Here the flag is written as FALSE, so LoadIntoSmram is entered and returns at its NULL handle
  // check, before any HandleProtocol call.
  EXPECT_EQ(SmmDriverInit(nullptr, &st_, &inSmm), EFI_SUCCESS) << "NULL image handle";
  EXPECT_TRUE(fake_.handleLookups.empty()) << "HandleProtocol calls";
  EXPECT_TRUE(fake_.smmRegisters.empty()) << "Register calls";
}

// With the flag TRUE, SmmDriverInit collects the SMM pointers instead of loading the image, and
// ModuleEntry goes on to the ICHn dispatcher.
TEST_F(Y2kSmiSmmTest, SmmRunRegistersTheHandlerForTheY2kRolloverSource) {
  fake_.inSmm = TRUE;
  EXPECT_EQ(ModuleEntry(kImageHandle, &st_), EFI_SUCCESS);
  EXPECT_EQ(gSmst, kSmst);
  EXPECT_EQ(gSmmLocator, &locator_);
  EXPECT_EQ(gSmmAuxServices, &kSmmAuxServices);
  EXPECT_EQ(gAuxServices, &kAuxServices);
  ASSERT_EQ(fake_.locatorLookups.size(), 1u);
  EXPECT_EQ(fake_.locatorLookups[0], Key(&gSmmAuxServicesProtocolGuid));
  EXPECT_TRUE(fake_.smmRegisters.empty()) << "the SMM copy loads nothing";
  EXPECT_TRUE(fake_.handleLookups.empty()) << "HandleProtocol calls";

  ASSERT_EQ(fake_.ichnRegisters.size(), 1u);
  const IchnRegister& r = fake_.ichnRegisters[0];
  EXPECT_EQ(r.self, &ichn_);
  EXPECT_EQ(r.function, &Y2kRolloverHandler);
  // Compared with a plain number, so a change of the enumerator's value fails here too.
  EXPECT_EQ(r.type, 6u) << "IchnY2KRollover";
  EXPECT_TRUE(r.handleGiven);
}

// Both runs of the image as the ordered calls a reviewer checks against the driver's description.
TEST_F(Y2kSmiSmmTest, EachRunMakesItsCallsInTheDescribedOrder) {
  const std::vector<std::string> bootServices = {
      "LocateProtocol AUX_SERVICES",
      "LocateProtocol SMM_BASE",
      "SMM_BASE.InSmm",
      "HandleProtocol LOADED_IMAGE",
      "HandleProtocol DEVICE_PATH",
      "AllocatePool type 4 size 60",  // 24 + 40 - 4
      "CopyMem 24 bytes to pool offset 0",
      "CopyMem 40 bytes to pool offset 20",
      "SMM_BASE.Register",
  };
  const std::vector<std::string> smm = {
      "LocateProtocol AUX_SERVICES",
      "LocateProtocol SMM_BASE",
      "SMM_BASE.InSmm",
      "SMM_BASE.GetSmstLocation",
      "LocateProtocol SMM_LOCATOR",
      "SMM_LOCATOR.LocateProtocol SMM_AUX_SERVICES",
      "LocateProtocol SMM_ICHN_DISPATCH",
      "SMM_ICHN_DISPATCH.Register",
  };
  for (bool inSmm : {false, true}) {
    SCOPED_TRACE(inSmm ? "SMM run" : "boot-services run");
    fake_ = FakeCore{};
    SetUp();
    fake_.inSmm = inSmm;
    EXPECT_EQ(ModuleEntry(kImageHandle, &st_), EFI_SUCCESS);
    EXPECT_EQ(fake_.calls, inSmm ? smm : bootServices);
  }
}

TEST_F(Y2kSmiSmmTest, SmmRunReturnsTheIchnStatusAndIgnoresTheAuxiliaryLookups) {
  struct Case {
    const char* what;
    void (*arrange)(Y2kSmiSmmTest&);
    EFI_STATUS entry;
    size_t registers;
  };
  const Case cases[] = {
      {"ICHn dispatch missing", [](Y2kSmiSmmTest& t) { t.Remove(&gEfiSmmIchnDispatchProtocolGuid); },
       EFI_NOT_FOUND, 0},
      {"ICHn lookup fails",
       [](Y2kSmiSmmTest& t) { t.Provide(&gEfiSmmIchnDispatchProtocolGuid, nullptr, EFI_DEVICE_ERROR); },
       EFI_DEVICE_ERROR, 0},
      {"ICHn found with a NULL interface",
       [](Y2kSmiSmmTest& t) { t.Provide(&gEfiSmmIchnDispatchProtocolGuid, nullptr); }, EFI_NOT_FOUND, 0},
      {"ICHn Register refuses", [](Y2kSmiSmmTest& t) { t.fake_.ichnRegisterStatus = EFI_OUT_OF_RESOURCES; },
       EFI_OUT_OF_RESOURCES, 1},
      {"SMM locator missing", [](Y2kSmiSmmTest& t) { t.Remove(&gSmmLocatorProtocolGuid); }, EFI_SUCCESS, 1},
      {"auxiliary services missing", [](Y2kSmiSmmTest& t) { t.Remove(&gAuxServicesProtocolGuid); },
       EFI_SUCCESS, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_ = FakeCore{};
    SetUp();
    fake_.inSmm = TRUE;
    c.arrange(*this);
    EXPECT_EQ(ModuleEntry(kImageHandle, &st_), c.entry) << "entry status";
    EXPECT_EQ(fake_.ichnRegisters.size(), c.registers) << "ICHn Register calls";
    if (c.what == std::string("SMM locator missing")) {
      EXPECT_EQ(gSmmLocator, nullptr);
      EXPECT_EQ(gSmmAuxServices, nullptr);
      EXPECT_TRUE(fake_.locatorLookups.empty());
    }
  }
}

// SmmDriverInit returns before asking for the mode, so ModuleEntry's flag keeps its initial FALSE
// and the entry ends with EFI_SUCCESS, as in the boot-services run.
TEST_F(Y2kSmiSmmTest, WithoutTheSmmBaseTheEntrySucceedsAndRegistersNothing) {
  Remove(&gEfiSmmBaseProtocolGuid);
  fake_.inSmm = TRUE;  // would matter only if the driver asked
  EXPECT_EQ(ModuleEntry(kImageHandle, &st_), EFI_SUCCESS);
  EXPECT_EQ(gSmmBase, nullptr);
  EXPECT_TRUE(fake_.smmRegisters.empty());
  EXPECT_TRUE(fake_.ichnRegisters.empty());
  EXPECT_EQ(Locates(&gEfiSmmIchnDispatchProtocolGuid), 0u) << "ICHn lookups";
}

}  // namespace
