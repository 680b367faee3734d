#!/usr/bin/env bash
# Configures and builds into build/ (BUILD_DIR to change it). Arguments name
# the targets to build (default: all), e.g. scripts/build.sh korvantis_service.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
cmake -S . -B "$build_dir" -G Ninja -DKORVANTIS_WERROR=$werror ${CMAKE_ARGS:-} >/dev/null
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}" "${targets[@]}"
