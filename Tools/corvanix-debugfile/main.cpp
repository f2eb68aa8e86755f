// Makes the side file of a shipped image (see DebugFile.h).
//   corvanix-debugfile IMAGE.efi LINK.dll MOVED.dll OUT.debug
// Exit 0 when OUT was written, 1 with the reason otherwise; OUT is written beside and moved into
// place, so a failure leaves no partial file.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "DebugFile.h"

namespace {

bool ReadAll(const char* path, std::vector<uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: corvanix-debugfile IMAGE.efi LINK.dll MOVED.dll OUT.debug\n");
    return 1;
  }
  std::vector<uint8_t> files[3];
  for (int i = 0; i < 3; ++i) {
    if (!ReadAll(argv[1 + i], files[i])) {
      std::fprintf(stderr, "corvanix-debugfile: '%s' cannot be read\n", argv[1 + i]);
      return 1;
    }
  }
  auto made = corvanix::MakeDebugFile(files[0], files[1], files[2]);
  if (!made.ok()) {
    std::fprintf(stderr, "corvanix-debugfile: %s: %s\n", argv[1], made.error().c_str());
    return 1;
  }
  const std::string path = argv[4], temp = path + ".part";
  std::ofstream out(temp, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(made->data()), static_cast<std::streamsize>(made->size()));
  out.close();
  if (!out || std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    std::fprintf(stderr, "corvanix-debugfile: '%s' cannot be written\n", path.c_str());
    return 1;
  }
  return 0;
}
