#!/usr/bin/env bash
# Installs what is missing, builds, starts the test servers and runs every test.
# Extra arguments go to ctest (for example: -L unit).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/install-deps.sh
scripts/build.sh
build_dir=${BUILD_DIR:-build}

servers_env=$(mktemp)
cleanup() {
  "$root/scripts/test-servers.sh" stop "$servers_env" || true
  rm -f "$servers_env"
}
trap cleanup EXIT
scripts/test-servers.sh start "$servers_env"
# shellcheck disable=SC1090
source "$servers_env"

cd "$build_dir"
ctest --output-on-failure -j "${JOBS:-$(nproc)}" --timeout 300 "$@"
