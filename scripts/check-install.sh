#!/usr/bin/env bash
# Installs a built tree (BUILD_DIR or the first argument, default build/) into a
# temporary prefix, checks that no private header went along, then builds the
# host application of tests/install/host against that prefix as README.md
# shows (passing over a Boost of another release), starts it, logs in and
# calls its open and guarded routes, and writes, reads and queries its own
# table. The replies checked are the texts README.md promises (a test holds
# README.md's promised replies to this file).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_dir=${1:-${BUILD_DIR:-build}}
work=$(mktemp -d "${TMPDIR:-/tmp}/korvantis-install.XXXXXX")
host_pid=
cleanup() {
  if [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null; then
    kill "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
if find "$work/prefix/include" -path '*/detail/*' ! -path '*/korvantis/model/detail/model_impl.hpp' | grep .; then
  echo "private headers were installed" >&2
  exit 1
fi
# The package takes only the Boost the libraries were built with: a Boost of
# another release found first is passed over (loading it would fail here).
mkdir -p "$work/other-boost/lib/cmake/Boost-1.99.0"
printf 'message(FATAL_ERROR "korvantis took Boost 1.99.0")\n' \
  >"$work/other-boost/lib/cmake/Boost-1.99.0/BoostConfig.cmake"
printf 'set(PACKAGE_VERSION 1.99.0)\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n' \
  >"$work/other-boost/lib/cmake/Boost-1.99.0/BoostConfigVersion.cmake"
cmake -S "$root/tests/install/host" -B "$work/build" -G Ninja -DCMAKE_PREFIX_PATH="$work/other-boost;$work/prefix" \
  ${CMAKE_ARGS:-} >/dev/null
cmake --build "$work/build" -j "${JOBS:-$(nproc)}" >/dev/null
if [ ! -f "$work/build/config/casbin/model.conf" ]; then
  echo "the shipped access model was not copied into the host's build tree" >&2
  exit 1
fi

# The settings of tests/install/host on a free port. The build folder is the
# project root (nothing above it in the temporary folder marks one): the model
# copied there is the one the host reads.
port=$(perl -MIO::Socket::INET -e \
  'my $s = IO::Socket::INET->new(Listen => 1, LocalAddr => "127.0.0.1", LocalPort => 0, ReuseAddr => 1) or die "no free port: $!\n"; print $s->sockport;')
sed "s/port: 8000/port: $port/" "$root/tests/install/host/config/application.yaml" >"$work/settings.yaml"
password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
(cd "$work/build" && exec env KORVANTIS_CONFIG="$work/settings.yaml" KORVANTIS_ADMIN_PASSWORD="$password" ./host) \
  >"$work/host.log" 2>&1 &
host_pid=$!
fail() {
  echo "install check: $1" >&2
  cat "$work/host.log" >&2
  exit 1
}
base=http://127.0.0.1:$port
for _ in $(seq 300); do
  curl -s -o /dev/null "$base/hello" && break
  kill -0 "$host_pid" 2>/dev/null || fail "the host stopped"
  sleep 0.1
done

hello=$(curl -s "$base/hello")
[[ $hello == *'"greeting":"hello"'* ]] || fail "GET /hello answered: $hello"
token=$(curl -s -X POST "$base/auth/token" -H 'Content-Type: application/json' \
  -d "{\"username\":\"admin\",\"password\":\"$password\"}" | sed -n 's/.*"access_token":"\([^"]*\)".*/\1/p')
[ -n "$token" ] || fail "no token for admin"
me=$(curl -s "$base/me" -H "Authorization: Bearer $token")
[[ $me == *'"data":{"username":"admin","active":true}'* ]] || fail "GET /me with the token answered: $me"
anonymous=$(curl -s "$base/me")
[[ $anonymous == *'"code":401'* ]] || fail "GET /me without a token answered: $anonymous"

# The host's own table (created at start in mode dev, so its first row is
# number 1): a row written, read back, and queried as records and as a page.
note=$(curl -s -X POST "$base/notes" -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  -d '{"text":"first note"}')
[[ $note == *'"success":true'* && $note == *'"data":{"note_id":"1","text":"first note"}'* ]] ||
  fail "POST /notes answered: $note"
again=$(curl -s "$base/notes/1" -H "Authorization: Bearer $token")
[[ $again == *'"success":true'* && $again == *'"data":{"note_id":"1","text":"first note"}'* ]] ||
  fail "GET /notes/1 answered: $again"
missing=$(curl -s "$base/notes/2" -H "Authorization: Bearer $token")
[[ $missing == *'"code":404'* ]] || fail "GET /notes/2 answered: $missing"
query() {
  curl -s -X POST "$base/notes/query" -H "Authorization: Bearer $token" -H 'Content-Type: application/json' -d "$1"
}
records=$(query '{"type":"AND","conditions":[{"field":"text","op":"like","val":"first"}]}')
[[ $records == *'"data":[{"note_id":"1","text":"first note"}]'* ]] || fail "POST /notes/query answered: $records"
page=$(query '{"orderby":[{"field":"note_id","order":"desc"}],"page":1,"size":10,"paging":true}')
[[ $page == *'"data":{"page":1,"size":10,"total":1,"rows":[{"note_id":"1","text":"first note"}]}'* ]] ||
  fail "POST /notes/query with paging answered: $page"
none=$(query '{"type":"AND","conditions":[{"field":"text","op":"=","val":"no such note"}]}')
[[ $none == *'"data":[]'* ]] || fail "POST /notes/query matching nothing answered: $none"
bad=$(query '{"type":"AND","conditions":[{"field":"text","op":"like"}]}')
[[ $bad == *'"code":422'* && $bad == *'"error":[{"field":"val","message":"该字段为必填项"}]'* ]] ||
  fail "POST /notes/query with a condition missing its value answered: $bad"

kill -TERM "$host_pid"
status=0
wait "$host_pid" || status=$?
host_pid=
[ "$status" -eq 0 ] || fail "the host ended with status $status after SIGTERM"

# The generator runs from anywhere with the templates installed beside it.
mkdir -p "$work/gen"
python3 -c 'import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); c.execute("CREATE TABLE item (item_id INTEGER PRIMARY KEY, made DATE)"); c.commit()' "$work/gen/shop.db"
printf 'SmartKorvan:\n  storage:\n    database:\n      - {name: Main, url: "sqlite:///%s"}\n' "$work/gen/shop.db" >"$work/gen/settings.yaml"
(cd "$work/gen" && KORVANTIS_CONFIG="$work/gen/settings.yaml" "$work/prefix/bin/korvantis-generate" --database Main \
  --default-schema main --output "$work/gen/out" 2>/dev/null)
test -f "$work/gen/out/main/generate/entity_table/item.py"
echo "install check: passed"
