// GetDevicePathSize and AppendDevicePath of Y2kSmiSmm on arbitrary node sequences.
//
// Each input describes two paths (or NULL), node by node: type, subtype, a length that may be
// below the 4-byte header (a malformed node) and the node's data; every path is closed by an
// end-of-entire-path node, so a walk that follows the lengths never leaves its buffer. The size
// must be the distance to the first end-of-entire-path node plus 4 (0 for a malformed path), and
// an appended path must be First's nodes, then Second's, in a pool buffer of exactly its size.

#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "Dxe/Y2kSmiSmm/Y2kSmiSmm.h"
#include "FuzzSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using corvanix::fuzz::Input;

constexpr uint8_t kEnd[4] = {0x7F, 0xFF, 4, 0};

struct Allocation {
  void* at = nullptr;
  size_t size = 0;
};
Allocation gLast;
bool gPoolFails = false;

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE, UINTN Size, VOID** Buffer) {
  if (gPoolFails) return EFI_OUT_OF_RESOURCES;
  // At least one byte, so that a zero-byte request is still a distinct buffer ASan can bound.
  *Buffer = std::malloc(Size == 0 ? 1 : Size);
  gLast = {*Buffer, Size};
  return EFI_SUCCESS;
}
VOID EFIAPI CopyMem(VOID* Destination, CONST VOID* Source, UINTN Length) {
  if (Length) std::memmove(Destination, Source, Length);
}

EFI_BOOT_SERVICES gBs;

// A path from the input; nullopt stands for a NULL path.
std::optional<Bytes> ReadPath(Input& in) {
  const uint8_t nodes = in.Byte();
  if (nodes == 0xFF) return std::nullopt;
  Bytes path;
  for (unsigned n = 0; n < nodes % 8 && !in.empty(); ++n) {
    const uint8_t type = in.Byte(), subtype = in.Byte();
    uint16_t length = in.Byte() % 40;
    path.insert(path.end(), {type, subtype, static_cast<uint8_t>(length), 0});
    if (length < 4) break;  // malformed: the walk must stop here
    for (unsigned i = 4; i < length; ++i) path.push_back(in.Byte());
  }
  path.insert(path.end(), kEnd, kEnd + 4);
  return path;
}

const EFI_DEVICE_PATH_PROTOCOL* AsPath(const std::optional<Bytes>& p) {
  return p ? reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(p->data()) : nullptr;
}

// The size by the definition: up to and including the first end-of-entire-path node.
std::optional<size_t> ExpectedSize(const std::optional<Bytes>& p) {
  if (!p) return 0;
  size_t at = 0;
  for (;;) {
    const uint8_t* node = p->data() + at;
    if ((node[0] & 0x7F) == 0x7F && node[1] == 0xFF) return at + 4;
    const uint16_t length = static_cast<uint16_t>(node[2] | node[3] << 8);
    if (length < 4) return std::nullopt;
    at += length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  gPoolFails = (in.Byte() & 0x0F) == 0x0F;
  const std::optional<Bytes> first = ReadPath(in), second = ReadPath(in);
  const std::optional<size_t> s1 = ExpectedSize(first), s2 = ExpectedSize(second);

  FUZZ_EXPECT(GetDevicePathSize(AsPath(first)) == s1.value_or(0), "size of the first path: %zu, want %zu",
              static_cast<size_t>(GetDevicePathSize(AsPath(first))), s1.value_or(0));
  FUZZ_EXPECT(GetDevicePathSize(AsPath(second)) == s2.value_or(0), "size of the second path");

  gBs.AllocatePool = AllocatePool;
  gBs.CopyMem = CopyMem;
  gBootServices = &gBs;
  gLast = {};
  EFI_DEVICE_PATH_PROTOCOL* joined = AppendDevicePath(AsPath(first), AsPath(second));
  if (!s1 || !s2 || gPoolFails) {
    FUZZ_EXPECT(joined == nullptr, "a malformed path or no pool must give no path");
    std::free(gLast.at);
    return 0;
  }
  FUZZ_EXPECT(joined != nullptr && joined == gLast.at, "no path for two well-formed paths");
  // First's nodes without its end node, then Second whole; a path alone is copied with its end;
  // two NULL paths give the end node alone.
  Bytes want;
  if (*s1) want.assign(first->begin(), first->begin() + static_cast<std::ptrdiff_t>(*s2 ? *s1 - 4 : *s1));
  if (*s2) want.insert(want.end(), second->begin(), second->begin() + static_cast<std::ptrdiff_t>(*s2));
  if (want.empty()) want = {0x7F, 0xFF, 0x04, 0x00};
  FUZZ_EXPECT(gLast.size == want.size(), "pool of %zu bytes for a path of %zu", gLast.size, want.size());
  FUZZ_EXPECT(std::memcmp(joined, want.data(), want.size()) == 0, "the appended path differs");
  FUZZ_EXPECT(GetDevicePathSize(joined) == want.size(), "the appended path is not one path");
  std::free(joined);
  return 0;
}
