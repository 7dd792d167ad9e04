"""Hostile input against a live node over a real engine.

Texts that mean something to SQL (quotes, backslashes, comment markers,
semicolons, NUL, invalid UTF-8, very long values) go through every input that
ends up in a statement and must come back byte for byte through the console
API, while the engine's tables keep their shape and gain only the rows asked
for. Also: path traversal on both static trees, CR/LF in mail addresses, and
oversized bodies on every route."""
import http.client
import json
import socket
import time
from urllib.parse import quote

import pytest
import requests

from engine_proc import running_engine
from figures import record
from node_proc import Node, db_target, setup_node

ADMIN = ("admin@example.com", "correct horse battery")

# Each is sent as is; NUL is stored as U+FFFD (a statement cannot carry it).
HOSTILE = [
    "it's",
    "''",
    "'",
    "\\",
    "\\'",
    "a\\'b'c",
    "'; DROP TABLE zavro_projects; --",
    "x'); DELETE FROM zavro_users WHERE ('1'='1",
    "-- line comment",
    "/* open comment",
    "close */ comment",
    "/* a /* nested */ b */",
    ";",
    "'; SELECT pg_sleep(5); --",
    '"double" "quotes"',
    "E'\\x27' $$dollar$$ $1 %s %d {} {0}",
    "nul\x00byte",
    "line\nbreak\r\nand\ttab",
    "ünïcödé 😀 \u2028 \ufeff",
    "q" + "'" * 1200 + "\\" * 300,  # long, and doubled in the literal
]


def stored(text):
    return text.replace("\x00", "\ufffd")


