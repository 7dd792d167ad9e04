#!/usr/bin/env bash
# Installs what is missing, builds a release, and runs the engine and the node.
#
#   ferx-db  127.0.0.1:5432, data in ./data/ferx-db (password printed once at
#            first start and kept in data/ferx-db/initial-password)
#   zavro    ingest on 127.0.0.1:9070, console on 127.0.0.1:9071,
#            bootstrap file data/zavro.json
#
# Environment: FERX_DB_LISTEN, ZAVRO_INGEST, ZAVRO_PANEL, ZAVRO_DATA override
# the addresses and the data folder.
source "$(dirname "$0")/lib.sh"

install_deps
build build/release -DCMAKE_BUILD_TYPE=Release

DATA=${ZAVRO_DATA:-$ROOT/data}
mkdir -p "$DATA/ferx-db"
BIN="$ROOT/build/release"

"$BIN/cmd/ferx-db/ferx-db" -data "$DATA/ferx-db" -listen "${FERX_DB_LISTEN:-127.0.0.1:5432}" &
ENGINE=$!
trap 'kill $ENGINE 2>/dev/null; wait $ENGINE 2>/dev/null' EXIT INT TERM

exec_node() {
  "$BIN/cmd/zavro/zavro" -config "$DATA/zavro.json" \
    -ingest "${ZAVRO_INGEST:-127.0.0.1:9070}" -panel "${ZAVRO_PANEL:-127.0.0.1:9071}"
}
# The node restarts itself after a listener change (it replaces its own
# process image), so waiting on it here covers restarts too.
exec_node
