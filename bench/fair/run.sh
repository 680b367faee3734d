#!/usr/bin/env bash
# Users sharing the example service (2 workers, 200,000 notes), on SQLite and
# on PostgreSQL, each scenario against a service started afresh, with a
# monitor (a user of its own on 127.0.0.2) reading a note by id every 50 ms
# and creating one every 200 ms, and another user logging in every 2 s
# (127.0.0.3):
#   batches   one user's batches of 8 concurrent page reads (with the count;
#             a like filter; ordered by the unindexed rank), 20 batches each,
#             alone and while 10 other users each loop 2 such reads
#   hog       one user with 40 connections looping 50,000-row queries, then
#             999-condition LIKE queries
#   refusals  one user with 64 connections looping 50,000-row queries: how
#             fast refusals are answered
#   unread    10 connections (one user, then 10 users) asking for every note
#             and never reading: the service's VmRSS idle, its peak (VmHWM),
#             and VmRSS 60 s after the clients go
#   logins    a user with a 64-character CJK name logging in 10 times during
#             a flood of long unknown names from another address; three
#             bursts of 16 logins from one address
# Prints figures, and whether each target was met; a refusal is the envelope
# with code 503, an error any other failure. On PostgreSQL each scenario also
# gives the sessions pg_stat_database counted while the service ran. Users,
# their roles and the notes are written straight into the service's databases
# (the notes with ids as the service makes them); clients bind addresses of
# 127.0.0.0/8 of their own.
#
# Usage: bench/fair/run.sh [SCENARIO...]          (default: all, in the order above)
#   BUILD=build   the build folder whose bin/korvantis_service is measured
#   ENGINES="sqlite pg"  NOTES=200000  PORT=18xxx (the service's port; default: drawn at random)
#   SHORT=1       phases of about 10 s: both engines in about 10 minutes (a full run: about 25)
#   PG_URL=postgresql://... a database of the bench's own: its tables note,
#   category, auth_user and auth_rule are dropped. Without it a private server
#   is started (scripts/test-servers.sh) and stopped at the end.
#   KEEP=1        keeps the service's folder (settings, log, SQLite files).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(realpath -m "${BUILD:-$root/build}")
export BUILD
cd "$root"
[ -x "$BUILD/bin/korvantis_service" ] ||
  { echo "build first: $BUILD/bin/korvantis_service is missing (scripts/build.sh korvantis_service)" >&2; exit 1; }
export ENGINES=${ENGINES:-sqlite pg}
if [[ " $ENGINES " == *" pg "* && -z ${PG_URL:-} ]]; then
  servers=$(mktemp)
  trap 'scripts/test-servers.sh stop "$servers"; rm -f "$servers"' EXIT
  scripts/test-servers.sh start "$servers" >/dev/null
  PG_URL=$(. "$servers" && echo "$KORVANTIS_TEST_PG_URL")
fi
export PG_URL=${PG_URL:-}
/usr/bin/python3 bench/fair/scenarios.py "$@"
