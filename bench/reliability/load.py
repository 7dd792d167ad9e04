#!/usr/bin/python3
"""Load and soak run against a live node over a real engine; prints figures
as Markdown on standard output (progress on standard error). Asserts
nothing: see bench/reliability/run.sh.

    ZAVRO_BUILD_DIR=build/release bench/reliability/load.py --soak-minutes 20

Phases, each on a project of its own so that its rows can be counted:
  1. maximum rate: error events posted as fast as 64 keep-alive connections
     get them acknowledged;
  2. hold: 1,000 keep-alive connections on the ingest listener posting one
     event each per second, and 1,000 live tails open on the console,
     receiving a trickle of log lines of another project; the console is
     asked for "GET /api/version" and an issue list meanwhile;
  3. soak: half the maximum rate for the given minutes, with the resident
     memory of both processes sampled every few minutes.
Every event carries a marker of its own; "found" counts the markers read
back from zavro_events, "missing" the acknowledged ones not there.
"""
import argparse
import asyncio
import json
import os
import resource
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "system"))

import requests  # noqa: E402

from engine_proc import Engine  # noqa: E402
from node_proc import free_port, setup_node  # noqa: E402

ADMIN = ("admin@example.com", "reliability bench password")


def build_type():
    """CMAKE_BUILD_TYPE of the binaries' build folder, as the figures' label."""
    try:
        cache = (Path(os.environ.get("ZAVRO_BUILD_DIR", ROOT / "build" / "release")) / "CMakeCache.txt").read_text()
    except OSError:
        return "unknown"
    for line in cache.splitlines():
        if line.startswith("CMAKE_BUILD_TYPE:"):
            kind = line.split("=", 1)[1] or "default"
            return kind + (" with ASan/UBSan" if "ZAVRO_SANITIZE:BOOL=ON" in cache else "")
    return "unknown"


def client_cpu():
    """CPU seconds this client process has used."""
    t = os.times()
    return t.user + t.system


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


def rss_mib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return float("nan")


