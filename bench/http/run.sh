#!/usr/bin/env bash
# Loads three servers with wrk on 127.0.0.1, in one run, for each worker count:
#   bare       hand-written Asio/Beast server, same reply bytes: the floor
#   plain      the full stack answering GET /hello (JSON envelope)
#   guarded    the example service answering GET /api/notes/{id}: bearer
#              token, policy check, current user and note read from SQLite
# and with CREATES=1 also
#   create     the example service answering POST /api/notes (one insert,
#              committed, per request) from 64 connections, against the
#              sqlite3 C API inserting the same rows in one thread, one
#              transaction each, same journal and sync settings, for half the
#              time just before the load and half just after: the disk's sync
#              time swings by tens of times on a shared machine, and the
#              floor has to be measured around the same moment
# Every round starts each server afresh, in an order that turns round by
# round, and takes its ratios within the round (the machine's speed drifts
# between rounds, not within one); the summary is the median of those ratios
# with their range. CPU per request is the server's user+system time over the
# measured load divided by the requests it answered.
#
# Usage: bench/http/run.sh [BUILD_DIR]
#   DURATION=5s CONNECTIONS=64 ROUNDS=5 WORKERS="1 4" WRK_THREADS=4 CREATES=0
#   PIN=1 pins the server to cores 0..W-1 and wrk to the next WRK_THREADS cores.
#   BEFORE=OTHER_BUILD_DIR adds "before": the plain case served by another
#   build (its bin/http_bench with its own lib/), to compare two versions of
#   the stack against the same floor in the same rounds; and "before-guarded"
#   (and with CREATES=1 "before-create"), the guarded and create cases served
#   by that build, for ratios of this build to it within each round.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
bin="$build/bin/http_bench"
[ -x "$bin" ] || { echo "build first: $bin is missing" >&2; exit 1; }
for tool in wrk curl; do command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }; done
duration=${DURATION:-5s}
connections=${CONNECTIONS:-64}
rounds=${ROUNDS:-5}
worker_counts=${WORKERS:-1 4}
wrk_threads=${WRK_THREADS:-4}
pin=${PIN:-0}
creates=${CREATES:-0}
before_build=${BEFORE:-}
cores=$(nproc)
ticks=$(getconf CLK_TCK)
port=$((18080 + RANDOM % 1000))
results=$(mktemp)
trap 'rm -f "$results"' EXIT

wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "server on port $1 did not start" >&2
  return 1
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # utime + stime of the whole process

