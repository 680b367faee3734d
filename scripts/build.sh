#!/usr/bin/env bash
# Configures and builds into build/ (BUILD_DIR to change it).
# --sanitize: AddressSanitizer + UndefinedBehaviorSanitizer build into
# build-sanitize/ (no benchmarks); run its tests with scripts/test.sh or ctest.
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
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}" "$@"
