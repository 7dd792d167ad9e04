#!/usr/bin/env bash
# Throughput of ferx-db next to PostgreSQL 15 on the same machine, same table
# shapes and same statements (pgbench, simple protocol):
#   - single-row INSERTs/s of the node's event INSERT (~1 KB of literals) at
#     1, 16 and 64 connections, and at 16 connections with 100 of them joined
#     in each Query message;
#   - rows/s of a streamed 1,000,000-row scan of one entity, with the CPU
#     time per row of the engine and of pgbench.
# Uses the ferx-db of build/release (scripts/run.sh builds it); builds nothing.
# PostgreSQL runs as a throwaway cluster in a temporary folder on a free port.
#
#   bench/engine/run.sh [seconds per insert run, default 10]
#
# Each figure is the median of three runs, alternating between the engines.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
FERX_DB=${FERX_DB:-$ROOT/build/release/cmd/ferx-db/ferx-db}
PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}
# pgbench counts connecting in the run's time: 64 SCRAM logins take seconds
# on a busy machine, so keep runs at 10 s or more.
SECONDS_PER_RUN=${1:-10}
SCAN_ROWS=1000000

if [ ! -x "$FERX_DB" ]; then
  echo "no ferx-db at $FERX_DB: build it first (scripts/run.sh builds build/release)" >&2
  exit 1
fi
if [ ! -x "$PGBIN/initdb" ]; then
  # A fresh machine: install PostgreSQL 15 without letting it create (and
  # start) a cluster of its own on port 5432.
  if [ "$(id -u)" -eq 0 ]; then SUDO=; else SUDO=sudo; fi
  $SUDO mkdir -p /etc/postgresql-common
  echo "create_main_cluster = false" | $SUDO tee /etc/postgresql-common/createcluster.conf >/dev/null
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq postgresql-15 postgresql-client-15 >/dev/null
fi
command -v pgbench >/dev/null || PATH=$PGBIN:$PATH