@pytest.fixture(scope="module")
def live(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("hostile")
    with running_engine(tmp / "ferx") as engine:
        node = setup_node(tmp, engine, admin=ADMIN)
        try:
            r = requests.post(node.panel_url + "/api/login", json={"Email": ADMIN[0], "Password": ADMIN[1]},
                              timeout=30)
            assert r.status_code == 200, r.text
            s = requests.Session()
            s.headers["Authorization"] = "Bearer " + r.json()["token"]
            db = engine.connect()
            yield node, s, db
            db.close()
        finally:
            node.stop()


def snapshot(db):
    """Every table with its row count."""
    cur = db.cursor()
    cur.execute("SHOW TABLES")
    tables = [row[0] for row in cur.fetchall()]
    counts = {}
    for t in tables:
        cur.execute(f"SELECT * FROM {t}")
        counts[t] = len(cur.fetchall())
    return counts


def grew(before, after):
    """The tables whose row counts changed, with the change."""
    assert sorted(before) == sorted(after), "the set of tables changed"
    return {t: after[t] - before[t] for t in after if after[t] != before[t]}


def new_project(node, s, name):
    r = s.post(node.panel_url + "/api/projects", json={"Name": name}, timeout=30)
    assert r.status_code == 200, r.text
    return r.json()["project"]


def test_project_names_and_rule_filters(live):
    node, s, db = live
    before = snapshot(db)
    names = [f"p{i}:{text}" for i, text in enumerate(HOSTILE)]
    for name in names:
        new_project(node, s, name)
    # Invalid UTF-8 in the body reads as one U+FFFD per bad byte.
    r = s.post(node.panel_url + "/api/projects", data=b'{"Name":"bad\xff\xc3(utf8"}',
               headers={"Content-Type": "application/json"}, timeout=30)
    assert r.status_code == 200, r.text
    assert r.json()["project"]["name"] == "bad\ufffd\ufffd(utf8"

    listed = [p["name"] for p in s.get(node.panel_url + "/api/projects", timeout=30).json()]
    for name in names:
        assert stored(name) in listed
    assert grew(before, snapshot(db)) == {"zavro_projects": len(names) + 1}

    # A rule under each hostile project name, with a hostile filter; the name
    # travels in the path as well.
    before = snapshot(db)
    for i, name in enumerate(names[:8]):
        path = node.panel_url + "/api/projects/" + quote(name, safe="") + "/rules"
        r = s.post(path, json={"kind": "new_issue", "filter": HOSTILE[-1 - i]}, timeout=30)
        assert r.json() == {"ok": True}, name
        rules = s.get(path, timeout=30).json()
        assert [(x["project"], x["filter"]) for x in rules] == [(stored(name), stored(HOSTILE[-1 - i]))]
    assert grew(before, snapshot(db)) == {"zavro_rules": 8}
    record("hostile project names and rule filters", sent=len(names) + 1 + 8, found=len(names) + 1 + 8)


def test_user_emails_and_names(live):
    node, s, db = live
    before = snapshot(db)
    want = {}
    for i, text in enumerate(HOSTILE):
        if any(c in text for c in "\r\n\x00"):
            continue  # line breaks in addresses are refused (below)
        email = f"u{i}{text}@example.com"
        r = s.post(node.panel_url + "/api/users",
                   json={"Email": email, "Name": stored(text), "Role": "member", "Password": "long enough pw"},
                   timeout=30)
        assert r.json() == {"ok": True}, (email, r.text)
        want[email.lower()] = stored(text)
    users = {u["email"]: u["name"] for u in s.get(node.panel_url + "/api/users", timeout=30).json()}
    for email, name in want.items():
        assert users.get(email) == name, email
    delta = grew(before, snapshot(db))
    assert delta == {"zavro_users": len(want), "zavro_passwords": len(want)}
    # A hostile account signs in with its own address, and with no other.
    email = next(e for e in want if "drop table" in e)
    r = requests.post(node.panel_url + "/api/login", json={"Email": email, "Password": "long enough pw"}, timeout=30)
    assert r.status_code == 200, r.text
    r = requests.post(node.panel_url + "/api/login", json={"Email": "' OR '1'='1", "Password": "long enough pw"},
                      timeout=30)
    assert r.status_code == 401
    record("hostile user e-mails and names", sent=len(want), found=len(want))


@pytest.mark.parametrize("email", [
    "evil@example.com\r\nBcc: victim@example.com",
    "evil@example.com\nBcc: victim@example.com",
    "evil@example.com\r",
    "Name\r\n <evil@example.com>",
])
def test_line_breaks_in_mail_addresses_refused(live, email):
    node, s, db = live
    before = snapshot(db)
    r = s.post(node.panel_url + "/api/users",
               json={"Email": email, "Name": "x", "Role": "member", "Password": "long enough pw"}, timeout=30)
    assert r.status_code == 400, r.text
    assert grew(before, snapshot(db)) == {}


@pytest.mark.parametrize("key", ["admin_email", "smtp_from"])
def test_line_breaks_in_wizard_mail_addresses_refused(tmp_path, engine, key):
    node = Node(tmp_path / "zavro.json").start()
    try:
        api = node.panel_url + "/api/setup"
        assert requests.post(api + "/db", json=db_target(engine), timeout=30).status_code == 200
        before = snapshot(engine.connect())
        r = requests.post(api + "/settings", json={key: "admin@example.com\r\nBcc: victim@example.com"},
                          timeout=30)
        assert (r.status_code, r.json()) == (400, {"error": "invalid email"})
        assert grew(before, snapshot(engine.connect())) == {}
        r = requests.post(api + "/settings", json={key: "admin@example.com"}, timeout=30)
        assert r.status_code == 200, r.text
    finally:
        node.stop()


def wait_for(fn, timeout=15):
    deadline = time.monotonic() + timeout
    while True:
        got = fn()
        if got or time.monotonic() > deadline:
            return got
        time.sleep(0.3)


def test_event_fields(live):
    node, s, db = live
    project = new_project(node, s, "events")
    auth = {"X-Sentry-Auth": f"Sentry sentry_key={project['key']}"}
    before = snapshot(db)
    for i, text in enumerate(HOSTILE):
        event = {"event_id": f"{i:032x}", "message": text, "environment": text, "release": text,
                 "tags": {text: text, "case": str(i)}, "fingerprint": [f"case-{i}"], "level": "error",
                 "timestamp": time.time()}
        r = requests.post(node.ingest_url + "/api/1/store/", json=event, headers=auth, timeout=30)
        assert r.status_code == 200, (text, r.text)
    # A megabyte of quotes and backslashes in one message.
    huge = "'\\" * (512 * 1024)
    r = requests.post(node.ingest_url + "/api/1/store/", headers=auth, timeout=60,
                      json={"message": huge, "fingerprint": ["huge"], "level": "error"})
    assert r.status_code == 200, r.text

    issues_url = node.panel_url + "/api/projects/events/issues"
    def all_issues():
        got = s.get(issues_url, timeout=30).json()
        return got if len(got) == len(HOSTILE) + 1 else None

    issues = wait_for(all_issues)
    assert issues, "the issues did not appear"
    seen = 0
    for issue in issues:
        events = s.get(f"{issues_url}/{quote(issue['fingerprint'], safe='')}/events", timeout=30).json()
        assert len(events) == 1
        ev = events[0]
        if ev["message"] == huge:
            continue
        tags = json.loads(ev["tags"])
        text = HOSTILE[int(tags["case"])]
        assert (ev["message"], ev["environment"], ev["release"]) == (stored(text),) * 3
        # JSON text carries NUL as an escape, so it survives there.
        assert tags[text] == text
        seen += 1
    assert seen == len(HOSTILE)
    delta = grew(before, snapshot(db))
    assert delta == {"zavro_events": len(HOSTILE) + 1, "zavro_issues": len(HOSTILE) + 1}
    record("hostile event fields (message, environment, release, tags)", sent=len(HOSTILE) + 1,
           acknowledged=len(HOSTILE) + 1, found=seen + 1)


@pytest.mark.parametrize("item", [
    {"type": "event", "timestamp": 9.2e18},
    {"type": "event", "timestamp": -9.2e18},
    {"type": "event", "timestamp": 1e300},
    {"type": "event", "timestamp": "9200000000000000000"},
    {"type": "event", "timestamp": 9.1e15},
    {"type": "transaction", "start_timestamp": 0, "timestamp": 9.1e15},
    {"type": "transaction", "start_timestamp": -9.1e15, "timestamp": 9.1e15},
    {"type": "session", "started": -9.2e18, "status": "crashed"},
    {"type": "sessions", "aggregates": [{"started": 9.2e18, "crashed": 9223372036854775807}]},
])
def test_extreme_times(live, item):
    node, s, db = live
    key = new_project(node, s, "times-" + json.dumps(item))["key"]
    payload = {k: v for k, v in item.items() if k != "type"}
    body = b"{}\n" + json.dumps({"type": item["type"]}).encode() + b"\n" + json.dumps(payload).encode() + b"\n"
    r = requests.post(node.ingest_url + f"/api/1/envelope/?sentry_key={key}", data=body, timeout=30)
    assert r.json() == {"accepted": 1}
    assert node.proc.poll() is None


def test_log_lines(live):
    node, s, db = live
    project = new_project(node, s, "logs")
    before = snapshot(db)
    now = int(time.time() * 1000)
    lines = [{"ts": now - i, "level": text, "message": text, "service": text, "environment": text,
              "release": text, "trace_id": text, "fields": {text: text, "case": i}}
             for i, text in enumerate(HOSTILE)]
    lines.append({"ts": now - 1000, "message": "'\\" * (512 * 1024), "fields": {"case": -1}})
    r = requests.post(node.ingest_url + "/ingest/logs", json={"lines": lines},
                      headers={"Authorization": "DSN " + project["key"]}, timeout=60)
    assert r.json() == {"accepted": len(lines)}

    rows = s.get(node.panel_url + "/api/projects/logs/logs", timeout=30).json()
    assert len(rows) == len(lines)
    for row in rows:
        fields = json.loads(row["fields"])
        if fields["case"] == -1:
            assert row["message"] == lines[-1]["message"]
            continue
        text = stored(HOSTILE[fields["case"]])
        assert [row[k] for k in ("level", "message", "service", "environment", "release", "trace_id")] == [text] * 6
        assert fields[HOSTILE[fields["case"]]] == HOSTILE[fields["case"]]
    assert grew(before, snapshot(db)) == {"zavro_logs": len(lines)}
    record("hostile log line fields", sent=len(lines), acknowledged=r.json()["accepted"], found=len(rows))


# --- static trees -------------------------------------------------------------

TRAVERSALS = [
    "/../../../../../../etc/passwd",
    "/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
    "/..%2f..%2f..%2f..%2fetc%2fpasswd",
    "/%2e%2e%2f%2e%2e%2f%2e%2e%2fetc%2fpasswd",
    "/..\\..\\..\\..\\etc\\passwd",
    "/..%5c..%5c..%5c..%5cetc%5cpasswd",
    "/assets/../../../../etc/passwd",
    "/assets/..%2f..%2f..%2fetc/passwd",
    "/.%2e/.%2e/.%2e/etc/passwd",
    "//etc/passwd",
    "/%252e%252e/%252e%252e/etc/passwd",
    "/..%c0%af..%c0%afetc/passwd",
    "/../zavro.json",
    "/%2e%2e/zavro.json",
    "/..%2fzavro.json",
    "/..\\zavro.json",
]


def raw_get(hostport, target):
    """Sends the target exactly as written; returns (status, body)."""
    host, port = hostport.rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=30)
    try:
        conn.putrequest("GET", target, skip_accept_encoding=True)
        conn.endheaders()
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def assert_no_escape(hostport, secret, tree):
    for target in TRAVERSALS:
        status, body = raw_get(hostport, target)
        assert status in (200, 301, 400, 404), (target, status)
        assert b"root:" not in body, target
        assert secret not in body, target
    record(f"path traversal on the {tree} tree", sent=len(TRAVERSALS), escaped=0)