class HTTPConn:
    """One keep-alive HTTP/1.1 connection over asyncio streams."""

    def __init__(self, addr):
        self.host, port = addr.rsplit(":", 1)
        self.port = int(port)
        self.reader = self.writer = None

    async def open(self):
        self.reader, self.writer = await asyncio.open_connection(self.host, self.port)
        return self

    def close(self):
        if self.writer:
            self.writer.close()
            self.writer = None

    async def request(self, method, path, headers=(), body=b""):
        head = [f"{method} {path} HTTP/1.1", f"Host: {self.host}:{self.port}"]
        head += [f"{k}: {v}" for k, v in headers]
        if body or method == "POST":
            head.append(f"Content-Length: {len(body)}")
        self.writer.write(("\r\n".join(head) + "\r\n\r\n").encode() + body)
        await self.writer.drain()
        status, hdrs = await self.read_head()
        if "content-length" in hdrs:
            data = await self.reader.readexactly(int(hdrs["content-length"]))
        elif hdrs.get("transfer-encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int((await self.reader.readuntil(b"\r\n")).split(b";")[0], 16)
                data += await self.reader.readexactly(size + 2)
                if size == 0:
                    break
        else:
            data = await self.reader.read()
        return status, data

    async def read_head(self):
        head = await self.reader.readuntil(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        hdrs = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                hdrs[k.strip().lower()] = v.strip()
        return status, hdrs


class Counts:
    def __init__(self):
        self.sent = 0
        self.acked = []
        self.refused = 0
        self.errors = 0
        self.reconnects = 0


def event_request(key, marker):
    body = json.dumps({"message": marker, "fingerprint": ["reliability"], "level": "error"}).encode()
    return ("POST", "/api/1/store/", [("X-Sentry-Auth", f"Sentry sentry_key={key}"),
                                      ("Content-Type", "application/json")], body)


async def ingest_worker(addr, key, prefix, counts, stop, interval=None, start_at=None, held=None):
    """Posts events over one keep-alive connection until `stop`; every
    `interval` seconds when given, else back to back. A connection that
    breaks is opened again (and counted); `held` collects the workers whose
    first connection lasted to the end."""
    loop = asyncio.get_running_loop()
    conn = await HTTPConn(addr).open()
    first = True
    n = 0
    next_at = start_at or loop.time()
    while not stop.is_set():
        if interval:
            delay = next_at - loop.time()
            if delay > 0:
                try:
                    await asyncio.wait_for(stop.wait(), delay)
                    break
                except asyncio.TimeoutError:
                    pass
            # Behind schedule: no burst to catch up.
            next_at = max(next_at + interval, loop.time() - interval)
        n += 1
        marker = f"{prefix}{n}"
        counts.sent += 1
        try:
            status, _ = await conn.request(*event_request(key, marker))
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ValueError):
            counts.errors += 1
            first = False
            conn.close()
            await asyncio.sleep(0.1)
            try:
                conn = await HTTPConn(addr).open()
                counts.reconnects += 1
            except OSError:
                pass
            continue
        if status == 200:
            counts.acked.append(marker)
        else:
            counts.refused += 1
    conn.close()
    if first and held is not None:
        held.append(prefix)


class Tail:
    """One live tail: counts the "log" frames it receives."""
    PATTERN = b"event: log\n"

    def __init__(self):
        self.connected = False
        self.frames = 0
        self.closed_early = False
        self.conn = None

    async def run(self, addr, project, token, stop):
        self.conn = await HTTPConn(addr).open()
        self.conn.writer.write(f"GET /api/projects/{project}/tail?access_token={token} HTTP/1.1\r\n"
                               f"Host: {addr}\r\nAccept: text/event-stream\r\n\r\n".encode())
        status, _ = await self.conn.read_head()
        if status != 200:
            self.closed_early = True
            return
        carry = b""
        keep = len(self.PATTERN) - 1
        while True:
            read = asyncio.ensure_future(self.conn.reader.read(65536))
            stopping = asyncio.ensure_future(stop.wait())
            done, _ = await asyncio.wait({read, stopping}, return_when=asyncio.FIRST_COMPLETED)
            if read not in done:
                read.cancel()
                break
            stopping.cancel()
            data = read.result()
            if not data:
                self.closed_early = True
                break
            data = carry + data
            if not self.connected and b": connected" in data:
                self.connected = True
            self.frames += data.count(self.PATTERN)
            carry = data[-keep:]
        self.conn.close()


async def probe(addr, path, token=None):
    """Milliseconds for one request on a fresh connection, and its status.
    Timed by curl, a process of its own, so that this busy client's event
    loop does not add to the figure."""
    cmd = ["curl", "-s", "-o", "/dev/null", "-m", "30", "-w", "%{http_code} %{time_total}"]
    if token:
        cmd += ["-H", f"Authorization: Bearer {token}"]
    proc = await asyncio.create_subprocess_exec(*cmd, f"http://{addr}{path}", stdout=asyncio.subprocess.PIPE)
    out, _ = await proc.communicate()
    try:
        status, seconds = out.decode().split()
        return float(seconds) * 1000, int(status)
    except ValueError:
        return float("nan"), 0


async def open_in_batches(factories, batch=100):
    """Runs coroutine factories a batch at a time so the listeners' accept
    queues are not flooded; returns the tasks."""
    tasks = []
    for i in range(0, len(factories), batch):
        tasks += [asyncio.ensure_future(f()) for f in factories[i:i + batch]]
        await asyncio.sleep(0.05)
    return tasks


def found_markers(engine, key):
    conn = engine.connect()
    try:
        cur = conn.cursor()
        cur.execute(f"SELECT message FROM zavro_events WHERE entity = '{key}'")
        return [row[0] for row in cur.fetchall()]
    finally:
        conn.close()


def verify(engine, key, counts):
    rows = found_markers(engine, key)
    stored = set(rows)
    missing = sum(1 for m in counts.acked if m not in stored)
    return {"sent": counts.sent, "acknowledged": len(counts.acked), "found": len(rows),
            "missing": missing, "duplicates": len(rows) - len(stored), "refused": counts.refused,
            "errors": counts.errors}


async def measure_max(node, key, seconds, conns=64):
    counts = Counts()
    stop = asyncio.Event()
    workers = [asyncio.ensure_future(ingest_worker(node.ingest, key, f"max{i}-", counts, stop))
               for i in range(conns)]
    await asyncio.sleep(2)  # warm-up: connections, issue row, engine caches
    acked0, t0, cpu0 = len(counts.acked), time.monotonic(), client_cpu()
    await asyncio.sleep(seconds)
    elapsed = time.monotonic() - t0
    rate = (len(counts.acked) - acked0) / elapsed
    counts.client_cpu = (client_cpu() - cpu0) / elapsed
    stop.set()
    await asyncio.gather(*workers)
    return rate, counts


async def hold(node, engine, keys, token, seconds, conns=1000, tails=1000):
    loop = asyncio.get_running_loop()
    counts = Counts()
    stop = asyncio.Event()
    held = []
    interval = 1.0
    start_at = loop.time() + 1
    log(f"hold: opening {conns} ingest connections")
    workers = await open_in_batches([
        (lambda i=i: ingest_worker(node.ingest, keys["load"], f"load{i}-", counts, stop, interval=interval,
                                   start_at=start_at + interval * i / conns, held=held))
        for i in range(conns)])
    log(f"hold: opening {tails} live tails")
    tail_stop = asyncio.Event()
    tail_objs = [Tail() for _ in range(tails)]
    tail_tasks = await open_in_batches([(lambda t=t: t.run(node.panel, "tail", token, tail_stop)) for t in tail_objs])
    deadline = time.monotonic() + 60
    while sum(t.connected for t in tail_objs) < tails and time.monotonic() < deadline:
        await asyncio.sleep(0.2)
    connected = sum(t.connected for t in tail_objs)
    log(f"hold: {connected} tails connected; trickling log lines for {seconds} s")

    # A trickle of log lines into the tailed project, two a second.
    trickle = HTTPConn(node.ingest)
    await trickle.open()
    lines_acked = 0
    version_ms, data_ms, probe_fail = [], [], 0
    rss = {"zavro": [], "ferx-db": []}
    t_end = time.monotonic() + seconds
    acked_start = len(counts.acked)
    t_start = time.monotonic()
    n = 0
    while time.monotonic() < t_end:
        n += 1
        body = json.dumps({"lines": [{"message": f"tail-{n}"}]}).encode()
        status, _ = await trickle.request("POST", "/ingest/logs", [("Authorization", f"DSN {keys['tail']}"),
                                                                   ("Content-Type", "application/json")], body)
        lines_acked += status == 200
        if n % 2 == 0:
            for path, into, tok in (("/api/version", version_ms, None),
                                    ("/api/projects/load/issues", data_ms, token)):
                ms, status = await probe(node.panel, path, tok)
                if status == 200:
                    into.append(ms)
                else:
                    probe_fail += 1
            rss["zavro"].append(rss_mib(node.proc.pid))
            rss["ferx-db"].append(rss_mib(engine.proc.pid))
        await asyncio.sleep(0.5)
    hold_rate = (len(counts.acked) - acked_start) / (time.monotonic() - t_start)
    trickle.close()
    await asyncio.sleep(2)  # the last frames on their way
    open_at_end = sum(1 for t in tail_objs if t.connected and not t.closed_early)
    receiving = sum(1 for t in tail_objs if t.frames > 0)
    every_line = sum(1 for t in tail_objs if t.frames >= lines_acked)
    frames = sum(t.frames for t in tail_objs)
    stop.set()
    await asyncio.gather(*workers)
    tail_stop.set()
    await asyncio.gather(*tail_tasks, return_exceptions=True)
    figures = verify(engine, keys["load"], counts)
    figures.update(conns=conns, held=len(held), reconnects=counts.reconnects, tails=tails, tails_connected=connected,
                   tails_open_at_end=open_at_end, tails_receiving=receiving, tails_every_line=every_line,
                   lines=lines_acked, frames=frames, hold_rate=hold_rate, seconds=seconds,
                   version_ms=version_ms, data_ms=data_ms, probe_fail=probe_fail, rss=rss)
    return figures


async def soak(node, engine, key, rate, minutes, sample_every, conns=64):
    loop = asyncio.get_running_loop()
    counts = Counts()
    stop = asyncio.Event()
    interval = conns / rate
    start_at = loop.time() + 0.5
    samples = [(0.0, rss_mib(node.proc.pid), rss_mib(engine.proc.pid), 0)]
    workers = [asyncio.ensure_future(ingest_worker(node.ingest, key, f"soak{i}-", counts, stop, interval=interval,
                                                   start_at=start_at + interval * i / conns))
               for i in range(conns)]
    t0 = time.monotonic()
    end = t0 + minutes * 60
    next_sample = t0 + sample_every
    while time.monotonic() < end:
        await asyncio.sleep(max(0.0, min(next_sample, end) - time.monotonic()))
        if time.monotonic() >= next_sample or time.monotonic() >= end:
            at = (time.monotonic() - t0) / 60
            samples.append((at, rss_mib(node.proc.pid), rss_mib(engine.proc.pid), len(counts.acked)))
            log(f"soak: {at:.1f} min, zavro {samples[-1][1]:.1f} MiB, ferx-db {samples[-1][2]:.1f} MiB, "
                f"{len(counts.acked)} acknowledged")
            next_sample += sample_every
    achieved = len(counts.acked) / (time.monotonic() - t0)
    stop.set()
    await asyncio.gather(*workers)
    figures = verify(engine, key, counts)
    figures.update(rate=rate, achieved=achieved, minutes=minutes, samples=samples)
    return figures


def ms_summary(values):
    if not values:
        return "no answer"
    return f"{statistics.median(values):.1f} ms median, {max(values):.1f} ms max ({len(values)} requests)"


def n(v):
    return f"{v:,}"


def markdown(max_rate, max_counts, load, soaked):
    out = []
    out.append(f"#### Load: {n(load['conns'])} ingest connections and {n(load['tails'])} live tails\n")
    out.append(f"`bench/reliability/run.sh` ({build_type()} build). For {load['seconds']:g} s, {n(load['conns'])} "
               "keep-alive connections post one error event each per second to the ingest listener while "
               f"{n(load['tails'])} live tails (\"GET /api/projects/tail/tail\") of another project receive about two "
               "log lines a second, and the console is asked for its version and an issue list about once a "
               "second on fresh connections (timed by curl).\n")
    out.append("| Figure | Value |")
    out.append("|---|---|")
    out.append(f"| ingest connections opened / held without a break to the end | {n(load['conns'])} / "
               f"{n(load['held'])} (reconnects {load['reconnects']}) |")
    out.append(f"| events sent / acknowledged / found in zavro_events | {n(load['sent'])} / "
               f"{n(load['acknowledged'])} / {n(load['found'])} (missing {load['missing']}, "
               f"duplicates {load['duplicates']}, refused {load['refused']}, socket errors {load['errors']}) |")
    out.append(f"| ingest rate held | {load['hold_rate']:,.0f} events/s |")
    out.append(f"| live tails opened / connected / open at the end | {n(load['tails'])} / "
               f"{n(load['tails_connected'])} / {n(load['tails_open_at_end'])} |")
    out.append(f"| tails receiving frames / receiving every one of the {load['lines']} lines | "
               f"{n(load['tails_receiving'])} / {n(load['tails_every_line'])} ({n(load['frames'])} frames) |")
    out.append(f"| \"GET /api/version\" meanwhile | {ms_summary(load['version_ms'])} |")
    out.append(f"| \"GET /api/projects/load/issues\" meanwhile | {ms_summary(load['data_ms'])} |")
    out.append(f"| console probes failed | {load['probe_fail']} |")
    zr, fr = load["rss"]["zavro"], load["rss"]["ferx-db"]
    if zr:
        out.append(f"| RSS while held, zavro / ferx-db (first → last sample) | {zr[0]:.1f} → {zr[-1]:.1f} MiB / "
                   f"{fr[0]:.1f} → {fr[-1]:.1f} MiB |")
    out.append("")
    out.append(f"#### Soak: {soaked['minutes']:g} minutes at half the maximum rate\n")
    out.append(f"Maximum rate measured first: {max_rate:,.0f} events/s acknowledged over 64 keep-alive "
               f"connections (error events of one issue; {n(len(max_counts.acked))} acknowledged in that run; "
               f"this client itself used {100 * max_counts.client_cpu:.0f} % of one core meanwhile). "
               f"The soak then paced 64 connections at {soaked['rate']:,.0f} events/s "
               f"(achieved {soaked['achieved']:,.0f}).\n")
    out.append("| Minute | zavro RSS | ferx-db RSS | events acknowledged so far |")
    out.append("|---|---|---|---|")
    for at, z, f, acked in soaked["samples"]:
        out.append(f"| {at:.1f} | {z:.1f} MiB | {f:.1f} MiB | {n(acked)} |")
    first, last = soaked["samples"][0], soaked["samples"][-1]
    out.append("")
    out.append(f"RSS from start to end: zavro {first[1]:.1f} → {last[1]:.1f} MiB ({last[1] - first[1]:+.1f}), "
               f"ferx-db {first[2]:.1f} → {last[2]:.1f} MiB ({last[2] - first[2]:+.1f}).")
    out.append("")
    out.append(f"Events sent / acknowledged / found: {n(soaked['sent'])} / {n(soaked['acknowledged'])} / "
               f"{n(soaked['found'])} (missing {soaked['missing']}, duplicates {soaked['duplicates']}, "
               f"refused {soaked['refused']}, socket errors {soaked['errors']}).")
    return "\n".join(out) + "\n"


async def main_async(args, node, engine, keys, token):
    log(f"maximum rate: 64 connections for {args.max_seconds} s")
    max_rate, max_counts = await measure_max(node, keys["max"], args.max_seconds)
    log(f"maximum rate: {max_rate:.0f} events/s")
    load = await hold(node, engine, keys, token, args.hold_seconds, conns=args.conns, tails=args.tails)
    log(f"hold: {json.dumps({k: v for k, v in load.items() if not isinstance(v, (list, dict))})}")
    soaked = await soak(node, engine, keys["soak"], max(1.0, max_rate / 2), args.soak_minutes,
                        args.sample_minutes * 60)
    return markdown(max_rate, max_counts, load, soaked), {"max_rate": max_rate, "load": load, "soak": soaked}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--soak-minutes", type=float, default=20)
    p.add_argument("--sample-minutes", type=float, default=0, help="RSS sample period (default: soak/5, >= 1)")
    p.add_argument("--max-seconds", type=float, default=15)
    p.add_argument("--hold-seconds", type=float, default=60)
    p.add_argument("--conns", type=int, default=1000)
    p.add_argument("--tails", type=int, default=1000)
    p.add_argument("--json", help="also write the raw figures to this file")
    args = p.parse_args()
    if not args.sample_minutes:
        args.sample_minutes = max(1.0, args.soak_minutes / 5)

    # Both this client and the node (which inherits the limit) need a
    # descriptor per connection.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, 65536) if hard != resource.RLIM_INFINITY else 65536
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))
    need = args.conns + args.tails + 200
    if max(soft, want) < need:
        sys.exit(f"need {need} open files, the hard limit is {hard}")

    with tempfile.TemporaryDirectory(prefix="zavro-reliability-") as tmp:
        tmp = Path(tmp)
        engine = Engine(tmp / "ferx", args=["-listen", f"127.0.0.1:{free_port()}"]).start()
        node = None
        try:
            node = setup_node(tmp, engine, admin=ADMIN)
            s = requests.Session()
            r = s.post(node.panel_url + "/api/login", json={"Email": ADMIN[0], "Password": ADMIN[1]}, timeout=30)
            r.raise_for_status()
            token = r.json()["token"]
            s.headers["Authorization"] = "Bearer " + token
            keys = {}
            for name in ("max", "load", "tail", "soak"):
                r = s.post(node.panel_url + "/api/projects", json={"Name": name}, timeout=30)
                r.raise_for_status()
                keys[name] = r.json()["project"]["key"]
            log(f"zavro pid {node.proc.pid}, ferx-db pid {engine.proc.pid}")
            text, raw = asyncio.run(main_async(args, node, engine, keys, token))
            if args.json:
                Path(args.json).write_text(json.dumps(raw, default=str, indent=1))
            alive = node.proc.poll() is None and engine.proc.poll() is None
            if not alive:
                text += "\nA process ended during the run: see the logs.\n"
            sys.stdout.write(text)
        finally:
            if node:
                node.stop()
            engine.stop()


if __name__ == "__main__":
    main()