WORK=$(mktemp -d /tmp/ferx-bench-XXXXXX)
FERX_PID=
PG_STARTED=
AS_PG=()
cleanup() {
  set +e  # every step runs, whatever the one before returned
  if [ -n "$FERX_PID" ]; then
    kill "$FERX_PID" 2>/dev/null
    wait "$FERX_PID" 2>/dev/null
  fi
  if [ -n "$PG_STARTED" ]; then
    "${AS_PG[@]}" "$PGBIN/pg_ctl" -D "$WORK/pg" -m immediate stop >/dev/null 2>&1
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

PASSWORD=bench-password
export PGPASSWORD=$PASSWORD PGHOST=127.0.0.1 PGUSER=zavro PGDATABASE=zavro PGSSLMODE=disable

# --- engines -----------------------------------------------------------------
FERX_PORT=$(free_port)
FERX_DB_PASSWORD=$PASSWORD "$FERX_DB" -data "$WORK/ferx" -listen "127.0.0.1:$FERX_PORT" >"$WORK/ferx.log" 2>&1 &
FERX_PID=$!

# PostgreSQL refuses to run as root: then the cluster belongs to "postgres"
# (or "nobody").
AS_PG=()
if [ "$(id -u)" -eq 0 ]; then
  PG_OS_USER=postgres
  id postgres >/dev/null 2>&1 || PG_OS_USER=nobody
  chmod 755 "$WORK"
  mkdir -p "$WORK/pg"
  chown "$PG_OS_USER" "$WORK/pg"
  AS_PG=(runuser -u "$PG_OS_USER" --)
fi
PG_PORT=$(free_port)
echo "$PASSWORD" >"$WORK/pwfile"
chmod 644 "$WORK/pwfile"
"${AS_PG[@]}" "$PGBIN/initdb" -D "$WORK/pg" -U zavro --pwfile="$WORK/pwfile" -A scram-sha-256 -E UTF8 --locale=C.UTF-8 >/dev/null
cat >>"$WORK/pg/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $PG_PORT
unix_socket_directories = '$WORK/pg'
max_connections = 200
shared_buffers = 256MB
synchronous_commit = off
CONF
"${AS_PG[@]}" "$PGBIN/pg_ctl" -D "$WORK/pg" -l "$WORK/pg/server.log" -w start >/dev/null
PG_STARTED=1
PGPORT=$PG_PORT "$PGBIN/createdb" zavro 2>/dev/null || PGPORT=$PG_PORT psql -q -d postgres -c "CREATE DATABASE zavro"

for _ in $(seq 100); do
  PGPORT=$FERX_PORT psql -qAt -c "-- ping" >/dev/null 2>&1 && break
  sleep 0.1
done

# --- schema: the node's event and log tables ----------------------------------
EVENT_COLUMNS="level TEXT, message TEXT, fingerprint TEXT, exc TEXT, tags TEXT, rel TEXT, env TEXT, sdk TEXT, crumbs TEXT, usr TEXT, ctx TEXT, extra TEXT"
LOG_COLUMNS="level TEXT, message TEXT, fields TEXT, service TEXT, env TEXT, rel TEXT, trace TEXT"
PGPORT=$FERX_PORT psql -q -v ON_ERROR_STOP=1 \
  -c "CREATE TABLE zavro_events ($EVENT_COLUMNS) WITH (RETENTION 90 d)" \
  -c "CREATE TABLE zavro_logs ($LOG_COLUMNS) WITH (RETENTION 90 d)"
PGPORT=$PG_PORT psql -q -v ON_ERROR_STOP=1 \
  -c "CREATE TABLE zavro_events (entity TEXT NOT NULL, ts BIGINT NOT NULL, $EVENT_COLUMNS)" \
  -c "CREATE INDEX ON zavro_events (entity, ts)" \
  -c "CREATE TABLE zavro_logs (entity TEXT NOT NULL, ts BIGINT NOT NULL, $LOG_COLUMNS)" \
  -c "CREATE INDEX ON zavro_logs (entity, ts)"

# --- inserts -------------------------------------------------------------------
# The node's event INSERT with about 1 KB of literals; ts within the last hour.
EXC="ValueError: invalid literal for int() with base 10: ''abc'' at handler (app/views.py:42) in process_request"
CRUMBS="[{\"category\":\"http\",\"message\":\"GET /api/items 200\",\"timestamp\":1765000000},{\"category\":\"query\",\"message\":\"SELECT * FROM items WHERE owner = 7\",\"timestamp\":1765000001}]"
CTX="{\"os\":{\"name\":\"Linux\",\"version\":\"6.1\"},\"runtime\":{\"name\":\"CPython\",\"version\":\"3.11.2\"},\"device\":{\"arch\":\"x86_64\"}}"
cat >"$WORK/insert.sql" <<SQL
\\set ts :now - random(0, 3600000)
INSERT INTO zavro_events (entity, ts, level, message, fingerprint, exc, tags, rel, env, sdk, crumbs, usr, ctx, extra) VALUES ('bench0key0000000000000000', :ts, 'error', 'ValueError: invalid literal for int() with base 10: ''abc''', 'd23e526e6ccf517e', '$EXC $EXC', '{"browser":"Firefox 120","os":"Linux","transaction":"/api/items","server_name":"web-3"}', 'shop@1.4.2', 'production', 'sentry.python/1.39.1', '$CRUMBS', '{"id":"42","email":"dev@example.com","ip_address":"10.0.0.7"}', '$CTX', '{"request_id":"8f14e45fceea167a5a36dedd4bea2543"}')
SQL
NOW=$(($(date +%s) * 1000))
echo "statement bytes: $(wc -c <"$WORK/insert.sql")"
# The same INSERT 100 times in one Query message (statements joined with
# "\;"), as a node joining the inserts of concurrent requests sends them.
JOINED=100
{
  echo '\set ts :now - random(0, 3600000)'
  for i in $(seq $JOINED); do
    sed -n 2p "$WORK/insert.sql" | tr -d '\n'
    if [ "$i" -lt $JOINED ]; then echo ' \;'; else echo; fi
  done
} >"$WORK/insert-joined.sql"

declare -A RESULT
PG_PID=$(head -1 "$WORK/pg/postmaster.pid")
CLK=$(getconf CLK_TCK)
# CPU time of an engine in clock ticks: the ferx-db process, or the
# postmaster with its exited backends.
engine_cpu() { awk '{ print $14 + $15 + $16 + $17 }' "/proc/$1/stat"; }

run_pgbench() {  # engine port clients script seconds [statements per transaction] -> "statements/s cpu-us-per-statement"
  local pid=$FERX_PID threads=2 out before after n per=${6:-1}
  [ "$1" = pg ] && pid=$PG_PID
  [ "$3" -lt 2 ] && threads=1
  before=$(engine_cpu "$pid")
  out=$(PGPORT=$2 pgbench -n --protocol=simple -c "$3" -j "$threads" -T "$5" -D now=$NOW -f "$4" 2>&1) || {
    echo "pgbench failed: $out" >&2
    return 1
  }
  sleep 0.5  # let the backends of the run exit
  after=$(engine_cpu "$pid")
  n=$(echo "$out" | awk '/actually processed/ { print $NF }')
  echo "$out" | awk -v cpu=$((after - before)) -v clk="$CLK" -v n="$n" -v per="$per" \
    '/^tps = / { if (n > 0) printf "%.0f %.1f", $3 * per, cpu * 1000000 / clk / n / per; else printf "0 0" }'
}

median3() { printf "%s\n" "$@" | sort -n | sed -n 2p; }

# Three alternating runs per engine and connection count, medians reported:
# a shared machine's load changes from one run to the next, so the engines'
# CPU time per statement is reported too.
for clients in 1 16 64; do
  ft=() fc=() pt=() pc=()
  for _ in 1 2 3; do
    read -r t c <<<"$(run_pgbench ferx "$FERX_PORT" "$clients" "$WORK/insert.sql" "$SECONDS_PER_RUN")"
    ft+=("$t") fc+=("$c")
    read -r t c <<<"$(run_pgbench pg "$PG_PORT" "$clients" "$WORK/insert.sql" "$SECONDS_PER_RUN")"
    pt+=("$t") pc+=("$c")
  done
  RESULT[ferx,$clients]=$(median3 "${ft[@]}")
  RESULT[pg,$clients]=$(median3 "${pt[@]}")
  RESULT[ferxcpu,$clients]=$(median3 "${fc[@]}")
  RESULT[pgcpu,$clients]=$(median3 "${pc[@]}")
done

ft=() fc=() pt=() pc=()
for _ in 1 2 3; do
  read -r t c <<<"$(run_pgbench ferx "$FERX_PORT" 16 "$WORK/insert-joined.sql" "$SECONDS_PER_RUN" $JOINED)"
  ft+=("$t") fc+=("$c")
  read -r t c <<<"$(run_pgbench pg "$PG_PORT" 16 "$WORK/insert-joined.sql" "$SECONDS_PER_RUN" $JOINED)"
  pt+=("$t") pc+=("$c")
done
RESULT[ferx,joined]=$(median3 "${ft[@]}")
RESULT[pg,joined]=$(median3 "${pt[@]}")
RESULT[ferxcpu,joined]=$(median3 "${fc[@]}")
RESULT[pgcpu,joined]=$(median3 "${pc[@]}")

# --- scan ----------------------------------------------------------------------
# 1,000,000 log rows of one entity (plus another entity's rows interleaved),
# loaded with multi-row INSERTs, then read back in ts order by one client.
/usr/bin/python3 - "$WORK/load.sql" "$SCAN_ROWS" "$NOW" <<'PY'
import sys
path, rows, now = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
batch = 2000
with open(path, "w") as f:
    for start in range(0, rows, batch):
        vals = []
        for i in range(start, min(rows, start + batch)):
            ts = now - 3 * 86400000 + i * 200
            vals.append(f"('scan0key', {ts}, 'info', 'request {i} served in {i % 97} ms', "
                        f"'{{\"path\":\"/api/items\"}}', 'web', 'production', 'shop@1.4.2', '')")
            if i % 10 == 0:
                vals.append(f"('otherkey', {ts}, 'debug', 'noise {i}', '{{}}', 'worker', 'staging', 'shop@1.4.1', '')")
        f.write("INSERT INTO zavro_logs (entity, ts, level, message, fields, service, env, rel, trace) VALUES "
                + ", ".join(vals) + ";\n")
PY
load() {  # port -> seconds
  local t0 t1
  t0=$(date +%s.%N)
  PGPORT=$1 psql -q -v ON_ERROR_STOP=1 -f "$WORK/load.sql" >/dev/null
  t1=$(date +%s.%N)
  echo "$t0 $t1" | awk '{ printf "%.1f", $2 - $1 }'
}
RESULT[ferx,load]=$(load "$FERX_PORT")
RESULT[pg,load]=$(load "$PG_PORT")
PGPORT=$PG_PORT psql -q -c "VACUUM ANALYZE zavro_logs"

echo "SELECT ts, level, message, service FROM zavro_logs WHERE entity = 'scan0key' ORDER BY ts ASC" >"$WORK/scan.sql"
scan_rate() {  # engine port -> "rows/s engine-cpu-us-per-row client-cpu-us-per-row"
  local pid=$FERX_PID before after out tps client
  [ "$1" = pg ] && pid=$PG_PID
  before=$(engine_cpu "$pid")
  # bash's own time reports the client's CPU; the rows are materialised by
  # pgbench (libpq), which costs it more per row than either engine spends.
  out=$(TIMEFORMAT="cpu %U %S"; { time PGPORT=$2 pgbench -n --protocol=simple -c 1 -t 2 -f "$WORK/scan.sql"; } 2>&1)
  sleep 0.5  # let the backend of the run exit
  after=$(engine_cpu "$pid")
  tps=$(echo "$out" | awk '/^tps = / { print $3 }')
  client=$(echo "$out" | awk '/^cpu / { print $2 + $3 }')
  echo "$tps $SCAN_ROWS $((after - before)) $CLK $client" |
    awk '{ rows = 2 * $2; printf "%.0f %.2f %.2f", $1 * $2, $3 * 1000000 / $4 / rows, $5 * 1000000 / rows }'
}
f=() fe=() fc=() p=() pe=() pc=()
for _ in 1 2 3; do
  read -r r e c <<<"$(scan_rate ferx "$FERX_PORT")"
  f+=("$r") fe+=("$e") fc+=("$c")
  read -r r e c <<<"$(scan_rate pg "$PG_PORT")"
  p+=("$r") pe+=("$e") pc+=("$c")
done
RESULT[ferx,scan]=$(median3 "${f[@]}")
RESULT[pg,scan]=$(median3 "${p[@]}")
RESULT[ferxcpu,scan]=$(median3 "${fe[@]}")
RESULT[pgcpu,scan]=$(median3 "${pe[@]}")
RESULT[ferxclient,scan]=$(median3 "${fc[@]}")
RESULT[pgclient,scan]=$(median3 "${pc[@]}")

# --- report --------------------------------------------------------------------
echo
echo "ferx-db $("$FERX_DB" -h 2>&1 >/dev/null | head -0; PGPORT=$FERX_PORT psql -qAt -c 'SHOW ferx_db_version') vs PostgreSQL $(PGPORT=$PG_PORT psql -qAt -c 'SHOW server_version') (synchronous_commit = off), $(nproc) cores, ${SECONDS_PER_RUN}s per insert run"
printf "%-40s %14s %14s\n" "" "ferx-db" "PostgreSQL 15"
for clients in 1 16 64; do
  printf "%-40s %14s %14s\n" "event INSERTs/s, $clients connection(s)" "${RESULT[ferx,$clients]}" "${RESULT[pg,$clients]}"
  printf "%-40s %14s %14s\n" "  engine CPU per INSERT, us" "${RESULT[ferxcpu,$clients]}" "${RESULT[pgcpu,$clients]}"
done
printf "%-40s %14s %14s\n" "event INSERTs/s, 16 conns, $JOINED per Query" "${RESULT[ferx,joined]}" "${RESULT[pg,joined]}"
printf "%-40s %14s %14s\n" "  engine CPU per INSERT, us" "${RESULT[ferxcpu,joined]}" "${RESULT[pgcpu,joined]}"
printf "%-40s %14s %14s\n" "scan rows/s (1,000,000 rows, 1 entity)" "${RESULT[ferx,scan]}" "${RESULT[pg,scan]}"
printf "%-40s %14s %14s\n" "  engine CPU per row, us" "${RESULT[ferxcpu,scan]}" "${RESULT[pgcpu,scan]}"
printf "%-40s %14s %14s\n" "  pgbench CPU per row, us" "${RESULT[ferxclient,scan]}" "${RESULT[pgclient,scan]}"
printf "%-40s %14s %14s\n" "load of 1.1M log rows, seconds" "${RESULT[ferx,load]}" "${RESULT[pg,load]}"
