// The firmware-volume parser against arbitrary volumes: it accepts or refuses with a reason that
// names the volume, and what it accepts can be listed and reported.

#include "FuzzSupport.h"
#include "Fv/FirmwareVolume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto volume = corvanix::fv::ParseVolume(std::span<const uint8_t>(data, size), "fuzz.fv");
  if (!volume.ok()) {
    FUZZ_EXPECT(volume.error().rfind("fuzz.fv", 0) == 0, "the reason does not name the volume: %s",
                volume.error().c_str());
    return 0;
  }
  for (const auto& file : volume->files) {
    FUZZ_EXPECT(file.offset < size && file.size <= size - file.offset, "file at 0x%x of 0x%x bytes outside the volume",
                file.offset, file.size);
    for (const auto& section : file.sections)
      FUZZ_EXPECT(section.offset <= size && section.data.size() <= size - section.offset,
                  "section at 0x%x outside the volume", section.offset);
  }
  (void)corvanix::fv::ListVolume(*volume);
  (void)corvanix::fv::VolumeReport(*volume).dump();
  return 0;
}
