"""Protocol corners of the ingest endpoints, sent with curl."""
import gzip
import json
import subprocess

import pytest

from ingest_proc import running_ingest


@pytest.fixture
def ingest(engine):
    with running_ingest(engine, db="proto") as ing:
        yield ing


def curl(url, body=b"", headers=(), method="POST"):
    """Returns (status, headers text, body) of one request."""
    cmd = ["curl", "-sS", "-X", method, "-D", "-", "--data-binary", "@-", url]
    for h in headers:
        cmd += ["-H", h]
    p = subprocess.run(cmd, input=body, capture_output=True, timeout=30, check=True)
    head, _, rest = p.stdout.partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1])
    return status, head.decode(), rest


def events(ing):
    return ing.rows("SELECT ts, level, message, fingerprint, exc, tags, sdk FROM zavro_events "
                    "WHERE entity = %s ORDER BY ts ASC LIMIT 100", ing.key)


def envelope(*items):
    lines = [b'{"event_id":"9ec79c33ec9942ab8353589fcb2e04dc"}']
    for kind, payload in items:
        data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
        lines += [json.dumps({"type": kind, "length": len(data)}).encode(), data]
    return b"\n".join(lines) + b"\n"


def test_store_endpoint_and_key_sources(ingest):
    k = ingest.key
    event = json.dumps({"event_id": "e1", "message": "User 4711 not found", "timestamp": 1700000000.5}).encode()
    cases = [
        (f"/api/999/store/?sentry_key={k}", [], 200),
        ("/api/1/store/", [f"X-Sentry-Auth: Sentry sentry_version=7, sentry_key={k}, sentry_client=curl"], 200),
        ("/api/1/store/", [f"Authorization: DSN {k}"], 200),
        ("/api/1/store/", [f"X-Sentry-Auth: sentry sentry_key={k}"], 401),
        ("/api/1/store/", [f"Authorization: Bearer {k}"], 401),
        ("/api/1/store/?sentry_key=nope", [f"Authorization: DSN {k}"], 401),
    ]
    for path, headers, want in cases:
        status, _, body = curl(ingest.url + path, event, headers)
        assert status == want, (path, headers, body)
        assert body == (b'{"id":"e1"}\n' if want == 200 else b"unknown or missing DSN key\n")
    rows = events(ingest)
    assert len(rows) == 3
    assert rows[0][:4] == (1700000000500, "error", "User 4711 not found", "d23e526e6ccf517e")

    status, _, body = curl(f"{ingest.url}/api/1/store/?sentry_key={k}", b'{"tags":[["a","b"]]}')
    assert (status, body) == (400, b"bad event\n")
    status, head, _ = curl(f"{ingest.url}/ingest/logs?sentry_key={k}", method="GET")
    assert status == 405


def test_envelope_items_and_compression(ingest):
    url = f"{ingest.url}/api/1/envelope/?sentry_key={ingest.key}"
    mixed = envelope(("attachment", b"binary-ish payload"), ("event", {"message": "after attachment"}),
                     ("event", b"{not json"), ("client_report", {"discarded_events": []}),
                     ("event", {"message": "last", "level": "warning"}))
    assert curl(url, mixed)[2] == b'{"accepted":2}\n'
    assert curl(url, gzip.compress(mixed), ["Content-Encoding: gzip"])[2] == b'{"accepted":2}\n'
    assert curl(url, b"")[::2] == (200, b"")
    assert curl(url, b'{"event_id":"x"}\n')[2] == b'{"accepted":0}\n'

    corrupt = bytearray(gzip.compress(mixed))
    corrupt[len(corrupt) // 2] ^= 0xFF
    assert curl(url, bytes(corrupt), ["Content-Encoding: gzip"])[::2] == (400, b"read error\n")
    assert curl(url, mixed, ["Content-Encoding: gzip"])[::2] == (400, b"bad content-encoding\n")
    assert curl(url, mixed, ["Content-Encoding: br"])[::2] == (400, b"bad content-encoding\n")
    assert [r[2] for r in events(ingest)].count("last") == 2


def test_rate_limit_answers_retry_after(engine):
    with running_ingest(engine, db="limited", rate=2) as ing:
        url = f"{ing.url}/ingest/logs?sentry_key={ing.key}"
        assert curl(url, b'{"lines":[{"message":"a"}]}')[0] == 200
        assert curl(url, b'{"lines":[{"message":"b"}]}')[0] == 200
        status, head, body = curl(url, b'{"lines":[{"message":"c"}]}')
        assert (status, body) == (429, b"rate limited\n")
        assert "Retry-After: 60" in head
        got = ing.rows("SELECT message FROM zavro_logs WHERE entity = %s ORDER BY ts ASC LIMIT 10", ing.key)
        assert sorted(r[0] for r in got) == ["a", "b"]


def test_log_batch_defaults(ingest):
    url = f"{ingest.url}/ingest/logs?sentry_key={ingest.key}"
    batch = {"environment": "prod", "release": "1.0", "lines": [
        {"ts": 1700000000000, "message": "plain"},
        {"ts": 1700000000001, "level": "WARN", "environment": "staging", "fields": {"a": 1}, "trace_id": "t"}]}
    assert curl(url, json.dumps(batch).encode())[2] == b'{"accepted":2}\n'
    assert curl(url, b'{"lines":[{"ts":1700000000000.5}]}')[::2] == (400, b"bad batch\n")
    rows = ingest.rows("SELECT ts, level, message, fields, env, rel, trace FROM zavro_logs WHERE entity = %s "
                       "ORDER BY ts ASC LIMIT 10", ingest.key)
    assert rows == [(1700000000000, "info", "plain", "{}", "prod", "1.0", ""),
                    (1700000000001, "WARN", "", '{"a": 1}', "staging", "1.0", "t")]
