"""The node while its engine fails: killed with SIGKILL during sustained
ingest, and frozen with SIGSTOP for longer than clients wait."""
import signal
import threading
import time

import pytest
import requests

from engine_proc import Engine
from node_proc import free_port, setup_node

ADMIN = ("admin@example.com", "correct horse battery")


@pytest.fixture
def stack(tmp_path):
    # A fixed port, so the engine comes back where the node looks for it.
    engine = Engine(tmp_path / "ferx", args=["-listen", f"127.0.0.1:{free_port()}"]).start()
    node = setup_node(tmp_path, engine, admin=ADMIN)
    try:
        r = requests.post(node.panel_url + "/api/login", json={"Email": ADMIN[0], "Password": ADMIN[1]}, timeout=30)
        s = requests.Session()
        s.headers["Authorization"] = "Bearer " + r.json()["token"]
        r = s.post(node.panel_url + "/api/projects", json={"Name": "faults"}, timeout=30)
        assert r.status_code == 200, r.text
        yield engine, node, s, r.json()["project"]["key"]
    finally:
        node.stop()
        engine.stop()


class Sender(threading.Thread):
    """Posts one numbered log line per request until stopped; remembers the
    numbers acknowledged with 200 and counts the other answers."""

    def __init__(self, node, key):
        super().__init__(daemon=True)
        self.url = node.ingest_url + "/ingest/logs"
        self.headers = {"Authorization": "DSN " + key}
        self.acked = []
        self.failed = 0
        self.stop = threading.Event()

    def run(self):
        n = 0
        while not self.stop.is_set():
            n += 1
            try:
                r = requests.post(self.url, json={"lines": [{"message": f"line-{n}"}]}, headers=self.headers,
                                  timeout=15)
                if r.status_code == 200:
                    self.acked.append(n)
                else:
                    self.failed += 1
            except requests.RequestException:
                self.failed += 1
                time.sleep(0.05)

    def wait_acked(self, count, timeout=30):
        deadline = time.monotonic() + timeout
        target = len(self.acked) + count
        while len(self.acked) < target:
            assert time.monotonic() < deadline, f"only {len(self.acked)} of {target} lines acknowledged"
            time.sleep(0.05)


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
        sender.stop.set()
        sender.join(20)
    assert node.proc.poll() is None
    assert acked_down >= 20
    messages = stored_lines(engine)
    assert len(messages) == len(set(messages)), "a line was stored twice"
    missing = [n for n in sender.acked if f"line-{n}" not in set(messages)]
    assert missing == [], "acknowledged lines lost"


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
