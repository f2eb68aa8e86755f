// The firmware volume of a build: its boot modules' images packed with their descriptions.
#pragma once

#include <vector>

#include "Core/Result.h"
#include "Engine/ModuleCatalog.h"
#include "Fv/FirmwareVolume.h"

namespace corvanix {

// The files of the boot modules of a catalog, in catalog order (PEI first, then DXE), with their
// images read from the build. Errors: an image that cannot be read, or that is not the image the
// build made for its module.
Result<std::vector<fv::FileInput>> CatalogVolumeFiles(const std::vector<ModuleDescription>& catalog,
                                                      const BuildPaths& paths);

}  // namespace corvanix
