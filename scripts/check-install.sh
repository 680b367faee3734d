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

# The generator runs from anywhere with the templates installed beside it.
mkdir -p "$work/gen"
python3 -c 'import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); c.execute("CREATE TABLE item (item_id INTEGER PRIMARY KEY, made DATE)"); c.commit()' "$work/gen/shop.db"
printf 'SmartKorvan:\n  storage:\n    database:\n      - {name: Main, url: "sqlite:///%s"}\n' "$work/gen/shop.db" >"$work/gen/settings.yaml"
(cd "$work/gen" && KORVANTIS_CONFIG="$work/gen/settings.yaml" "$work/prefix/bin/korvantis-generate" --database Main \
  --default-schema main --output "$work/gen/out" 2>/dev/null)
test -f "$work/gen/out/main/generate/entity_table/item.py"
echo "install check: passed"
