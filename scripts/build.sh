#!/usr/bin/env bash
# Installs what is missing, then configures and builds everything into build/, or only the
# targets named. Usage: scripts/build.sh [TARGET...]   (e.g. corvanix-images: the real images)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=${JOBS:-$(nproc)}
# The 32-bit build inside takes as many jobs (cmake --build reads them from the environment).
export CMAKE_BUILD_PARALLEL_LEVEL="$jobs"
# CI builds without debug information: it is only ever run, never debugged, and builds faster.
type=RelWithDebInfo
[ "${CI:-}" = "true" ] && type=Release
[ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="$type" >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build build -j "$jobs" "${targets[@]}"
