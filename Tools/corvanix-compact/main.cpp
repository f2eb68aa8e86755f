// Packs the headers of linked images in place (see PeCompact.h).
//   corvanix-compact IMAGE.efi...
// Exit 0 when every image was rewritten, 1 when one could not be read, compacted or written; an
// image that fails is left as it was.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "PeCompact.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: corvanix-compact IMAGE.efi...\n");
    return 1;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string path = argv[i];
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "corvanix-compact: '%s' cannot be read\n", path.c_str());
      return 1;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    auto compact = corvanix::CompactPeHeaders(bytes);
    if (!compact.ok()) {
      std::fprintf(stderr, "corvanix-compact: %s: %s\n", path.c_str(), compact.error().c_str());
      return 1;
    }
    // Written beside the image and moved over it, so a failed write leaves the linked image.
    const std::string temp = path + ".compact";
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(compact->data()), static_cast<std::streamsize>(compact->size()));
    out.close();
    if (!out || std::rename(temp.c_str(), path.c_str()) != 0) {
      std::remove(temp.c_str());
      std::fprintf(stderr, "corvanix-compact: '%s' cannot be written\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
