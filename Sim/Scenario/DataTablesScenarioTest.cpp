// The constant tables that BootDeviceTableDxe and the data-table drivers publish, read after a
// default boot on both engines the way `corvanix dump NAME --path ...` reads them: every record
// and every table it points to, byte for byte. On the image engine each pointer is also checked
// against the image file: a base-relocated constant of the image, never a value computed at run
// time.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "BothEngines.h"
#include "Core/Depex.h"
#include "Engine/Boot.h"
#include "Engine/BootLog.h"
#include "Engine/ImageEngine.h"
#include "Engine/Interfaces.h"
#include "Engine/ModuleCatalog.h"
#include "Engine/Operations.h"
#include "Engine/OutsideRequests.h"
#include "Image/PeImage.h"
#include "Trace/Trace.h"

namespace corvanix {
namespace {

using Json = nlohmann::ordered_json;

// Expected bytes; kPointer marks the eight bytes of a pointer, whose value depends on the load
// address and is checked on its own.
constexpr int kPointer = -1;
using Bytes = std::vector<int>;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes Le(uint64_t v, int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(static_cast<int>((v >> (8 * i)) & 0xFF));
  return b;
}
Bytes U8(uint64_t v) { return Le(v, 1); }
Bytes U16(uint64_t v) { return Le(v, 2); }
Bytes U32(uint64_t v) { return Le(v, 4); }
Bytes U64(uint64_t v) { return Le(v, 8); }
Bytes Ptr() { return Bytes(8, kPointer); }
Bytes Fill(size_t n, int v) { return Bytes(n, v); }
Bytes Zeros(size_t n) { return Fill(n, 0); }
Bytes Hex(const std::string& text) {
  Bytes b;
  for (size_t i = 0; i + 1 < text.size(); i += 2) b.push_back(std::stoi(text.substr(i, 2), nullptr, 16));
  return b;
}
Bytes Ascii(const std::string& s) {  // with its NUL
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}
Bytes Utf16(const std::string& s) {  // ASCII text as UTF-16, with its NUL
  Bytes b;
  for (char c : s) b = b + U16(static_cast<uint8_t>(c));
  return b + U16(0);
}
template <typename T, typename F>
Bytes Rows(const std::vector<T>& rows, F row) {
  Bytes b;
  for (const T& r : rows) b = b + row(r);
  return b;
}

// What a reader finds after following `path` from the interface (as `--path` does).
struct View {
  std::vector<uint64_t> path;
  Bytes bytes;
};
struct Table {
  const char* driver;
  const char* protocol;  // the name `corvanix dump` takes
  const char* guid;
  std::vector<View> views;  // the first is the interface record itself
  bool setAtEntry = false;  // the record is zero in the image and filled in by the entry
};

struct BootName {
  uint32_t id;
  uint16_t flag;
  const char* name;
};
Bytes BootEntry(const BootName& e) {
  Bytes b = U32(e.id) + U16(e.flag) + Utf16(e.name);
  return b + Zeros(264 - b.size());
}
const std::vector<BootName> kBootDevices = {{1, 1, "Diskette Drive"},     {5, 1, "USB Storage Device"},
                                            {3, 1, "CD/DVD/CD-RW Drive"}, {6, 0, "Onboard NIC"},
                                            {4, 0, "Cardbus NIC"},        {2, 1, "Internal HDD"}};
const std::vector<BootName> kBootMenu = {{0x100, 1, "Bios Setup"},
                                         {0x101, 1, "Text Mode BIOS Setup (for test purposes only)"},
                                         {0x102, 1, "Diagnostics"},
                                         {0x103, 1, "Launch UEFI Shell"},
                                         {0x104, 1, "Intel(R) Management Engine BIOS Extension (MEBx)"},
                                         {0x105, 1, "Intel(R) Fast Call for Help"}};

struct Drive {
  uint32_t id, number, mask;
};
Bytes DriveEntry(const Drive& d) { return U32(d.id) + Zeros(4) + Ptr() + U32(d.number) + U32(d.mask); }

struct Bound {
  uint32_t id, flag;
  uint64_t first, second;
};
struct Code {
  uint32_t code;
  uint8_t first, second;
};
struct Pair {
  uint16_t key, value;
};
struct Key {
  uint32_t id;
  uint8_t code;
};
struct Quad {
  uint32_t a, b, c, d;
};
Bytes QuadRow(const Quad& q) { return U32(q.a) + U32(q.b) + U32(q.c) + U32(q.d); }

const std::vector<Table>& Tables() {
  static const std::vector<Table> kTables = {
      {"BootDeviceTableDxe",
       "BOOT_NAME_TABLE_PROTOCOL",
       "ABF39520-3E4D-4D42-BC4B-6CA9B88078F8",
       {{{}, U64(6) + Ptr() + U64(6) + Ptr()},
        {{8}, Rows(kBootDevices, BootEntry) + Rows(kBootMenu, BootEntry)},  // one array of twelve
        {{24}, Rows(kBootMenu, BootEntry)}}},
      {"BootDeviceTableDxe",
       "DRIVE_NAME_TABLE_PROTOCOL",
       "EE7B49E9-5E62-4CCA-8F3E-60F58E6DCCD4",
       {{{}, U64(5) + Ptr()},
        {{8},
         Rows<Drive>({{3, 1, 0x1F8}, {4, 4, 0x1F8}, {5, 5, 0x1F8}, {6, 3, 0x100}, {1, 0, 0x100}},
                     DriveEntry)},
        {{8, 8}, Ascii("System Modular Bay HDD")},
        {{8, 32}, Ascii("System eSATA HDD")},
        {{8, 56}, Ascii("Dock eSATA HDD")},
        {{8, 80}, Ascii("MiniCard SSD")},
        {{8, 104}, Ascii("Internal HDD")}}},
      {"FlagRecordDxe",
       "FLAG_RECORD_PROTOCOL",
       "0AE3E2CF-13DD-4D97-BD5A-98FE0F14AFE6",
       {{{}, U32(1) + U8(0) + Zeros(3)}},
       true},
      {"ByteArrayDxe",
       "BYTE_ARRAY_PROTOCOL",
       "E9109A4E-6FAE-43A1-8EFF-A2C45767C135",
       {{{}, Hex("0101010000000100") + Zeros(12) + Fill(20, 0xFF)}}},
      {"BlankRecordDxe", "BLANK_RECORD_PROTOCOL", "FAB13F43-BF42-450E-B695-A35479A9D642", {{{}, Zeros(8)}}},
      {"HaltLoopDxe", "HALT_LOOP_PROTOCOL", "D5377094-E000-4F41-949C-63DD58C09589", {{{}, Ptr()}}},
      {"SpareRecordDxe", "SPARE_RECORD_PROTOCOL", "0D9E8DB6-5A5A-4A5B-8621-85FFC9AE4583", {{{}, Zeros(8)}}},
      {"PciIdRecordDxe",
       "PCI_ID_RECORD_PROTOCOL",
       "D21D96B4-20C6-4F30-8E82-6701485B1049",
       {{{}, U32(0x14) + U16(0x10EC) + U16(0x8168) + U32(0) + Hex("00143420")}}},
      {"ZeroBlockDxe", "ZERO_BLOCK_PROTOCOL", "6AA27D63-8933-4B2E-980C-FEA5A4A3DDA2", {{{}, Zeros(16)}}},
      {"TagRecordDxe",
       "TAG_RECORD_PROTOCOL",
       "CBF4775B-E93C-42B0-9D7D-1B5B26F5F2F9",
       // {AA3C16E2-83D1-4FCE-A942-8B8CB2A5B4ED} right after 13 00 01 00, in its in-memory order.
       {{{},
         Hex("09200701") + Hex("4D534654") /* "MSFT" */ + Hex("13000100") +
             Hex("E2163CAAD183CE4FA9428B8CB2A5B4ED")}}},
      {"WordRecordDxe",
       "WORD_RECORD_PROTOCOL",
       "5EC34FEA-DDF3-47CE-8CE4-0F1BD62646EE",
       {{{}, Hex("0000010000000000")}}},
      {"BoundsTableDxe",
       "BOUNDS_TABLE_PROTOCOL",
       "1D58E9FD-BA80-4A47-8190-08AE9BB8A0ED",
       {{{}, Ptr()},
        {{0},
         Rows<Bound>(
             {{1, 1, 7, 7}, {2, 1, 0, 10}, {3, 1, 0, 48}, {4, 1, 30, 30}, {5, 0, 0, 0}},
             [](const Bound& r) { return U32(r.id) + U32(r.flag) + U64(r.first) + U64(r.second); })}}},
      {"StatusCodeTableDxe",
       "STATUS_CODE_TABLE_PROTOCOL",
       "FB84E66F-F324-4702-AA9B-2328BFBAE488",
       {{{}, U32(1) + U32(0) + Ptr()},
        {{8},
         Rows<Code>({{0x0380814D, 2, 1}, {0x03808145, 4, 0}, {0x0380813E, 4, 4}, {0x0380813B, 3, 5},
                     {0x03808135, 3, 0}, {0x03808132, 3, 3}, {0x03808134, 3, 1}, {0x03808131, 3, 2},
                     {0x0380813A, 3, 5}, {0x03808133, 3, 4}, {0x03808119, 4, 2}, {0x038081DE, 0, 7},
                     {0x038081DD, 0, 7}, {0x0380811A, 0, 7}, {0x038081B2, 0, 0}, {0x038081B3, 1, 1},
                     {0x038081B1, 0, 8}, {0x0380819F, 0, 9}, {0x03808192, 2, 0}, {0x038081B6, 0, 1},
                     {0x0380819E, 0, 3}, {0x038081B5, 1, 0}, {0x00000000, 5, 5}},
                    [](const Code& r) { return U32(r.code) + U8(r.first) + U8(r.second) + Zeros(2); })}}},
      {"KeyCodeMapDxe",
       "KEY_CODE_MAP_PROTOCOL",
       "96D36CF8-826B-41F5-9956-C5342963BF51",
       {{{}, U32(1) + U32(18) + Ptr()},
        {{8},
         Rows<Pair>({{0x0107, 0x000C},
                     {0x0108, 0x000A},
                     {0x0109, 0x000B},
                     {0x010A, 0x0012},
                     {0x003B, 0x0020},
                     {0x0042, 0x0018},
                     {0x0048, 0x0014},
                     {0x0050, 0x0013},
                     {0x0010, 0x00FF},
                     {0x0011, 0x00FF},
                     {0x0012, 0x00FF},
                     {0x0013, 0x00FF},
                     {0x0014, 0x00FF},
                     {0x001E, 0x00FF},
                     {0x001F, 0x00FF},
                     {0x0020, 0x00FF},
                     {0x0021, 0x00FF},
                     {0x0022, 0x00FF}},
                    [](const Pair& r) { return U16(r.key) + U16(r.value); })}}},
      {"KeyCodeTableDxe",
       "KEY_CODE_TABLE_PROTOCOL",
       "973A0673-3AAA-479C-9746-DBD7DEAAA0B4",
       // Packed: the pointer at offset 2, the rows five bytes apart.
       {{{}, U8(1) + U8(21) + Ptr()},
        {{2},
         Rows<Key>({{2, 0x3B},  {3, 0x3C},  {4, 0x3D},  {5, 0x48},  {6, 0x50},  {7, 0x4B},  {8, 0x21},
                    {9, 0x42},  {10, 0x4D}, {11, 0x10}, {12, 0x11}, {13, 0x12}, {14, 0x13}, {15, 0x14},
                    {16, 0x1E}, {17, 0x1F}, {18, 0x20}, {19, 0x21}, {20, 0x22}, {21, 0x30}},
                   [](const Key& r) { return U32(r.id) + U8(r.code); })}}},
      {"VendorProductDxe",
       "VENDOR_PRODUCT_PROTOCOL",
       "669A9747-A65E-4F39-8FD6-9557573BC9DA",
       {{{}, Ptr() + Ptr()},
        {{0}, Ptr() + U32(0x1D4B) + U32(0)},
        {{0, 0}, Ascii("VENDOR_NAME")},
        {{8}, Ptr() + Hex("3607D40003000000")},
        {{8, 0}, Utf16("Corvanix 4500")}}},
      {"TripleTableDxe",
       "TRIPLE_TABLE_PROTOCOL",
       "0EF54910-840F-4A2D-95AB-710E0E015335",
       {{{}, U64(2) + Ptr() + U64(1) + Ptr() + U64(3) + Ptr()},
        // The three row arrays back to back, in pair order.
        {{8},
         Rows<Quad>({{4, 1, 1, 1},
                     {2, 1, 0xFFFFFFFF, 0x100},
                     {4, 1, 1, 0},
                     {0x28, 2, 0x01000000, 0x40000000},
                     {0x20, 2, 0, 0},
                     {0x3A, 2, 0, 0}},
                    QuadRow)},
        {{24}, QuadRow({4, 1, 1, 0})},
        {{40}, Rows<Quad>({{0x28, 2, 0x01000000, 0x40000000}, {0x20, 2, 0, 0}, {0x3A, 2, 0, 0}}, QuadRow)}}},
      {"NamePrefixDxe",
       "NAME_PREFIX_PROTOCOL",
       "45EAE125-2A1D-44E0-9953-7AB7F19888AF",
       {{{},
         U32(3) + U32(1) + U32(1) + U32(4) + U32(1) + U32(0x000A9808) + U32(0x0000DA09) + U32(1) + Ptr() +
             Zeros(8)},
        {{32}, Ascii("Zorq:")}}},
  };
  return kTables;
}

std::string Describe(const Table& t, const View& v) {
  std::string s = std::string(t.protocol) + " --path ";
  for (size_t i = 0; i < v.path.size(); ++i) s += (i ? "," : "") + std::to_string(v.path[i]);
  return s;
}

// One loaded driver image: where it is and its loaded-image record.
struct LoadedImage {
  Addr base = 0;
  uint64_t size = 0;
};

// Each image handle's EFI_LOADED_IMAGE_PROTOCOL, which gives where the image was loaded.
std::vector<LoadedImage> LoadedImages(DxeCore& core, Machine& m) {
  std::vector<LoadedImage> out;
  for (const InstalledProtocol& p : core.InstalledProtocols()) {
    if (p.guid != KnownGuid("gEfiLoadedImageProtocolGuid")) continue;
    out.push_back({m.Read64(p.interface + dxe::li::kImageBase), m.Read64(p.interface + dxe::li::kImageSize)});
  }
  return out;
}

// What one boot answers for every view: its address and bytes, and the image it lies in.
struct Seen {
  Addr at = 0;
  std::vector<uint8_t> bytes;
  LoadedImage image;
};

struct Booted {
  BootResult result;
  std::map<std::string, Seen> seen;  // by Describe()
};

Booted BootAndRead(EngineKind engine) {
  RegisterImageEngineFactories();
  Booted b;
  BootRequest r;
  r.engine = engine;
  r.keepEvents = true;
  r.until = BootRequest::Until::DxeDispatchEnd;
  r.dxeOp = [&](Platform&, DxeCore& core, Machine& m) -> Result<Json> {
    std::vector<LoadedImage> images = LoadedImages(core, m);
    for (const Table& t : Tables()) {
      auto guid = InterfaceGuid(t.protocol);
      if (!guid.ok()) return Fail(guid.error());
      if (!core.IsInstalled(*guid)) return Fail(std::string(t.protocol) + " is not installed");
      Addr iface = core.LocateProtocol(*guid);
      for (const View& v : t.views) {
        // The bytes as `corvanix dump` reads them, and where they are.
        auto bytes = DumpBytes(m, iface, v.path, v.bytes.size());
        if (!bytes.ok()) return Fail(Describe(t, v) + ": " + bytes.error());
        Seen s;
        s.at = iface;
        for (uint64_t off : v.path) s.at = m.Read64(s.at + off);
        s.bytes = *bytes;
        for (const LoadedImage& li : images)
          if (s.at >= li.base && s.at < li.base + li.size) s.image = li;
        b.seen[Describe(t, v)] = s;
      }
    }
    return Json::object();
  };
  b.result = RunBoot(r);
  return b;
}

void ExpectBytes(const std::string& where, const Bytes& want, const std::vector<uint8_t>& got) {
  ASSERT_EQ(got.size(), want.size()) << where;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] != kPointer) {
      EXPECT_EQ(got[i], want[i]) << where << ": byte " << i;
    }
  }
}