def test_console_tree_traversal(live):
    node, s, db = live
    assert_no_escape(node.panel, b"engine-test-password", "console")


def test_installer_tree_traversal(tmp_path):
    # The wizard's tree, served before setup, beside a bootstrap file that
    # names the engine but holds a secret of its own.
    (tmp_path / "zavro.json").write_text(json.dumps({"ferx_db": {"addr": "", "pass": "installer-secret"}}))
    node = Node(tmp_path / "zavro.json").start()
    try:
        assert raw_get(node.panel, "/api/setup/version")[0] == 200
        assert_no_escape(node.panel, b"installer-secret", "installer")
    finally:
        node.stop()


# --- oversized bodies ---------------------------------------------------------

CONSOLE_BODY_ROUTES = [
    ("POST", "/api/login"),
    ("POST", "/api/projects"),
    ("PATCH", "/api/projects/1"),
    ("POST", "/api/projects/web/rules"),
    ("POST", "/api/users"),
    ("PATCH", "/api/users/1"),
    ("PATCH", "/api/issues/1"),
    ("PUT", "/api/listeners"),
]


def padded(size, key="Name"):
    """A valid JSON object of exactly `size` bytes."""
    head = '{"' + key + '":"'
    return (head + "x" * (size - len(head) - 2) + '"}').encode()


