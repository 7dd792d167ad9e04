#!/usr/bin/env bash
# Load and soak benchmark: prints figures (Markdown on standard output,
# progress on standard error), asserts nothing.
#
#   bench/reliability/run.sh [soak-minutes]      (default 20)
#
# Builds zavro and ferx-db in build/release (configured as scripts/run.sh
# does) unless $ZAVRO_BUILD_DIR names a folder with both already built, then
# starts ferx-db and a node set up through the setup API on free loopback
# ports and runs bench/reliability/load.py:
#   - the maximum rate of error events over 64 keep-alive connections;
#   - 1,000 keep-alive ingest connections and 1,000 live tails held open
#     while ingest runs, with the console probed meanwhile;
#   - a soak at half the maximum rate, with both processes' RSS sampled.
# Extra options for load.py go in $LOAD_ARGS (e.g. "--hold-seconds 30").
source "$(dirname "$0")/binaries.sh"

# shellcheck disable=SC2086
exec /usr/bin/python3 "$ROOT/bench/reliability/load.py" --soak-minutes "${1:-20}" ${LOAD_ARGS:-}