uint64_t Le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

TEST(DataTables, EveryInterfaceReadsAsPublishedOnBothEngines) {
  Booted native = BootAndRead(EngineKind::Native);
  Booted image = BootAndRead(EngineKind::Image);
  for (const Booted* b : {&native, &image}) {
    ASSERT_EQ(b->result.exitCode, 0) << b->result.outcome;
    for (const Table& t : Tables()) {
      auto guid = InterfaceGuid(t.protocol);
      ASSERT_TRUE(guid.ok()) << guid.error();
      EXPECT_EQ(guid->ToString(), t.guid) << t.protocol << " names the wrong GUID";
      for (const View& v : t.views) {
        const std::string where = Describe(t, v);
        ASSERT_TRUE(b->seen.count(where)) << where;
        ExpectBytes(where, v.bytes, b->seen.at(where).bytes);
      }
    }
  }
  ExpectSameTrace(native.result.events, image.result.events);
}

// Against the image files: every record and table lies inside its driver's image with the bytes
// the file holds, and each pointer is a base-relocated constant of the file that leads, after the
// relocation, to the same place in the image.
TEST(DataTables, PointersAreRelocatedConstantsOfTheImages) {
  Booted b = BootAndRead(EngineKind::Image);
  ASSERT_EQ(b.result.exitCode, 0) << b.result.outcome;
  std::map<std::string, std::pair<PeImage, std::vector<uint8_t>>> files;  // as built, at its base
  for (const Table& t : Tables()) {
    if (!files.count(t.driver)) {
      std::ifstream in(FindBuildPaths().Image(t.driver), std::ios::binary);
      std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto pe = ParsePeImage(file);
      ASSERT_TRUE(pe.ok()) << t.driver << ": " << pe.error();
      std::vector<uint8_t> memory(pe->sizeOfImage);
      ASSERT_TRUE(LoadPeImage(*pe, file, pe->preferredBase, memory).ok()) << t.driver;
      files[t.driver] = {*pe, memory};
    }
    const PeImage& pe = files[t.driver].first;
    const std::vector<uint8_t>& built = files[t.driver].second;
    for (const View& v : t.views) {
      const std::string where = Describe(t, v);
      const Seen& s = b.seen.at(where);
      ASSERT_NE(s.image.base, 0u) << where << " lies in no loaded image";
      ASSERT_EQ(s.image.size, pe.sizeOfImage) << where << " lies in another image than " << t.driver;
      ASSERT_NE(s.image.base, pe.preferredBase) << t.driver << " was loaded at its preferred base";
      uint64_t rva = s.at - s.image.base;
      ASSERT_LE(rva + v.bytes.size(), built.size()) << where;
      // Pointers are runs of eight kPointer bytes, at any offset (KEY_CODE_TABLE_PROTOCOL's is at 2).
      for (size_t i = 0; i < v.bytes.size(); i += v.bytes[i] == kPointer ? 8 : 1) {
        if (v.bytes[i] == kPointer) {
          uint64_t loaded = Le64(&s.bytes[i]), inFile = Le64(&built[rva + i]);
          bool relocated = false;
          for (const PeRelocation& rel : pe.relocations)
            relocated |= rel.rva == rva + i && rel.type == kPeRelDir64;
          EXPECT_TRUE(relocated) << where << ": pointer at byte " << i << " has no base relocation";
          EXPECT_EQ(loaded - s.image.base, inFile - pe.preferredBase)
              << where << ": pointer at byte " << i << " leads elsewhere than the file's";
          EXPECT_LT(loaded - s.image.base, pe.sizeOfImage) << where << ": pointer at byte " << i;
        } else {
          int want = t.setAtEntry ? 0 : v.bytes[i];
          EXPECT_EQ(built[rva + i], want) << where << ": byte " << i << " in the image file";
        }
      }
    }
  }
}

