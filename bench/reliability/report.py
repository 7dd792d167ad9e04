#!/usr/bin/python3
"""Writes the README's "### Reliability" section from the outputs of
bench/reliability/report.sh: pytest's JUnit XML and the figures the tests
recorded (tests/system/figures.py) for the fault and hostile-input suites,
and the Markdown of the load and soak run.

    report.py --junit faults.xml --figures figures.jsonl --load load.md [--readme README.md]

Prints the section; with --readme, also puts it in place of that file's
"### Reliability" subsection (up to the next heading of level 2 or 3), or
at the end of its "## Performance" section when there is none yet.
"""
import argparse
import json
import re
import sys
import time
import xml.etree.ElementTree as ET
from collections import OrderedDict

HEADING = "### Reliability"
# The figures every event-carrying test reports, in this order.
MAIN = ("sent", "acknowledged", "found")


# What a pass of each fault test means; the figures follow in the table.
FAULTS_NOTE = """\
A pass means: with ferx-db killed, ingest answers errors while it is down
and takes lines again by itself once it is back; with zavro killed, the
restarted node (same bootstrap file and engine) finds every acknowledged
event stored once, and the issue's hits in the table lag the acknowledged
events by no more than those acknowledged in the last flush period (2 s,
plus 1.5 s for the flush itself), then count on from the stored value; with
the engine out of room (a full tmpfs, skipped where mounting is not allowed,
and a file size limit, which needs no mount), every refusal is a 502 naming
the storage failure, never a 200, both processes keep running, events are
taken again once there is room without a restart, SQLite's integrity check
passes on every file and a restarted engine serves every acknowledged
event; with the engine down, no ingest route (store, envelope with an
event, a transaction or a session, log batch) answers 200; with the engine
frozen past the clients' patience, nothing hangs after it resumes."""


def outcomes(junit_path):
    """[(file, test function, case id or "", outcome, seconds)] in run order."""
    out = []
    for case in ET.parse(junit_path).getroot().iter("testcase"):
        name = case.get("name")
        func, _, param = name.partition("[")
        module = case.get("classname", "").split(".")[-1] + ".py"
        outcome = "passed"
        for child in case:
            if child.tag in ("failure", "error"):
                outcome = "FAILED"
            elif child.tag == "skipped":
                outcome = "skipped: " + (child.get("message") or "").splitlines()[0][:120]
        out.append((module, func, param.rstrip("]"), outcome, float(case.get("time", 0))))
    return out


def load_figures(path):
    records = []
    try:
        with open(path, encoding="utf-8") as f:
            records = [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        pass
    return records


def fmt(v):
    if isinstance(v, int):
        return f"{v:,}"
    if isinstance(v, float):
        return f"{v:,.1f}"
    return str(v)


def other(figures):
    return "; ".join(f"{k.replace('_', ' ')} {fmt(v)}" for k, v in figures.items() if k not in MAIN)


def table(module, cases, records):
    """One row per test function: the recorded figures where there are
    some, else the number of cases and their outcome."""
    by_func = OrderedDict()
    for mod, func, param, outcome, secs in cases:
        if mod == module:
            by_func.setdefault(func, []).append((param, outcome, secs))
    rows = ["| Test | Result | Sent | Acknowledged | Found | Other figures |", "|---|---|---|---|---|---|"]
    for func, runs in by_func.items():
        passed = sum(1 for _, o, _ in runs if o == "passed")
        bad = [o for _, o, _ in runs if o != "passed"]
        result = f"{passed}/{len(runs)} passed" if len(runs) > 1 else (bad[0] if bad else "passed")
        if len(runs) > 1 and bad:
            result += " (" + ", ".join(sorted(set(bad))) + ")"
        secs = sum(s for _, _, s in runs)
        recs = [r for r in records if r.get("nodeid", "").split("::")[-1].split("[")[0] == func
                and r.get("nodeid", "").split("::")[0].endswith(module)]
        if not recs:
            cases_note = f"{len(runs)} cases" if len(runs) > 1 else ""
            rows.append(f"| `{func}` | {result} | | | | {cases_note}{'; ' if cases_note else ''}{secs:.1f} s |")
            continue
        for r in recs:
            f = r["figures"]
            cells = [fmt(f[k]) if k in f else "" for k in MAIN]
            # A parametrized case reports its own outcome and time.
            param = r["nodeid"].partition("[")[2].rstrip("]")
            own = [(o, t) for p_, o, t in runs if p_ == param]
            r_result, r_secs = own[0] if param and own else (result, secs)
            rows.append(f"| {r['test']} (`{func}`) | {r_result} | {' | '.join(cells)} | "
                        f"{other(f)}{'; ' if other(f) else ''}{r_secs:.1f} s |")
    return "\n".join(rows)


def section(cases, records, load_md, soak_minutes):
    day = time.strftime("%Y-%m-%d")
    parts = [HEADING, "",
             f"`bench/reliability/report.sh [soak-minutes]` runs the fault and hostile-input system tests "
             f"(`tests/system/test_faults.py`, `tests/system/test_hostile_input.py`) with their figures "
             f"recorded, then the load and soak run of `bench/reliability/run.sh` "
             f"({soak_minutes:g}-minute soak here), and writes this section. Measured on {day} on the "
             f"shared 2-core machine. \"Found\" counts the rows read back from the engine; "
             f"every acknowledged event carries a marker of its own and is looked up by it.", "",
             "#### Faults", "", FAULTS_NOTE, "", table("test_faults.py", cases, records), "",
             "#### Hostile input", "", table("test_hostile_input.py", cases, records), ""]
    parts.append(load_md.strip())
    return "\n".join(parts).rstrip() + "\n"


def replace_in_readme(path, text):
    with open(path, encoding="utf-8") as f:
        readme = f.read()
    start = readme.find("\n" + HEADING + "\n")
    if start >= 0:
        start += 1
        m = re.compile(r"^#{2,3} ", re.M).search(readme, start + len(HEADING))
        end = m.start() if m else len(readme)
        readme = readme[:start] + text + ("\n" if m else "") + readme[end:]
    else:
        perf = readme.find("\n## Performance")
        if perf < 0:
            sys.exit("README has no '## Performance' section")
        m = re.compile(r"^## ", re.M).search(readme, perf + 2)
        end = m.start() if m else len(readme)
        readme = readme[:end].rstrip("\n") + "\n\n" + text + ("\n" if m else "") + readme[end:]
    with open(path, "w", encoding="utf-8") as f:
        f.write(readme)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--junit", required=True)
    p.add_argument("--figures", required=True)
    p.add_argument("--load", required=True)
    p.add_argument("--soak-minutes", type=float, default=20)
    p.add_argument("--readme")
    args = p.parse_args()
    with open(args.load, encoding="utf-8") as f:
        load_md = f.read()
    text = section(outcomes(args.junit), load_figures(args.figures), load_md, args.soak_minutes)
    sys.stdout.write(text)
    if args.readme:
        replace_in_readme(args.readme, text)


if __name__ == "__main__":
    main()
