#!/usr/bin/env bash
# A module that produces an interface whose header describes no layout stops the configuration,
# with one line naming the module description, the module and the GUID; with the layout it passes.
#   InventoryCheckTest.sh SOURCE_DIR SCRATCH_DIR
set -u
src=$1 dir=$2
rm -rf "$dir" && mkdir -p "$dir/Pei/ProbePei" "$dir/Include/Ppi"
echo '{"pei": [], "dxe": []}' > "$dir/Volume.json"
cat > "$dir/Pei/ProbePei/Module.json" <<'JSON'
{ "name": "ProbePei", "phase": "pei", "guid": "0C4C0B96-5E0A-4C1B-8B2D-2A5D0F1E7A11",
  "sources": ["ProbePei.cpp"], "depex": "TRUE", "produces": ["gProbeSignalPpiGuid"], "consumes": [] }
JSON
cat > "$dir/Include/Ppi/ProbeSignal.h" <<'H'
inline constexpr EFI_GUID gProbeSignalPpiGuid = {0x1, 0x2, 0x3, {0, 0, 0, 0, 0, 0, 0, 4}};
struct PROBE_SIGNAL_PPI { UINT32 Value; };
H
cat > "$dir/CMakeLists.txt" <<CM
cmake_minimum_required(VERSION 3.25)
project(InventoryCheck NONE)
include($src/cmake/Corvanix.cmake)
include($src/cmake/Inventory.cmake)
corvanix_published_interfaces(found)
message(STATUS "found: \${found}")
CM
out=$(cmake -S "$dir" -B "$dir/build" 2>&1) && { echo "configured without a layout:"; echo "$out"; exit 1; }
line="Pei/ProbePei/Module.json: ProbePei produces gProbeSignalPpiGuid, which has no layout (a LAYOUT named PROBE_SIGNAL_PPI in Include/Ppi/ProbeSignal.h)"
grep -qxF "$line" <<<"$out" || { echo "missing the line: $line"; echo "$out"; exit 1; }
cat >> "$dir/Include/Ppi/ProbeSignal.h" <<'H'
inline constexpr LAYOUT kProbeSignalPpiLayout = LAYOUT_OF(PROBE_SIGNAL_PPI, kProbeSignalPpiFields);
H
out=$(cmake -S "$dir" -B "$dir/build" 2>&1) || { echo "refused with the layout:"; echo "$out"; exit 1; }
grep -qF "found: ProbePei|pei|gProbeSignalPpiGuid|PROBE_SIGNAL_PPI|kProbeSignalPpiLayout|Ppi/ProbeSignal.h" <<<"$out" ||
  { echo "not found with its layout:"; echo "$out"; exit 1; }
