#!/usr/bin/env bash
# Configures and builds into build/ (BUILD_DIR to change it). Arguments name
# the targets to build (default: all), e.g. scripts/build.sh korvantis_service.
# --sanitize: AddressSanitizer + UndefinedBehaviorSanitizer build into
# build-sanitize/ (no benchmarks); run its tests with ctest there.
set -euo pipefail
cd "$(dirname "$0")/.."
sanitize=OFF
if [ "${1:-}" = "--sanitize" ]; then
  sanitize=ON
  shift
fi
if [ $sanitize = ON ]; then
  build_dir=${BUILD_DIR:-build-sanitize}
  extra="-DKORVANTIS_SANITIZE=ON -DKORVANTIS_BUILD_BENCH=OFF"
else
  build_dir=${BUILD_DIR:-build}
  extra=""
fi
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
cmake -S . -B "$build_dir" -G Ninja -DKORVANTIS_WERROR=$werror $extra ${CMAKE_ARGS:-} >/dev/null
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}" "${targets[@]}"
