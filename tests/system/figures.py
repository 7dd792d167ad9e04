"""Figures of the fault, load and hostile-input tests, for the reliability
report (bench/reliability/report.sh).

    from figures import record
    record("engine killed during ingest", sent=120, acknowledged=100, found=100)

When $ZAVRO_FIGURES names a file, each call appends one JSON line to it:
{"test": ..., "nodeid": <the running pytest test>, "figures": {...}}. Without it, nothing is written, so the
suite runs the same in CI.
"""
import json
import os


def record(test, **figures):
    path = os.environ.get("ZAVRO_FIGURES")
    if not path:
        return
    with open(path, "a", encoding="utf-8") as f:
        nodeid = os.environ.get("PYTEST_CURRENT_TEST", "").rsplit(" (", 1)[0]
        f.write(json.dumps({"test": test, "nodeid": nodeid, "figures": figures}) + "\n")