@pytest.mark.parametrize("method, path", CONSOLE_BODY_ROUTES)
def test_console_body_limit(live, method, path):
    node, s, db = live
    before = snapshot(db)
    r = s.request(method, node.panel_url + path, data=padded(4097), timeout=30,
                  headers={"Content-Type": "application/json"})
    assert (r.status_code, r.json()) == (400, {"error": "bad request"})
    # Far beyond the limit the answer is the same, and the node stays up.
    r = s.request(method, node.panel_url + path, data=padded(3 << 20), timeout=60,
                  headers={"Content-Type": "application/json"})
    assert r.status_code == 400
    assert grew(before, snapshot(db)) == {}
    assert s.get(node.panel_url + "/api/projects", timeout=30).status_code == 200


def test_console_body_at_limit_is_read(live):
    node, s, db = live
    r = s.post(node.panel_url + "/api/projects", data=padded(4096), timeout=30)
    assert r.status_code == 200, r.text


@pytest.mark.parametrize("path", ["/api/setup/db/test", "/api/setup/db", "/api/setup/smtp/test"])
def test_setup_body_limit(tmp_path, path):
    node = Node(tmp_path / "zavro.json").start()
    try:
        for size in (16385, 1 << 20):
            r = requests.post(node.panel_url + path, data=padded(size, "addr"), timeout=60)
            assert (r.status_code, r.json()) == (400, {"error": "bad request"}), size
        assert requests.get(node.panel_url + "/api/setup/version", timeout=30).status_code == 200
        assert not (tmp_path / "zavro.json").exists()
    finally:
        node.stop()


def test_ingest_body_cap(live):
    node, s, db = live
    project = new_project(node, s, "big")
    key = project["key"]
    headers = {"Authorization": "DSN " + key, "Content-Type": "application/json"}
    cap = 5 * 1024 * 1024
    before = snapshot(db)

    # A log batch beyond the cap is cut, so its JSON is incomplete.
    line = {"message": "'" * 4096}
    batch = json.dumps({"lines": [line] * (cap // 4000 + 10)}).encode()
    assert len(batch) > cap
    r = requests.post(node.ingest_url + "/ingest/logs", data=batch, headers=headers, timeout=120)
    assert r.status_code == 400

    # An envelope beyond the cap keeps the whole items before the cut.
    item = b'{"type":"event"}\n' + json.dumps({"message": "'" * 100_000, "fingerprint": ["cut"]}).encode() + b"\n"
    body = b"{}\n" + item * (cap // len(item) + 5)
    r = requests.post(node.ingest_url + f"/api/1/envelope/?sentry_key={key}", data=body, timeout=300)
    assert r.status_code == 200, r.text
    accepted = r.json()["accepted"]
    assert 0 < accepted < cap // len(item) + 5

    # A store body beyond the cap is cut: a bad event.
    event = json.dumps({"message": "x" * (cap + 10)}).encode()
    r = requests.post(node.ingest_url + f"/api/1/store/?sentry_key={key}", data=event, timeout=120)
    assert r.status_code == 400

    # The node still serves, and only the accepted events were stored.
    r = requests.post(node.ingest_url + "/ingest/logs", json={"lines": [{"message": "after"}]}, headers=headers,
                      timeout=30)
    assert r.json() == {"accepted": 1}
    delta = grew(before, snapshot(db))
    assert delta.get("zavro_events") == accepted and delta.get("zavro_logs") == 1
    record("ingest bodies past the 5 MiB cap", acknowledged=accepted, found=delta.get("zavro_events"))
