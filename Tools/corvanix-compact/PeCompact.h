// Rewrites a linked PE32/PE32+ image with its headers packed: the DOS header alone (no DOS
// program), only the data directories up to the last one in use, and the section data moved down
// to just after the section table (each section still on the file alignment). Code, data, RVAs,
// relocations and the entry point stay exactly as linked, so the image loads to the same bytes;
// only file offsets change. For images that are copied into memory to run (the DXE drivers); an
// image that runs in place keeps its file offsets equal to its RVAs and is not compacted.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Core/Result.h"

namespace corvanix {

// The compacted image. Errors: not a valid PE image (the parser's message); a certificate table
// or a debug directory, which point at file offsets; bytes after the last section's data.
Result<std::vector<uint8_t>> CompactPeHeaders(std::span<const uint8_t> file);

}  // namespace corvanix
