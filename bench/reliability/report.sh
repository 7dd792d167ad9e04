#!/usr/bin/env bash
# The README's "### Reliability" section, from one command:
#
#   bench/reliability/report.sh [soak-minutes] [--readme]     (default 20)
#
# Runs tests/system/test_faults.py and test_hostile_input.py with their
# figures recorded ($ZAVRO_FIGURES, see tests/system/figures.py), then the
# load and soak run (bench/reliability/run.sh), and prints the section; with
# --readme it also replaces that subsection of README.md. Test failures are
# reported in the section, not fatal. Binaries as in run.sh.
source "$(dirname "$0")/binaries.sh"

SOAK_MINUTES=20
WRITE_README=
for arg in "$@"; do
  case "$arg" in
    --readme) WRITE_README=1 ;;
    *) SOAK_MINUTES=$arg ;;
  esac
done

WORK=$(mktemp -d /tmp/zavro-reliability-report-XXXXXX)
trap 'rm -rf "$WORK"' EXIT

echo "== fault and hostile-input tests" >&2
(cd "$ROOT/tests/system" &&
  ZAVRO_FIGURES="$WORK/figures.jsonl" /usr/bin/python3 -m pytest -q -p no:cacheprovider \
    --junitxml="$WORK/tests.xml" -o junit_family=xunit1 test_faults.py test_hostile_input.py >&2) || true

echo "== load and soak ($SOAK_MINUTES min)" >&2
"$ROOT/bench/reliability/run.sh" "$SOAK_MINUTES" >"$WORK/load.md"

/usr/bin/python3 "$ROOT/bench/reliability/report.py" --junit "$WORK/tests.xml" --figures "$WORK/figures.jsonl" \
  --load "$WORK/load.md" --soak-minutes "$SOAK_MINUTES" ${WRITE_README:+--readme "$ROOT/README.md"}
