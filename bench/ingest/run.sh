#!/usr/bin/env bash
# Ingest benchmark: prints figures, asserts nothing.
#
#   bench/ingest/run.sh [seconds]      (default 10 s per run)
#
# Starts ferx-db, the ingest server alone (ingest-harness) and nginx on free
# loopback ports, then measures with wrk, 64 keep-alive connections:
#   (a) envelopes carrying one error event of an existing issue, per second;
#   (b) log lines per second, in batches of 100;
#   (c) the same envelope run against nginx answering a fixed 200, and the
#       ratio of (a) to it.
# Binaries come from $ZAVRO_BUILD_DIR (default build/release; build it with
# scripts/run.sh or `cmake --build <dir> --target ingest-harness ferx-db`).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BUILD=${ZAVRO_BUILD_DIR:-$ROOT/build/release}
SECONDS_PER_RUN=${1:-10}
CONNS=64
THREADS=2

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "missing $tool" >&2; exit 1; }
done
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

WORK=$(mktemp -d /tmp/zavro-bench-ingest-XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_for() {  # file pattern
  for _ in $(seq 1 300); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "timed out waiting for '$2' in $1:" >&2; cat "$1" >&2; exit 1
}

# Engine.
FERX_DB_PASSWORD=bench "$BUILD/cmd/ferx-db/ferx-db" -data "$WORK/ferx" -listen 127.0.0.1:0 -user zavro \
  >"$WORK/ferx.log" 2>&1 &
PIDS+=($!)
wait_for "$WORK/ferx.log" "listening on"
ENGINE=$(grep -o 'listening on [0-9.]*:[0-9]*' "$WORK/ferx.log" | head -1 | cut -d' ' -f3)

# Ingest server.
"$BUILD/bench/ingest/ingest-harness" -engine "$ENGINE" -password bench -db bench -listen 127.0.0.1:0 ${INGEST_CONNS:+-conns $INGEST_CONNS} \
  >"$WORK/ingest.out" 2>"$WORK/ingest.err" &
PIDS+=($!)
wait_for "$WORK/ingest.out" "listening on"
INGEST=$(head -1 "$WORK/ingest.out" | cut -d' ' -f3)
export INGEST_KEY=$(head -1 "$WORK/ingest.out" | cut -d' ' -f5)

# nginx answering a fixed 200.
NGINX_PORT=$(free_port)
mkdir -p "$WORK/nginx"
cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / { return 200 '{"accepted":1}\n'; }
  }
}
CONF
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" >"$WORK/nginx/out.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$NGINX_PORT/" && break; sleep 0.1; done

# The issue exists before the measured runs.
curl -s -o /dev/null -H "X-Sentry-Auth: Sentry sentry_key=$INGEST_KEY" --data-binary \
  $'{}\n{"type":"event"}\n{"exception":{"values":[{"type":"KeyError","value":"order 4711 not found","stacktrace":{"frames":[{"module":"app.views","function":"checkout","in_app":true},{"module":"app.orders","function":"load_order","in_app":true}]}}]}}\n' \
  "http://$INGEST/api/1/envelope/"

run() {  # url script -> "requests seconds non2xx errors"
  wrk -t"$THREADS" -c"$CONNS" -d"${SECONDS_PER_RUN}s" -s "$2" "$1" | grep '^RESULT' |
    sed -E 's/RESULT requests=([0-9]+) seconds=([0-9.]+) non2xx=([0-9]+) errors=([0-9]+)/\1 \2 \3 \4/'
}
rate() { awk -v n="$1" -v s="$2" -v m="${3:-1}" 'BEGIN { printf "%.0f", n * m / s }'; }

# Short warm-up so connections and the engine's caches are in place.
SECONDS_PER_RUN=2 run "http://$INGEST" "$HERE/envelope.lua" >/dev/null

read -r n s bad err < <(run "http://$INGEST" "$HERE/envelope.lua")
EVENTS=$(rate "$n" "$s")
echo "(a) envelopes with one error event: $EVENTS events/s ($n requests in ${s}s, non-2xx $bad, socket errors $err)"

read -r n s bad err < <(run "http://$INGEST" "$HERE/logs.lua")
LINES=$(rate "$n" "$s" 100)
echo "(b) log batches of 100 lines:       $LINES lines/s ($n batches in ${s}s, non-2xx $bad, socket errors $err)"

read -r n s bad err < <(run "http://127.0.0.1:$NGINX_PORT" "$HERE/envelope.lua")
NGINX_RATE=$(rate "$n" "$s")
echo "(c) nginx fixed 200, same envelopes: $NGINX_RATE requests/s"
awk -v a="$EVENTS" -v c="$NGINX_RATE" 'BEGIN { printf "    ingest / nginx: %.1f %%\n", 100 * a / c }'

