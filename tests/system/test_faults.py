"""The node and its engine under faults during sustained ingest: the engine
killed with SIGKILL, the node killed with SIGKILL, the engine out of room
for its data, and the engine frozen with SIGSTOP for longer than clients
wait. Each test records its figures (figures.py) for the reliability
report."""
import contextlib
import json
import os
import resource
import signal
import sqlite3
import subprocess
import threading
import time

import pytest
import requests

from engine_proc import Engine
from figures import record
from node_proc import free_port, setup_node

ADMIN = ("admin@example.com", "correct horse battery")


@contextlib.contextmanager
def running_stack(tmp_path, data_dir, engine_log=None, **engine_kw):
    """A live node over an engine on `data_dir`, signed in, with the project
    "faults": yields (engine, node, console session, DSN key)."""
    # A fixed port, so the engine comes back where the node looks for it.
    engine = Engine(data_dir, args=["-listen", f"127.0.0.1:{free_port()}"], **engine_kw)
    if engine_log:
        engine.log_path = engine_log
    engine.start()
    node = None
    try:
        node = setup_node(tmp_path, engine, admin=ADMIN)
        r = requests.post(node.panel_url + "/api/login", json={"Email": ADMIN[0], "Password": ADMIN[1]}, timeout=30)
        s = requests.Session()
        s.headers["Authorization"] = "Bearer " + r.json()["token"]
        r = s.post(node.panel_url + "/api/projects", json={"Name": "faults"}, timeout=30)
        assert r.status_code == 200, r.text
        yield engine, node, s, r.json()["project"]["key"]
    finally:
        if node:
            node.stop()
        engine.stop()


@pytest.fixture
def stack(tmp_path):
    with running_stack(tmp_path, tmp_path / "ferx") as st:
        yield st


class Sender(threading.Thread):
    """Posts one numbered item per request until stopped; remembers the
    numbers acknowledged with 200 (and when) and counts the other answers.
    `body(n)` makes the JSON body of item n, sent to `route` on the ingest
    listener."""

    def __init__(self, node, key, route="/ingest/logs", body=lambda n: {"lines": [{"message": f"line-{n}"}]}):
        super().__init__(daemon=True)
        self.url = node.ingest_url + route
        self.body = body
        self.headers = {"Authorization": "DSN " + key}
        self.sent = 0
        self.acked = []
        self.acked_at = []  # time.monotonic() of each acknowledgement
        self.failed = 0
        self.refusals = []  # (status, text) of the last answers other than 200
        self.stop = threading.Event()

    def run(self):
        n = 0
        while not self.stop.is_set():
            n += 1
            self.sent += 1
            try:
                r = requests.post(self.url, json=self.body(n), headers=self.headers, timeout=15)
                if r.status_code == 200:
                    self.acked.append(n)
                    self.acked_at.append(time.monotonic())
                else:
                    self.failed += 1
                    self.refusals = self.refusals[-19:] + [(r.status_code, r.text)]
            except requests.RequestException:
                self.failed += 1
                time.sleep(0.05)

    def wait_acked(self, count, timeout=30):
        deadline = time.monotonic() + timeout
        target = len(self.acked) + count
        while len(self.acked) < target:
            assert time.monotonic() < deadline, f"only {len(self.acked)} of {target} items acknowledged"
            time.sleep(0.05)

    def finish(self):
        self.stop.set()
        self.join(20)


def stored_lines(engine):
    conn = engine.connect()
    try:
        cur = conn.cursor()
        cur.execute("SELECT message FROM zavro_logs")
        return [row[0] for row in cur.fetchall()]
    finally:
        conn.close()


