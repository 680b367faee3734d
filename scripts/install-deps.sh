#!/usr/bin/env bash
# Installs the Debian 12 packages the project builds, tests and runs with.
# Quick when everything is already there. --fuzz adds clang and its sanitizer
# runtimes for the fuzz targets (scripts/fuzz.sh).
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config
  libboost1.81-dev libboost-system1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libyaml-cpp-dev libfmt-dev libpq-dev libsqlite3-dev libhiredis-dev libssl-dev libcrypt-dev
  libpcre2-dev libgtest-dev libgmock-dev libbenchmark-dev libicu-dev
  postgresql redis-server wrk curl python3
  python3-sqlmodel python3-sqlalchemy python3-pydantic python3-fastapi python3-psycopg2
)
[ "${1:-}" = "--fuzz" ] && packages+=(clang libclang-rt-14-dev)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
