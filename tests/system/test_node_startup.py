"""The node's startup, listener dispatch, setup wizard API and the
reset-password command, against the real engine and node executables."""
import json
import os
import re
import socket
import subprocess
import time

import pytest
import requests

from node_proc import Node, ZAVRO, db_target, free_port, setup_node, write_config

KEY_RE = re.compile(r"open the wizard with \?key=([0-9A-Z]{3}-[0-9A-Z]{3}-[0-9A-Z]{4}) — loopback needs no key")


@pytest.fixture
def fresh_node(tmp_path):
    node = Node(tmp_path / "conf" / "zavro.json")
    (tmp_path / "conf").mkdir()
    node.start()
    yield node
    node.stop()


def test_first_run_serves_the_wizard_and_refuses_ingest(fresh_node):
    log = fresh_node.wait_log("zavro: ingest on")
    assert f"zavro: no config — first-run setup at http://{fresh_node.panel}" in log
    key = KEY_RE.search(log).group(1)
    assert f"zavro: setup key {key} (also beside the config as setup-token)" in log
    assert (fresh_node.config.parent / "setup-token").read_text() == key + "\n"
    assert oct(os.stat(fresh_node.config.parent / "setup-token").st_mode & 0o777) == "0o600"

    r = requests.post(fresh_node.ingest_url + "/api/1/envelope/", data=b"{}", timeout=10)
    assert (r.status_code, r.text) == (503, "zavro is not set up yet\n")
    assert r.headers["Content-Type"] == "text/plain; charset=utf-8"

    assert requests.get(fresh_node.panel_url + "/api/setup/version", timeout=10).json() == {"version": "0.1.23"}
    status = requests.get(fresh_node.panel_url + "/api/setup/status", timeout=10)
    assert status.json() == {"filled": {}, "mode": "db"}
    # Not a setup API path: the installer application.
    page = requests.get(fresh_node.panel_url + "/api/setup", timeout=10)
    assert page.status_code == 200 and "text/html" in page.headers["Content-Type"]
    assert page.headers.get("Cache-Control") == "no-cache"


def test_a_restart_during_setup_keeps_the_key(tmp_path):
    node = Node(tmp_path / "zavro.json").start()
    key = KEY_RE.search(node.wait_log("zavro: ingest on")).group(1)
    node.stop()
    node.start()
    log = node.wait_log("zavro: ingest on")
    node.stop()
    assert "zavro: setup key" not in log
    assert KEY_RE.search(log).group(1) == key


@pytest.mark.parametrize("headers,query,allowed", [
    ({"X-Forwarded-For": "10.0.0.9"}, "", False),
    ({"X-Forwarded-For": "10.0.0.9"}, "?key=wrong", False),
    ({"X-Forwarded-For": "10.0.0.9"}, "?key={lower}", True),
    ({"X-Forwarded-For": "10.0.0.9", "X-Setup-Key": "{key}"}, "?key=", True),
    ({"X-Forwarded-For": "10.0.0.9", "X-Setup-Key": "{key}"}, "?key=wrong", False),
    ({}, "", True),
])
def test_setup_key_guards_requests_not_from_loopback(fresh_node, headers, query, allowed):
    key = KEY_RE.search(fresh_node.wait_log("zavro: ingest on")).group(1)
    fill = lambda s: s.format(key=key, lower=key.lower().replace("-", "").replace("0", "o").replace("1", "l"))
    r = requests.get(fresh_node.panel_url + "/api/setup/status" + fill(query),
                     headers={k: fill(v) for k, v in headers.items()}, timeout=10)
    if allowed:
        assert r.status_code == 200, r.text
    else:
        assert (r.status_code, r.text) == (403, '{"error":"setup key required"}')


def test_wizard_switches_the_node_live_without_restart(tmp_path, engine):
    node = setup_node(tmp_path, engine)
    try:
        node.wait_log("zavro: setup complete — console + ingest live")
        assert not (tmp_path / "setup-token").exists()
        r = requests.get(node.panel_url + "/api/setup/status", timeout=10)
        assert (r.status_code, r.text) == (410, '{"error":"setup is complete; the installer is disabled"}')
        r = requests.post(node.ingest_url + "/api/1/envelope/", data=b"{}", timeout=10)
        assert (r.status_code, r.text) == (401, "unknown or missing DSN key\n")
        cfg = json.loads((tmp_path / "zavro.json").read_text())
        assert cfg["ferx_db"]["addr"] == f"{engine.host}:{engine.port}"
        assert oct(os.stat(tmp_path / "zavro.json").st_mode & 0o777) == "0o600"
    finally:
        node.stop()

    # A set-up node goes live at start: no key, no wizard.
    node.start()
    try:
        log = node.wait_log("zavro: ingest on")
        assert "zavro: setup complete — console + ingest live" in log
        assert "setup key" not in log and "open the wizard" not in log
        r = requests.get(node.panel_url + "/api/setup/status", timeout=10)
        assert r.status_code == 410
    finally:
        node.stop()