def test_engine_killed_during_ingest(stack):
    engine, node, s, key = stack
    sender = Sender(node, key)
    sender.start()
    try:
        sender.wait_acked(20)
        engine.kill()
        # While the engine is down, ingest answers errors and nothing else.
        failed = sender.failed
        deadline = time.monotonic() + 15
        while sender.failed < failed + 3:
            assert time.monotonic() < deadline, "no failed answers while the engine was down"
            time.sleep(0.05)
        acked_down = len(sender.acked)
        time.sleep(0.5)
        engine.start()
        # The node finds the engine again by itself.
        sender.wait_acked(20, timeout=30)
    finally:
        sender.finish()
    assert node.proc.poll() is None
    assert acked_down >= 20
    messages = stored_lines(engine)
    assert len(messages) == len(set(messages)), "a line was stored twice"
    missing = [n for n in sender.acked if f"line-{n}" not in set(messages)]
    record("ferx-db killed (SIGKILL) during sustained log ingest", sent=sender.sent,
           acknowledged=len(sender.acked), found=len(messages), missing=len(missing),
           duplicates=len(messages) - len(set(messages)), errors_while_down=sender.failed)
    assert missing == [], "acknowledged lines lost"


# The node writes issue counters to the table once per this period (the flush
# loop started in cmd/zavro/assemble.cc); a kill loses at most one period.
ISSUE_FLUSH_PERIOD = 2.0
# Room for the flush's own UPDATE and for scheduling on a loaded machine.
FLUSH_SLACK = 1.5


def event_body(prefix):
    """Error events of one issue (a fixed fingerprint), each with a message
    of its own that marks it in the table."""
    return lambda n: {"message": f"{prefix}{n}", "fingerprint": ["node-killed"], "level": "error"}


def event_rows(engine):
    """(messages of the stored events, hits of their issue or None)."""
    conn = engine.connect()
    try:
        cur = conn.cursor()
        cur.execute("SELECT message FROM zavro_events")
        messages = [row[0] for row in cur.fetchall()]
        cur.execute("SELECT hits FROM zavro_issues WHERE project = 'faults'")
        hits = [row[0] for row in cur.fetchall()]
        assert len(hits) <= 1, f"one fingerprint made {len(hits)} issues"
        return messages, (int(hits[0]) if hits else None)
    finally:
        conn.close()


def wait_until(condition, timeout, message):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, message
        time.sleep(0.05)


def assert_all_acked_stored_once(senders, messages):
    assert len(messages) == len(set(messages)), "an event was stored twice"
    found = set(messages)
    missing = [f"{s.prefix}{n}" for s in senders for n in s.acked if f"{s.prefix}{n}" not in found]
    assert missing == [], f"{len(missing)} acknowledged events lost: {missing[:5]}"


def event_senders(node, key, prefix, count, body=event_body):
    """`count` senders of error events, each marking its events with a
    prefix of its own (`sender.prefix`)."""
    senders = []
    for i in range(count):
        sender = Sender(node, key, route="/api/1/store/", body=body(f"{prefix}{i}-"))
        sender.prefix = f"{prefix}{i}-"
        senders.append(sender)
    return senders


def test_node_killed_during_ingest(stack):
    """SIGKILL of zavro while three clients post error events: every event
    acknowledged before the kill is stored once; the issue's hits in the
    table lag the acknowledged count by no more than what was acknowledged
    in the last flush period; after a restart on the same config and engine
    the counter goes on from the stored value."""
    engine, node, s, key = stack
    senders = event_senders(node, key, "before-", 3)
    for sender in senders:
        sender.start()
    try:
        # Long enough for the last period to be a small part of the whole.
        time.sleep(ISSUE_FLUSH_PERIOD * 4)
        senders[0].wait_acked(20)
        node.proc.kill()
        node.proc.wait()
        killed_at = time.monotonic()
    finally:
        for sender in senders:
            sender.finish()

    acked = sum(len(sx.acked) for sx in senders)
    window = ISSUE_FLUSH_PERIOD + FLUSH_SLACK
    in_last_period = sum(1 for sx in senders for t in sx.acked_at if t > killed_at - window)
    # The node is gone: what the engine holds now is all the node wrote.
    node.start()
    messages, hits = event_rows(engine)
    assert_all_acked_stored_once(senders, messages)
    assert hits is not None, "the issue row was never written"
    # Unacknowledged events may be stored (the kill came after the insert but
    # before the answer), so hits are bounded by the rows, not by the acks.
    assert hits <= len(messages)
    assert acked - hits <= in_last_period, (
        f"issue hits {hits} lag {acked} acknowledged events by more than the "
        f"{in_last_period} acknowledged in the last {window:.1f} s")

    # The restarted node counts on top of the stored hits.
    after = event_senders(node, key, "after-", 1)[0]
    after.start()
    try:
        after.wait_acked(20)
    finally:
        after.finish()
    deadline = time.monotonic() + ISSUE_FLUSH_PERIOD * 3 + 5
    while True:
        messages_after, hits_after = event_rows(engine)
        new_rows = len(messages_after) - len(messages)
        if hits_after == hits + new_rows or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    assert_all_acked_stored_once(senders + [after], messages_after)
    assert hits_after == hits + new_rows, "the restarted node did not go on from the stored counter"
    assert node.proc.poll() is None
    record("zavro killed (SIGKILL) during sustained event ingest",
           sent=sum(sx.sent for sx in senders), acknowledged=acked, found=len(messages),
           issue_hits_at_kill=hits, issue_hits_lag=acked - hits, acknowledged_in_last_flush_period=in_last_period,
           sent_after_restart=after.sent, acknowledged_after_restart=len(after.acked),
           found_after_restart=new_rows)