// The drivers that publish constant data, from the module catalog: every boot driver that links
// DataTableLib, with the interfaces it produces.
std::vector<ModuleDescription> DataTableDrivers() {
  auto catalog = LoadCatalog(FindBuildPaths().Manifest());
  if (!catalog.ok()) return {};
  return BootModulesLinking(*catalog, Phase::Dxe, "DataTableLib");
}

TEST(DataTables, ADefaultBootDispatchesEveryDriverAndLogsItsInterfaces) {
  const std::vector<ModuleDescription> drivers = DataTableDrivers();
  ASSERT_FALSE(drivers.empty()) << "no boot driver of the catalog links DataTableLib";
  RegisterImageEngineFactories();
  BootRequest r;
  r.keepEvents = true;
  BootResult result = RunBoot(r);
  ASSERT_EQ(result.exitCode, 0) << result.outcome;
  for (const ModuleDescription& d : drivers) {
    bool returned = false;
    for (const auto& e : result.events) {
      if (e["kind"] == "module" && e["op"] == "return" && e["name"] == d.name) {
        returned = true;
        EXPECT_EQ(e["status"], 0u) << d.name << " entry status";
      }
    }
    EXPECT_TRUE(returned) << d.name << " not dispatched";
    EXPECT_NE(result.log.find(d.name + " "), std::string::npos) << d.name << " missing from the boot log";
    for (const std::string& produced : d.produces) {
      const std::string name = InterfaceName(KnownGuid(produced).ToString());
      EXPECT_NE(result.log.find(name), std::string::npos)
          << d.name << ": " << name << " missing from the boot log:\n"
          << result.log;
    }
  }
}

