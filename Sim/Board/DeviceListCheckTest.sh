#!/usr/bin/env bash
# The board's device-list check (cmake/CheckBoardDevices.cmake) on a small folder of two devices:
# each way the list and the compiled devices can differ stops it with a line naming the device
# and the file, and only that device; the same list and sources pass.
#   DeviceListCheckTest.sh SOURCE_DIR SCRATCH_DIR
set -u
src=$1 dir=$2
rm -rf "$dir" && mkdir -p "$dir"
echo 'const DeviceType SuperIoEc::kType = {};' > "$dir/SuperIoEc.cpp"
echo 'const DeviceType Chipset::kType = {};' > "$dir/Chipset.cpp"
list() {  # the list source, with the given entries
  { echo 'const DeviceType* const kDevices[] = {'; printf '    %s\n' "$@"; echo '};'; } > "$dir/List.cpp"
}
check() {  # SOURCES: the board's sources
  cmake -DDIR="$dir" "-DSOURCES=$1" -DLIST="$dir/List.cpp" \
    -DSTAMP="$dir/stamp" -P "$src/cmake/CheckBoardDevices.cmake" 2>&1
}
fails=0
expect_refused() {  # WHAT SOURCES LINE: refused, with LINE and no line about SuperIoEc
  local out
  if out=$(check "$2"); then echo "$1: the check passed"; fails=1; return; fi
  grep -qF "$3" <<<"$out" || { echo "$1: missing the line: $3"; echo "$out"; fails=1; }
  ! grep -q "SuperIoEc" <<<"$out" || { echo "$1: names a device that is fine"; echo "$out"; fails=1; }
}

list '&SuperIoEc::kType,' '// &Chipset::kType,'
expect_refused "compiled, not listed" "SuperIoEc.cpp|Chipset.cpp" \
  "$dir/Chipset.cpp: device Chipset is compiled into the board but not in its device list (kDevices, $dir/List.cpp)"
list '&SuperIoEc::kType,' '&Chipset::kType,'
expect_refused "listed, defined nowhere" "SuperIoEc.cpp" \
  "$dir/List.cpp: the device list names Chipset, which no source of the board defines"
out=$(check "SuperIoEc.cpp|Chipset.cpp") || { echo "the same list and sources refused:"; echo "$out"; fails=1; }
exit $fails