# measure CASE WORKERS -> "requests/s cpu_us_per_request"
measure() {
  local case=$1 workers=$2 mode path pid server_pin=() client_pin=() headers=() script=() out before after requests
  local server=("$bin")
  case $case in
    bare) mode=bare path=/hello ;;
    plain) mode=korvantis path=/hello ;;
    guarded) mode=service path= ;;
    create) mode=service path=/api/notes script=(-s "$PWD/bench/http/create.lua") ;;
    before) mode=korvantis path=/hello server=(env LD_LIBRARY_PATH="$before_build/lib" "$before_build/bin/http_bench") ;;
    before-guarded) mode=service path= server=(env LD_LIBRARY_PATH="$before_build/lib" "$before_build/bin/http_bench") ;;
    before-create) mode=service path=/api/notes script=(-s "$PWD/bench/http/create.lua")
      server=(env LD_LIBRARY_PATH="$before_build/lib" "$before_build/bin/http_bench") ;;
  esac
  if [ "$pin" = 1 ]; then
    server_pin=(taskset -c "0-$((workers - 1))")
    client_pin=(taskset -c "$((workers % cores))-$(((workers + wrk_threads - 1) % cores))")
  fi
  port=$((port + 1))
  "${server_pin[@]}" "${server[@]}" serve "$mode" "$workers" "$port" >/dev/null 2>&1 &
  pid=$!
  wait_port "$port"
  if [ "$mode" = service ]; then
    local token id
    token=$(curl -sf -X POST "http://127.0.0.1:$port/auth/token" -H 'Content-Type: application/json' \
      -d '{"username":"admin","password":"bench"}' | sed -n 's/.*"access_token":"\([^"]*\)".*/\1/p')
    [ -n "$token" ] || { echo "login failed" >&2; kill -TERM "$pid"; return 1; }
    headers=(-H "Authorization: Bearer $token")
    id=$(curl -sf -X POST "http://127.0.0.1:$port/api/notes" "${headers[@]}" -H 'Content-Type: application/json' \
      -d '{"title":"a note to read","body":"measured","rank":3}' | sed -n 's/.*"note_id":"\([0-9]*\)".*/\1/p')
    [ -n "$id" ] || { echo "note not created" >&2; kill -TERM "$pid"; return 1; }
    if [ "$case" = guarded ] || [ "$case" = before-guarded ]; then
      path=/api/notes/$id
      curl -sf "http://127.0.0.1:$port$path" "${headers[@]}" | grep -q '"success":true' ||
        { echo "guarded read refused" >&2; kill -TERM "$pid"; return 1; }
    fi
  fi
  "${client_pin[@]}" wrk -t2 -c"$connections" -d1s "${headers[@]}" "${script[@]}" "http://127.0.0.1:$port$path" >/dev/null
  local raw_before=0 raw_after=0 half
  half=$(awk -v d="${duration%s}" 'BEGIN {print d / 2}')
  [ "${case#before-}" = create ] && raw_before=$("${server_pin[@]}" "$bin" inserts "$half")
  before=$(cpu_ticks "$pid")
  out=$("${client_pin[@]}" wrk -t"$wrk_threads" -c"$connections" -d"$duration" --timeout 10s "${headers[@]}" "${script[@]}" \
    "http://127.0.0.1:$port$path")
  after=$(cpu_ticks "$pid")
  [ "${case#before-}" = create ] && raw_after=$("${server_pin[@]}" "$bin" inserts "$half")
  kill -TERM "$pid"; wait "$pid" 2>/dev/null || true
  if grep -q 'Non-2xx\|Socket errors' <<<"$out"; then echo "$case: errors under load: $out" >&2; return 1; fi
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  awk -v r="$requests" -v t=$((after - before)) -v hz="$ticks" -v rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")" \
    -v raw="$(awk -v a="$raw_before" -v b="$raw_after" 'BEGIN {print (a + b) / 2}')" \
    'BEGIN {printf "%.0f %.2f %.0f\n", rps, t * 1e6 / hz / r, raw}'
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "load average before: $load_before; $cores cores; wrk -t$wrk_threads -c$connections -d$duration; pinned: $pin"
printf '%-7s %-5s %-8s %12s %12s %12s\n' workers round case requests/s cpu_us/req raw_inserts/s
cases=(bare plain guarded)
[ "$creates" = 1 ] && cases+=(create)
[ -n "$before_build" ] && cases+=(before before-guarded)
[ -n "$before_build" ] && [ "$creates" = 1 ] && cases+=(before-create)
for workers in $worker_counts; do
  for round in $(seq "$rounds"); do
    # The order turns each round so that no case always runs first or last.
    for k in "${!cases[@]}"; do
      case=${cases[$(((k + round) % ${#cases[@]}))]}
      read -r rps cpu raw <<<"$(measure "$case" "$workers")"
      [ "${case#before-}" = create ] || raw=-
      printf '%-7s %-5s %-8s %12s %12s %12s\n' "$workers" "$round" "$case" "$rps" "$cpu" "$raw"
      echo "$workers $round $case $rps $cpu $raw" >>"$results"
    done
  done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

echo
echo "per worker count: median [min-max] over $rounds rounds of the ratios within each round"
awk -v load="$load_before -> $load_after" '
  { rps[$1, $2, $3] = $4; cpu[$1, $2, $3] = $5; raw[$1, $2, $3] = $6; if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 } rounds[$1] = $2 }
  function stat(a, k, f,   i, j, t) {  # sorts a[1..k]; prints median [min-max] in format f
    for (i = 2; i <= k; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    return sprintf(f " [" f "-" f "]", (k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2), a[1], a[k])
  }
  END {
    for (i = 1; i <= n; i++) {
      w = order[i]; k = rounds[w]
      for (r = 1; r <= k; r++) {
        a[r] = rps[w, r, "plain"] / rps[w, r, "bare"]
        b[r] = cpu[w, r, "plain"] / cpu[w, r, "bare"]
        c[r] = cpu[w, r, "guarded"] / cpu[w, r, "plain"]
        d[r] = rps[w, r, "guarded"] / rps[w, r, "plain"]
        e[r] = rps[w, r, "plain"] / w; f[r] = rps[w, r, "guarded"] / w
        g[r] = cpu[w, r, "plain"]; h[r] = cpu[w, r, "guarded"]
      }
      printf "workers %s:\n", w
      printf "  plain/bare requests/s          %s\n", stat(a, k, "%.3f")
      printf "  plain/bare CPU per request     %s\n", stat(b, k, "%.3f")
      printf "  guarded/plain CPU per request  %s\n", stat(c, k, "%.3f")
      printf "  guarded/plain requests/s       %s\n", stat(d, k, "%.3f")
      printf "  plain requests/s per worker    %s\n", stat(e, k, "%.0f")
      printf "  guarded requests/s per worker  %s\n", stat(f, k, "%.0f")
      printf "  plain CPU us per request       %s\n", stat(g, k, "%.2f")
      printf "  guarded CPU us per request     %s\n", stat(h, k, "%.2f")
      if ((w, 1, "before") in rps) {
        for (r = 1; r <= k; r++) { a[r] = rps[w, r, "before"] / rps[w, r, "bare"]; b[r] = cpu[w, r, "before"] / cpu[w, r, "bare"] }
        printf "  before/bare requests/s         %s\n", stat(a, k, "%.3f")
        printf "  before/bare CPU per request    %s\n", stat(b, k, "%.3f")
      }
      if ((w, 1, "before-guarded") in rps) {
        for (r = 1; r <= k; r++) { a[r] = rps[w, r, "guarded"] / rps[w, r, "before-guarded"]; b[r] = cpu[w, r, "guarded"] / cpu[w, r, "before-guarded"] }
        printf "  guarded/before requests/s      %s\n", stat(a, k, "%.3f")
        printf "  guarded/before CPU per request %s\n", stat(b, k, "%.3f")
      }
      if ((w, 1, "before-create") in rps) {
        for (r = 1; r <= k; r++) { a[r] = (rps[w, r, "create"] / raw[w, r, "create"]) / (rps[w, r, "before-create"] / raw[w, r, "before-create"]) }
        printf "  create/before (each to its raw) %s\n", stat(a, k, "%.3f")
      }
      if ((w, 1, "create") in rps) {
        for (r = 1; r <= k; r++) { a[r] = rps[w, r, "create"] / raw[w, r, "create"]; b[r] = rps[w, r, "create"] / w; c[r] = raw[w, r, "create"] }
        printf "  create/raw inserts per second  %s\n", stat(a, k, "%.3f")
        printf "  creates/s per worker           %s\n", stat(b, k, "%.0f")
        printf "  raw inserts/s                  %s\n", stat(c, k, "%.0f")
      }
    }
    printf "load average: %s\n", load
  }' "$results"