// Halt never returns: port 0x80 receives 0xEE until the watchdog ends the call, the same on both
// engines.
TEST(DataTables, HaltWritesThePostCodeUntilTheWatchdogEndsIt) {
  RegisterImageEngineFactories();
  BootResult results[2];
  for (EngineKind engine : {EngineKind::Native, EngineKind::Image}) {
    BootRequest r;
    r.engine = engine;
    r.keepEvents = true;
    r.sets = {"watchdog.accesses=50000"};
    r.until = BootRequest::Until::DxeDispatchEnd;
    r.dxeOp = [](Platform& platform, DxeCore& core, Machine& m) -> Result<Json> {
      auto form = FindMember("HALT_LOOP_PROTOCOL.Halt");
      if (!form.ok()) return Fail(form.error());
      return CallDxeMember(platform, core, m, *form, {});
    };
    BootResult& result = results[engine == EngineKind::Native ? 0 : 1];
    result = RunBoot(r);
    SCOPED_TRACE(EngineName(engine));
    EXPECT_EQ(result.exitCode, 1) << "Halt returned: " << result.outcome;
    EXPECT_EQ(result.outcome.rfind("hang: HaltLoopDxe made ", 0), 0u) << result.outcome;
    // Every access of the call is the byte 0xEE to port 0x80.
    size_t writes = 0;
    for (const auto& e : result.events) {
      if (e["module"] != "HaltLoopDxe" || e["kind"] != "io") continue;
      EXPECT_EQ(e["dir"], "out");
      EXPECT_EQ(e["port"], 0x80);
      EXPECT_EQ(e["width"], 1);
      EXPECT_EQ(e["value"], 0xEE);
      ++writes;
    }
    EXPECT_GE(writes, 50000u) << "writes to port 0x80";
  }
  ExpectSameTrace(results[0].events, results[1].events);
}

}  // namespace
}  // namespace corvanix
