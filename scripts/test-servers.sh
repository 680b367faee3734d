#!/usr/bin/env bash
# start FILE: starts a private PostgreSQL cluster and a Redis server on free ports
# of 127.0.0.1 in a fresh temporary folder and writes their URLs as shell exports
# into FILE. stop FILE: stops what start started and removes the folder.
#
# Exports: KORVANTIS_TEST_PG_URL (postgresql://USER:PW@127.0.0.1:PORT/DB; the
# database holds the schemas public, korvantis_a and korvantis_b, owned by USER),
# KORVANTIS_TEST_REDIS_URL (redis://:PW@127.0.0.1:PORT/0) and
# KORVANTIS_TEST_SERVERS_DIR (the folder; it also holds the server logs).
# Passwords are drawn at random per run.
set -euo pipefail
cmd=${1:?start or stop}
env_file=${2:?env file}

pg_bin=${KORVANTIS_PG_BIN:-/usr/lib/postgresql/15/bin}
dir_prefix=korvantis-test-servers
pg_user=korvantis
pg_db=korvantis_test

# Runs a PostgreSQL program as the owner of the cluster (postgres under root).
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

free_port() {
  perl -MIO::Socket::INET -e \
    'my $s = IO::Socket::INET->new(Listen => 1, LocalAddr => "127.0.0.1", LocalPort => 0, ReuseAddr => 1) or die "no free port: $!\n"; print $s->sockport;'
}

random_secret() {
  od -An -N18 -tx1 /dev/urandom | tr -d ' \n'
}

# Stops the servers of one folder (either may be missing) and removes it.
stop_dir() {
  local dir=$1
  [ -n "$dir" ] && [ -d "$dir" ] || return 0
  if [ -f "$dir/pg/postmaster.pid" ]; then
    as_pg "$pg_bin/pg_ctl" -D "$dir/pg" -m immediate -w -t 30 stop >/dev/null 2>&1 || true
  fi
  if [ -f "$dir/redis.pid" ]; then
    local pid
    pid=$(cat "$dir/redis.pid" 2>/dev/null || true)
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null || true
    fi
  fi
  rm -rf "$dir"
}

# Folders of earlier runs are cleaned up: a folder whose owner (the shell that
# ran start) is gone belongs to a run that was killed, so its servers are
# stopped too; folders of runs still in progress stay.
sweep_stale() {
  local dir owner
  for dir in "${TMPDIR:-/tmp}"/"$dir_prefix".*; do
    [ -d "$dir" ] || continue
    owner=$(cat "$dir/owner" 2>/dev/null || true)
    if [ -n "$owner" ] && kill -0 "$owner" 2>/dev/null; then
      continue
    fi
    # a folder without an owner file younger than a minute may still be starting
    if [ -z "$owner" ] && [ -z "$(find "$dir" -maxdepth 0 -mmin +1 2>/dev/null)" ]; then
      continue
    fi
    stop_dir "$dir"
  done
}

start() {
  sweep_stale
  local dir
  dir=$(mktemp -d "${TMPDIR:-/tmp}/$dir_prefix.XXXXXX")
  # written first, so that stop finds the folder even when start fails halfway
  printf 'export KORVANTIS_TEST_SERVERS_DIR=%q\n' "$dir" >"$env_file"
  chmod 755 "$dir"
  echo "$PPID" >"$dir/owner"

  # PostgreSQL: password logins over TCP, trust only on the private socket folder
  local pg_port pg_pw
  pg_port=$(free_port)
  pg_pw=$(random_secret)
  mkdir -p "$dir/pg" "$dir/run"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$dir/pg" "$dir/run"
  chmod 700 "$dir/pg" "$dir/run"
  as_pg "$pg_bin/initdb" -D "$dir/pg" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
    -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; return 1; }
  # the port was free when picked; another program may take it before the
  # server binds it: then another port is tried
  local attempt
  for attempt in 1 2 3 4 5; do
    if as_pg "$pg_bin/pg_ctl" -D "$dir/pg" -l "$dir/run/pg.log" -w -t 60 \
      -o "-c listen_addresses=127.0.0.1 -p $pg_port -k $dir/run -c max_connections=300 -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
      start >/dev/null; then
      break
    fi
    if [ "$attempt" -eq 5 ] || ! grep -q "could not bind\|Address already in use" "$dir/run/pg.log"; then
      cat "$dir/run/pg.log" >&2
      return 1
    fi
    pg_port=$(free_port)
  done
  as_pg "$pg_bin/psql" -h "$dir/run" -p "$pg_port" -U postgres -d postgres -v ON_ERROR_STOP=1 -q \
    -v user="$pg_user" -v pw="$pg_pw" -v db="$pg_db" >/dev/null <<'SQL'
CREATE ROLE :"user" LOGIN PASSWORD :'pw';
CREATE DATABASE :"db" OWNER :"user";
\connect :"db"
ALTER SCHEMA public OWNER TO :"user";
CREATE SCHEMA korvantis_a AUTHORIZATION :"user";
CREATE SCHEMA korvantis_b AUTHORIZATION :"user";
SQL

  # Redis: no persistence, a password
  local redis_port redis_pw
  redis_port=$(free_port)
  redis_pw=$(random_secret)
  printf 'requirepass %s\n' "$redis_pw" >"$dir/redis.conf"
  chmod 600 "$dir/redis.conf"
  local ok=0
  for attempt in 1 2 3 4 5; do
    : >"$dir/redis.log"
    redis-server "$dir/redis.conf" --port "$redis_port" --bind 127.0.0.1 --daemonize yes \
      --dir "$dir" --pidfile "$dir/redis.pid" --logfile "$dir/redis.log" --save '' --appendonly no \
      >/dev/null
    for _ in $(seq 100); do
      if REDISCLI_AUTH=$redis_pw redis-cli -h 127.0.0.1 -p "$redis_port" ping 2>/dev/null | grep -q PONG; then
        ok=1
        break
      fi
      grep -q "Address already in use" "$dir/redis.log" 2>/dev/null && break
      sleep 0.1
    done
    [ "$ok" -eq 1 ] && break
    grep -q "Address already in use" "$dir/redis.log" 2>/dev/null || break
    redis_port=$(free_port)
  done
  [ "$ok" -eq 1 ] || { echo "redis-server did not start" >&2; cat "$dir/redis.log" >&2 || true; return 1; }

  {
    printf 'export KORVANTIS_TEST_PG_URL=%q\n' "postgresql://$pg_user:$pg_pw@127.0.0.1:$pg_port/$pg_db"
    printf 'export KORVANTIS_TEST_REDIS_URL=%q\n' "redis://:$redis_pw@127.0.0.1:$redis_port/0"
  } >>"$env_file"
  echo "test servers: PostgreSQL on 127.0.0.1:$pg_port, Redis on 127.0.0.1:$redis_port ($dir)"
}

stop() {
  [ -f "$env_file" ] || return 0
  local dir
  dir=$(sed -n 's/^export KORVANTIS_TEST_SERVERS_DIR=//p' "$env_file" | head -n1)
  # the value was written with %q; undo the quoting
  eval "dir=$dir"
  case "$dir" in
    "${TMPDIR:-/tmp}"/"$dir_prefix".*) stop_dir "$dir" ;;
    "") ;;
    *) echo "refusing to remove $dir" >&2; return 1 ;;
  esac
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop FILE" >&2; exit 2 ;;
esac
