// Where the bytes of the firmware images go: file size, header bytes, each section, the floor
// (what the sections need) and the excess over it.
//   corvanix-size [--json] IMAGE.efi...
// Exit 0 when every image is within its budget over the floor, 1 when one is not, 2 on a file
// that cannot be read or is no image.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Image/ImageSize.h"

namespace {

const char* const kUsage = "usage: corvanix-size [--json] IMAGE.efi...";

const char* const kHelp = R"(corvanix-size: where the bytes of firmware images go
usage: corvanix-size [--json] IMAGE.efi...

For each image: its file size, the header bytes, each section (bytes needed / bytes in the file),
the floor (what the sections need) and the excess over it.
  --json       the same figures as a JSON array, one object an image
  -h, --help   this text
Exit status: 0 every image within its budget over the floor, 1 one is not, 2 a file that cannot be
read or is no image, or a bad option.
Example:
  corvanix-size build/fw/*.efi
)";

}  // namespace

// Arguments are all parsed before a file is opened, so --json works after the file names too. A
// file that fails ends the run with 2: table rows already printed stay, but with --json nothing
// has reached standard output, since the array is written only at the end.
int main(int argc, char** argv) {
  bool json = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--json") {
      json = true;
    } else if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (a.size() > 1 && a[0] == '-') {
      // A lone "-" is too short for this branch and is taken as a file name, not as standard
      // input.
      std::fprintf(stderr, "corvanix-size: unknown option '%s'; %s\n", a.c_str(), kUsage);
      return 2;
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "%s\n", kUsage);
    return 2;
  }
  nlohmann::ordered_json all = nlohmann::ordered_json::array();
  bool over = false;
  if (!json) std::printf("%-26s %6s %6s %6s %6s  sections\n", "image", "file", "header", "floor", "excess");
  for (const std::string& path : files) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "corvanix-size: '%s' cannot be read\n", path.c_str());
      return 2;
    }
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Without a slash, find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is the
    // name; "build/fw/A.efi" gives "A.efi".
    std::string name = path.substr(path.find_last_of('/') + 1);
    auto size = corvanix::MeasureImage(name, bytes);
    if (!size.ok()) {
      std::fprintf(stderr, "corvanix-size: %s\n", size.error().c_str());
      return 2;
    }
    // Once set, this stays set: the remaining images are still measured and shown, and the exit
    // status is 1 at the end.
    over = over || size->over;
    if (json) {
      all.push_back(corvanix::ImageSizeJson(*size));
      continue;
    }
    std::string sections;
    for (const auto& s : size->sections)
      sections += s.name + " " + std::to_string(s.neededBytes) + "/" + std::to_string(s.fileBytes) + "  ";
    // The temporary string made for "over: " lives until the printf call ends, so its c_str()
    // stays valid.
    std::printf("%-26s %6llu %6u %6llu %6llu  %s%s\n", name.c_str(),
                static_cast<unsigned long long>(size->fileSize), size->headerBytes,
                static_cast<unsigned long long>(size->floor), static_cast<unsigned long long>(size->excess),
                sections.c_str(), size->over ? ("over: " + size->why).c_str() : "");
  }
  if (json) std::printf("%s\n", all.dump(2).c_str());
  return over ? 1 : 0;
}
