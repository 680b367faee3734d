#!/usr/bin/env bash
# start FILE: starts the servers the tests need on 127.0.0.1 and writes their
# URLs as shell exports into FILE. stop FILE: stops what start started.
set -euo pipefail
cmd=${1:?start or stop}
env_file=${2:?env file}

case "$cmd" in
  start)
    : >"$env_file"
    ;;
  stop)
    ;;
esac
