// The side file of a shipped image (build/fw/NAME.debug): the image itself, headers and sections
// at the same RVAs, followed by the DWARF sections of a second link of the same objects.
//
// lld-link keeps DWARF only with /debug, and then writes a longer section table and a debug
// directory (appended to the constant data), so the sections of that link lie at other RVAs than
// the shipped image's. Its DWARF is moved here section by section to the shipped layout: an address
// into section I of the debug link becomes the same offset into section I of the image. Which
// bytes of the DWARF are addresses is learnt from a third link, at another image base: the DWARF
// of the two links differs exactly in its absolute addresses.
//
// With the side file laid out as the image, GDB (`add-symbol-file NAME.debug -o OFFSET`, or the
// library list of the simulator's GDB stub) and `llvm-symbolizer --obj=NAME.debug` find each
// function, line and variable of the running image at its preferred base plus the load offset.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Core/Result.h"

namespace corvanix {

// `image`: the shipped image; `linked`: the objects linked as the image with /debug:dwarf;
// `moved`: the same link at another /base, differing from `linked`'s base in one byte only (for a
// PE32 image, bits 24-31; for PE32+, bits 32-39). Errors: an input that is not a PE image, links
// whose sections are not the image's (names, order, sizes, entry point), DWARF that differs between
// the two links in anything but an address, an address outside the image's sections.
Result<std::vector<uint8_t>> MakeDebugFile(std::span<const uint8_t> image, std::span<const uint8_t> linked,
                                           std::span<const uint8_t> moved);

}  // namespace corvanix
