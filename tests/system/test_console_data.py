"""The console's data API through a live node: projects and DSNs, log
search and overview over lines sent to the ingest listener, the live tail,
issues from a Sentry store request, and the empty answers of a fresh node."""
import json
import socket
import time

import pytest
import requests

from node_proc import setup_node

ADMIN = ("admin@example.com", "correct horse battery")


@pytest.fixture
def console(tmp_path, engine):
    node = setup_node(tmp_path, engine, admin=ADMIN)
    try:
        r = requests.post(node.panel_url + "/api/login", json={"Email": ADMIN[0], "Password": ADMIN[1]}, timeout=10)
        assert r.status_code == 200, r.text
        session = requests.Session()
        session.headers["Authorization"] = "Bearer " + r.json()["token"]
        session.token = r.json()["token"]
        yield node, session
    finally:
        node.stop()


def test_empty_lists_and_bad_values(console):
    node, s = console
    for path in ["/api/projects", "/api/environments", "/api/transactions", "/api/releases"]:
        r = s.get(node.panel_url + path, timeout=10)
        assert (r.status_code, r.text) == (200, "[]\n"), path
    r = s.get(node.panel_url + "/api/issues?limit=abc&hours=-3&before_seen=x", timeout=10)
    assert r.json() == {"rows": [], "total": 0}
    r = s.get(node.panel_url + "/api/logs?limit=0&dir=sideways", timeout=10)
    assert r.json() == {"rows": []}
    assert s.get(node.panel_url + "/api/projects/ghost/tail", timeout=10).status_code == 404
    assert requests.get(node.panel_url + "/api/logs", timeout=10).status_code == 401


def test_logs_tail_and_issues(console):
    node, s = console
    r = s.post(node.panel_url + "/api/projects", json={"Name": "web"}, timeout=10)
    assert r.status_code == 200, r.text
    key = r.json()["project"]["key"]
    port = node.ingest.rsplit(":", 1)[1]
    # No public URL: the DSN names the host the console was reached on.
    assert r.json()["dsn"].startswith(f"http://{key}@127.0.0.1:{port}/")

    # Open the tail before any line is sent.
    host, panel_port = node.panel.rsplit(":", 1)
    tail = socket.create_connection((host, int(panel_port)), timeout=10)
    tail.sendall(f"GET /api/projects/web/tail?access_token={s.token} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    got = b""
    while b": connected" not in got:
        got += tail.recv(4096)
    assert b"text/event-stream" in got

    now = int(time.time() * 1000)
    batch = {"environment": "prod", "lines": [
        {"ts": now - 3000, "level": "info", "message": "user signed in", "service": "auth"},
        {"ts": now - 2000, "level": "error", "message": "db timeout", "service": "api", "release": "1.2"},
        {"ts": now - 1000, "level": "warn", "message": "slow", "service": "Timeout-Watch", "environment": "dev"},
    ]}
    r = requests.post(node.ingest_url + "/ingest/logs", json=batch, headers={"Authorization": "DSN " + key},
                      timeout=10)
    assert r.status_code == 200, r.text

    deadline = time.monotonic() + 10
    while got.count(b"event: log\n") < 3 and time.monotonic() < deadline:
        got += tail.recv(4096)
    tail.close()
    frames = [f for f in got.decode().split("\n\n") if "event: log" in f]
    assert len(frames) == 3
    first = json.loads(frames[0].split("data: ", 1)[1].split("\r\n")[0])
    assert first["message"] == "user signed in"

    r = s.get(node.panel_url + "/api/logs", params={"q": "TIMEOUT", "limit": 1}, timeout=10).json()
    assert [row["message"] for row in r["rows"]] == ["slow"]
    assert r["rows"][0]["project_name"] == "web"
    assert r["next_before"] == now - 1000
    r = s.get(node.panel_url + "/api/logs", params={"q": "timeout", "before": r["next_before"]}, timeout=10).json()
    assert [row["message"] for row in r["rows"]] == ["db timeout"]

    r = s.get(node.panel_url + "/api/logs/overview", params={"hours": 1, "levels": "error"}, timeout=10).json()
    assert r["interval"] == 60000 and len(r["buckets"]) == 61
    assert r["total"] == 1
    assert r["levels"] == {"error": 1, "info": 1, "warn": 1}
    assert r["releases"] == {"1.2": 1}
    assert s.get(node.panel_url + "/api/environments", timeout=10).json() == ["dev", "prod"]

    # An error event becomes an issue within the tracker's flush period.
    event = {"event_id": "a" * 32, "message": "it broke", "level": "error", "environment": "prod",
             "timestamp": time.time()}
    r = requests.post(node.ingest_url + "/api/1/store/", json=event, headers={"X-Sentry-Auth": f"Sentry sentry_key={key}"},
                      timeout=10)
    assert r.status_code == 200, r.text
    deadline = time.monotonic() + 10
    issues = {}
    while time.monotonic() < deadline:
        issues = s.get(node.panel_url + "/api/issues", params={"envs": "prod,"}, timeout=10).json()
        if issues["total"] == 1:
            break
        time.sleep(0.3)
    assert issues["total"] == 1
    issue = issues["rows"][0]
    assert issue["project_name"] == "web" and issue["status"] == "open"
    events = s.get(node.panel_url + f"/api/projects/web/issues/{issue['fingerprint']}/events", timeout=10).json()
    assert [e["message"] for e in events] == [issue["title"]]
    r = s.patch(node.panel_url + f"/api/issues/{issue['id']}", json={"Status": "resolved"}, timeout=10)
    assert r.json() == {"ok": True}
    assert s.get(node.panel_url + "/api/projects/web/issues?status=open", timeout=10).json() == []