def test_wizard_step_errors(tmp_path, engine):
    node = Node(tmp_path / "zavro.json").start()
    api = node.panel_url + "/api/setup"
    try:
        r = requests.post(api + "/finish", timeout=10)
        assert (r.status_code, r.json()) == (400, {"error": "configure the database first"})
        r = requests.post(api + "/db/test", json=db_target(engine, db="nosuch"), timeout=10)
        assert r.status_code == 400
        assert r.json()["error"] == ('database "nosuch" does not exist — tick "Create database" '
                                     'or create it on the ferx-db node first')
        r = requests.post(api + "/db/test", json=db_target(engine, db="nosuch", create=True), timeout=10)
        assert r.status_code == 200 and r.json()["will_create"] is True and r.json()["ok"] is True
        r = requests.post(api + "/db/test", data=b'{"tls": "yes"}', timeout=10)
        assert (r.status_code, r.text) == (400, '{"error":"bad request"}')
        r = requests.post(api + "/db", json={**db_target(engine, db="fresh", create=True), "public_url": ""},
                          timeout=30)
        assert r.status_code == 200, r.text
        assert json.loads((tmp_path / "zavro.json").read_text())["ferx_db"]["create"] is True
        r = requests.post(api + "/finish", timeout=10)
        assert r.json() == {"error": "an admin email is required"}
        r = requests.post(api + "/settings", json={"admin_email": "a@example.com", "admin_password": "short12"},
                          timeout=10)
        assert (r.status_code, r.json()) == (400, {"error": "the password must be at least 8 characters"})
        r = requests.post(api + "/settings", json={"admin_email": "a@example.com", "admin_password": ""},
                          timeout=10)
        assert r.status_code == 200
        r = requests.post(api + "/finish", timeout=10)
        assert r.json() == {"error": "set the admin password first — it is how you will sign in"}
        status = requests.get(api + "/status", timeout=10).json()
        assert status["mode"] == "settings" and status["filled"]["admin_email"] == "a@example.com"
        r = requests.post(api + "/smtp/test", json={"addr": "127.0.0.1:1"}, timeout=10)
        assert r.json() == {"error": "a recipient is required"}
    finally:
        node.stop()


def test_unreachable_database_is_fatal_within_the_deadline(tmp_path):
    cfg = tmp_path / "zavro.json"
    cfg.write_text(json.dumps({"ferx_db": {"addr": f"127.0.0.1:{free_port()}", "user": "u", "db": "d"}}))
    node = Node(cfg)
    started = time.monotonic()
    node.start(wait=False)
    assert node.proc.wait(30) == 1
    assert time.monotonic() - started < 15
    assert f"zavro: ferx-db from {cfg}: " in node.log()


def test_a_listener_that_cannot_bind_ends_the_process(tmp_path):
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        node = Node(tmp_path / "zavro.json", ingest="127.0.0.1:%d" % busy.getsockname()[1])
        node.start(wait=False)
        assert node.proc.wait(30) == 1


def test_reset_password(tmp_path, engine):
    node = setup_node(tmp_path, engine, admin=("Admin@Example.com", "correct horse battery"))
    node.stop()
    usage = node.run("reset-password")
    assert usage.returncode == 1
    assert "zavro: reset-password: usage: zavro -config <file> reset-password <email>" in usage.stderr
    bad = node.run("reset-password", "not an address")
    assert bad.returncode == 1 and 'zavro: reset-password: "not an address" is not a valid email address' in bad.stderr
    unknown = node.run("reset-password", "Ghost <ghost@example.com>")
    assert unknown.returncode == 1
    assert "no console account uses ghost <ghost@example.com>" in unknown.stderr
    ok = node.run("reset-password", "  ADMIN@example.com ")
    assert ok.returncode == 0, ok.stderr
    m = re.fullmatch(r"\nNew password for admin@example.com:\n\n  (\S{16})\n\n"
                     r"It is active now; sessions already open stay open.\n", ok.stdout)
    assert m and not set(m.group(1)) & set("iloILO01")

    missing = Node(tmp_path / "other.json").run("reset-password", "a@example.com")
    assert missing.returncode == 1
    assert f"no bootstrap at {tmp_path / 'other.json'} — the node has not been set up" in missing.stderr
