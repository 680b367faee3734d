#!/usr/bin/env bash
# Installs a built tree (BUILD_DIR or the first argument, default build/) into a
# temporary prefix, checks that no private header went along, then builds and
# runs the host application of tests/install/host against that prefix.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_dir=${1:-${BUILD_DIR:-build}}
work=$(mktemp -d "${TMPDIR:-/tmp}/korvantis-install.XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
if find "$work/prefix/include" -path '*/detail/*' ! -path '*/korvantis/model/detail/model_impl.hpp' | grep .; then
  echo "private headers were installed" >&2
  exit 1
fi
cmake -S "$root/tests/install/host" -B "$work/build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
  ${CMAKE_ARGS:-} >/dev/null
cmake --build "$work/build" -j "${JOBS:-$(nproc)}" >/dev/null
"$work/build/host"
echo "install check: passed"
