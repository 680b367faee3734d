#!/usr/bin/env bash
# Loads the full Korvantis stack and a bare Beast server, both answering
# GET /hello with the same JSON bytes, with wrk on 127.0.0.1, for 1 and 4
# workers, in one run. Prints requests/s, p99 latency and the ratio.
# Each pair is measured ROUNDS times, alternating, and the best round of each
# is kept: the machine is shared, and a busy moment should not decide the ratio.
# Usage: bench/http/run.sh [BUILD_DIR] (DURATION=5s CONNECTIONS=64 ROUNDS=3 to change the load)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
bin="$build/bin/http_bench"
[ -x "$bin" ] || { echo "build first: $bin is missing" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
duration=${DURATION:-5s}
connections=${CONNECTIONS:-64}
rounds=${ROUNDS:-3}
port=18080

load() {  # mode workers -> "rps p99"
  local mode=$1 workers=$2 pid out rps p99
  "$bin" serve "$mode" "$workers" "$port" >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
  done
  wrk -t2 -c"$connections" -d1s "http://127.0.0.1:$port/hello" >/dev/null  # warm-up
  out=$(wrk -t4 -c"$connections" -d"$duration" --latency "http://127.0.0.1:$port/hello")
  kill -TERM "$pid"; wait "$pid" 2>/dev/null || true
  port=$((port + 1))
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  echo "$rps $p99"
}

printf '%-8s %-10s %14s %10s\n' workers server requests/s p99
best() {  # keeps the line with the higher requests/s
  awk -v a="$1" -v b="$2" 'BEGIN {split(a, x, " "); split(b, y, " "); print (x[1] + 0 >= y[1] + 0 ? a : b)}'
}

for workers in 1 4; do
  bare="0 -" kv="0 -"
  for _ in $(seq "$rounds"); do
    bare=$(best "$bare" "$(load bare "$workers")")
    kv=$(best "$kv" "$(load korvantis "$workers")")
  done
  read -r bare_rps bare_p99 <<<"$bare"
  read -r kv_rps kv_p99 <<<"$kv"
  printf '%-8s %-10s %14s %10s\n' "$workers" bare "$bare_rps" "$bare_p99"
  printf '%-8s %-10s %14s %10s\n' "$workers" korvantis "$kv_rps" "$kv_p99"
  awk -v k="$kv_rps" -v b="$bare_rps" -v w="$workers" 'BEGIN {printf "workers %s: ratio korvantis/bare = %.3f\n", w, k / b}'
done