@contextlib.contextmanager
def small_tmpfs(path, size):
    """A tmpfs of `size` mounted at `path` for the life of the block; skips
    the test where mounting is not allowed (no root, a locked container)."""
    path.mkdir()
    try:
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0700", "tmpfs", str(path)],
                           capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.SubprocessError) as e:
        pytest.skip(f"cannot mount a small filesystem here: {e}")
    if r.returncode != 0:
        pytest.skip(f"cannot mount a small filesystem here: {r.stderr.strip() or r.returncode}")
    try:
        yield path
    finally:
        subprocess.run(["umount", "-l", str(path)], capture_output=True, timeout=30)


def fill(folder, leave):
    """Takes all but `leave` bytes of the filesystem of `folder` with a
    ballast file; returns its path."""
    st = os.statvfs(folder)
    ballast = folder / "ballast"
    fd = os.open(ballast, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        os.posix_fallocate(fd, 0, max(st.f_bavail * st.f_frsize - leave, 1))
    finally:
        os.close(fd)
    return ballast


def database_files_intact(data_dir):
    """Runs SQLite's integrity check on every file of a stopped engine's data
    folder; returns {file name: verdict}."""
    verdicts = {}
    for path in sorted(data_dir.rglob("*.sqlite")):
        conn = sqlite3.connect(path)
        try:
            verdicts[path.name] = conn.execute("PRAGMA integrity_check").fetchone()[0]
        finally:
            conn.close()
    return verdicts


@contextlib.contextmanager
def tmpfs_space(tmp_path):
    """The data folder on a 48 MiB tmpfs, filled by a ballast file that
    leaves 256 KiB; freeing space removes the ballast."""
    disk = tmp_path / "disk"
    with small_tmpfs(disk, "48m"):
        ballast = disk / "ballast"

        def take(engine):
            fill(disk, leave=256 * 1024)

        def give_back(engine):
            os.remove(ballast)

        yield SmallSpace("48 MiB tmpfs run full", disk / "ferx", {}, take, give_back, "database or disk is full")


def ignore_sigxfsz():
    # Writes past the limit then fail with EFBIG instead of ending the engine.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)


@contextlib.contextmanager
def file_size_space(tmp_path):
    """No mount needed: the engine's RLIMIT_FSIZE lowered (prlimit) to 256 KiB
    above its largest file, so that growing a file fails with EFBIG, which
    SQLite reports as an I/O error on the same write path as a full disk;
    freeing space lifts the limit again."""
    data = tmp_path / "ferx"

    def take(engine):
        biggest = max(p.stat().st_size for p in data.rglob("*") if p.is_file())
        _, hard = resource.prlimit(engine.proc.pid, resource.RLIMIT_FSIZE)
        resource.prlimit(engine.proc.pid, resource.RLIMIT_FSIZE, (biggest + 256 * 1024, hard))

    def give_back(engine):
        _, hard = resource.prlimit(engine.proc.pid, resource.RLIMIT_FSIZE)
        resource.prlimit(engine.proc.pid, resource.RLIMIT_FSIZE, (hard, hard))

    yield SmallSpace("file size limit (RLIMIT_FSIZE) reached", data, {"preexec_fn": ignore_sigxfsz}, take,
                     give_back, "disk I/O error")


class SmallSpace:
    def __init__(self, label, data_dir, engine_kw, take, give_back, cause):
        self.label = label
        self.data_dir = data_dir
        self.engine_kw = engine_kw
        self.take = take            # take(engine): leaves little room for writes
        self.give_back = give_back  # give_back(engine): room again
        self.cause = cause          # in the refusals' text


def batch_messages(n):
    return [f"batch-{n}-{j}" for j in range(5)]


def padded_log_batch(n):
    return {"lines": [{"message": m, "fields": {"pad": "y" * 2000}} for m in batch_messages(n)]}


def padded_event_body(prefix):
    # Big rows fill the little room left in a few dozen requests; times
    # spread over 25 days make the engine create day partitions meanwhile.
    return lambda n: {"message": f"{prefix}{n}", "fingerprint": ["disk-full"], "extra": {"pad": "x" * 4000},
                      "timestamp": time.time() - 86400 * (n % 25)}


@pytest.mark.parametrize("space", [tmpfs_space, file_size_space], ids=["tmpfs", "file-size-limit"])
def test_engine_out_of_space(tmp_path, space):
    """The engine runs out of room for its data during sustained ingest: on
    a small tmpfs filled up (skipped where mounting is not allowed), and
    under a file size limit (works anywhere). While writes fail, ingest
    refuses events and log batches with an error naming the storage
    failure, never a 200,
    and both processes keep running; once there is room again, new events
    are stored without a restart; every acknowledged event (and every line
    of an acknowledged batch) is stored once,
    the engine's files pass SQLite's integrity check, and a restarted engine
    serves them all."""
    with space(tmp_path) as room, running_stack(tmp_path, room.data_dir, engine_log=tmp_path / "ferx.log",
                                                **room.engine_kw) as (engine, node, s, key):
        room.take(engine)
        # Several clients at once, so that group commits hold several events,
        # and one posting log batches, which go to the engine in one piece.
        senders = event_senders(node, key, "disk-", 3, body=padded_event_body)
        batches = Sender(node, key, body=padded_log_batch)
        for sender in senders + [batches]:
            sender.start()
        try:
            wait_until(lambda: sum(sx.failed for sx in senders) >= 15 and batches.failed >= 3, 60,
                       "no refusals without room")
            # Out of room: the node refuses with an error that names the
            # cause, and neither process has gone.
            assert engine.proc.poll() is None, engine.log()[-2000:]
            assert node.proc.poll() is None, node.log()[-2000:]
            refusals = [r for sx in senders + [batches] for r in sx.refusals]
            assert all(status == 502 for status, _ in refusals), refusals
            assert any(room.cause in text for _, text in refusals), refusals
            acked_full = sum(len(sx.acked) for sx in senders)
            failed_full = sum(sx.failed for sx in senders)

            room.give_back(engine)
            for sender in senders + [batches]:
                sender.wait_acked(10, timeout=30)
        finally:
            for sender in senders + [batches]:
                sender.finish()
        assert node.proc.poll() is None

        def check_stored():
            messages, _ = event_rows(engine)
            assert_all_acked_stored_once(senders, messages)
            lines = stored_lines(engine)
            assert len(lines) == len(set(lines)), "a log line was stored twice"
            have = set(lines)
            missing = [n for n in batches.acked if any(m not in have for m in batch_messages(n))]
            assert missing == [], f"{len(missing)} acknowledged log batches not wholly stored"
            return messages

        found = check_stored()
        engine.stop()
        verdicts = database_files_intact(room.data_dir)
        assert verdicts and all(v == "ok" for v in verdicts.values()), verdicts
        engine.start()
        assert len(check_stored()) == len(found)
        r = requests.post(node.ingest_url + "/api/1/store/", json=padded_event_body("disk-")(0),
                          headers={"Authorization": "DSN " + key}, timeout=30)
        assert r.status_code == 200, r.text
    record(f"engine out of room for its data: {room.label}", sent=sum(sx.sent for sx in senders),
           acknowledged=sum(len(sx.acked) for sx in senders), found=len(found),
           acknowledged_before_refusals=acked_full, refused_without_room=failed_full,
           log_batches_sent=batches.sent, log_batches_acknowledged=len(batches.acked),
           integrity=",".join(f"{k}:{v}" for k, v in verdicts.items()))


def envelope(item_type, payload):
    return b"{}\n" + json.dumps({"type": item_type}).encode() + b"\n" + json.dumps(payload).encode() + b"\n"


# Every way of posting something the engine must store.
STORING_REQUESTS = [
    ("/api/1/store/", json.dumps({"message": "store-down", "level": "error"}).encode()),
    ("/api/1/envelope/", envelope("event", {"message": "envelope-down", "level": "error"})),
    ("/api/1/envelope/", envelope("transaction", {"transaction": "GET /down", "start_timestamp": 1700000000,
                                                  "timestamp": 1700000001})),
    ("/api/1/envelope/", envelope("session", {"status": "crashed", "started": "2024-01-01T00:00:00Z"})),
    ("/ingest/logs", json.dumps({"lines": [{"message": "logs-down"}]}).encode()),
]


def test_ingest_refuses_what_it_cannot_store(stack):
    """With the engine gone, no ingest route answers 200: a client told that
    its items were taken would not send them again. Once the engine is back,
    the same requests are taken."""
    engine, node, s, key = stack
    headers = {"Authorization": "DSN " + key, "Content-Type": "application/json"}
    engine.kill()
    answers = []
    for route, body in STORING_REQUESTS:
        r = requests.post(node.ingest_url + route, data=body, headers=headers, timeout=30)
        answers.append((route, body[:40], r.status_code, r.text))
    assert [a for a in answers if a[2] < 500] == [], "answered as stored while the engine was down"

    engine.start()
    for route, body in STORING_REQUESTS:
        deadline = time.monotonic() + 30
        while True:
            r = requests.post(node.ingest_url + route, data=body, headers=headers, timeout=30)
            if r.status_code == 200 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        assert r.status_code == 200, (route, r.text)
        assert "accepted" not in r.json() or r.json()["accepted"] == 1, (route, r.text)
    record("every ingest route while ferx-db is down", sent=len(STORING_REQUESTS),
           acknowledged=sum(1 for a in answers if a[2] == 200), refused=sum(1 for a in answers if a[2] >= 500))


def gives_up(request):
    """Runs a request that cannot succeed while the engine is frozen: the
    client gives up first, or the node answers with an error."""
    try:
        r = request()
    except requests.Timeout:
        return
    assert r.status_code >= 400, f"answered as served while the engine was frozen: {r.status_code} {r.text}"


def test_engine_frozen_longer_than_clients_wait(stack):
    engine, node, s, key = stack
    headers = {"Authorization": "DSN " + key}
    url = node.ingest_url + "/ingest/logs"
    assert requests.post(url, json={"lines": [{"message": "before"}]}, headers=headers, timeout=30).status_code == 200

    engine.proc.send_signal(signal.SIGSTOP)
    try:
        # Clients that give up while the engine is frozen.
        for i in range(4):
            gives_up(lambda: requests.post(url, json={"lines": [{"message": f"frozen-{i}"}]}, headers=headers,
                                           timeout=1))
        gives_up(lambda: s.get(node.panel_url + "/api/projects/faults/logs", timeout=1))
    finally:
        engine.proc.send_signal(signal.SIGCONT)

    # Once the engine runs again, nothing is stuck: new requests are served
    # promptly on both listeners.
    start = time.monotonic()
    r = requests.post(url, json={"lines": [{"message": "after"}]}, headers=headers, timeout=20)
    assert r.status_code == 200, r.text
    r = s.get(node.panel_url + "/api/projects/faults/logs", timeout=20)
    assert r.status_code == 200
    assert "after" in [row["message"] for row in r.json()]
    assert time.monotonic() - start < 10
    assert node.proc.poll() is None
