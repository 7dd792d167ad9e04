"""Thousands of malformed bodies at the three ingest endpoints: each gets one
of its endpoint's documented answers, the server never falls over, and valid
data is still accepted afterwards."""
import gzip
import http.client
import json
import random
import zlib
from urllib.parse import urlparse

from ingest_proc import running_ingest

VALID_EVENT = {
    "event_id": "0123456789abcdef0123456789abcdef", "level": "error", "release": "1.0", "environment": "prod",
    "timestamp": 1700000000.5, "tags": {"a": "b"}, "fingerprint": ["x"], "message": {"formatted": "m 1"},
    "exception": {"values": [{"type": "E", "value": "v", "stacktrace": {"frames": [
        {"module": "m", "function": "f", "in_app": True}]}}]},
    "sdk": {"name": "fuzz"}, "user": {"id": 1}, "breadcrumbs": {"values": []},
}
VALID_BATCH = {"environment": "e", "release": "r", "lines": [
    {"ts": 1700000000000, "level": "info", "message": "m", "fields": {"k": [1, 2]}, "service": "s", "trace_id": "t"}]}
WRONG = [1, 1.5, "s", True, [], {}, [["a", "b"]], -1e300]

ANSWERS = {
    "store": {(400, b"bad event\n"), (400, b"bad content-encoding\n")},
    "envelope": {(400, b"read error\n"), (400, b"bad content-encoding\n")},
    "logs": {(400, b"bad batch\n"), (400, b"bad content-encoding\n")},
}


def wrong_types(rng, doc):
    doc = json.loads(json.dumps(doc))
    key = rng.choice(list(doc))
    doc[key] = rng.choice([w for w in WRONG if type(w) is not type(doc[key])])
    return json.dumps(doc).encode()


def bodies(rng, valid):
    """(headers, body) pairs of malformed or odd bodies around `valid`."""
    text = json.dumps(valid).encode()
    kinds = [
        lambda: ({}, rng.randbytes(rng.randrange(0, 2000))),
        lambda: ({}, text[:rng.randrange(0, len(text))]),
        lambda: ({}, wrong_types(rng, valid)),
        lambda: ({}, text.replace(b'"', b'"\xff\xc3', 1 + rng.randrange(4))),
        lambda: ({}, text.replace(b"1", b"\xe2\x82", 1)),
        lambda: ({"Content-Encoding": "gzip"}, b"\x1f\x8b" + rng.randbytes(rng.randrange(0, 200))),
        lambda: ({"Content-Encoding": "gzip"}, gzip.compress(text)[:rng.randrange(10, 40)]),
        lambda: ({"Content-Encoding": "deflate"}, zlib.compress(text)[:-rng.randrange(1, 8)]),
        lambda: ({"Content-Encoding": "deflate"}, b"\x78\x9c" + rng.randbytes(50)),
        lambda: ({"Content-Encoding": rng.choice(["br", "gzip,deflate", "x"])}, text),
        lambda: ({"Content-Encoding": "gzip"}, gzip.compress(rng.randbytes(300))),
        lambda: ({}, b"\n".join(rng.choice([text, b"{}", b'{"type":"event"}', b"", rng.randbytes(20)])
                                for _ in range(rng.randrange(1, 12)))),
    ]
    return rng.choice(kinds)()


def post(conn, path, headers, body):
    conn.request("POST", path, body=body, headers=headers)
    r = conn.getresponse()
    return r.status, r.read()


def test_malformed_bodies(engine):
    rng = random.Random(20261216)
    with running_ingest(engine, db="fuzz") as ing:
        u = urlparse(ing.url)
        conn = http.client.HTTPConnection(u.hostname, u.port, timeout=30)
        targets = [("store", f"/api/1/store/?sentry_key={ing.key}", VALID_EVENT),
                   ("envelope", f"/api/1/envelope/?sentry_key={ing.key}", VALID_EVENT),
                   ("logs", f"/ingest/logs?sentry_key={ing.key}", VALID_BATCH)]
        seen = set()
        for i in range(2400):
            name, path, valid = targets[i % 3]
            headers, body = bodies(rng, valid)
            status, reply = post(conn, path, headers, body)
            seen.add((name, status))
            ok = status == 200 and (name != "store" or reply.startswith(b'{"id":'))
            assert ok or (status, reply) in ANSWERS[name], (name, headers, body[:200], status, reply)

        # Lines beyond 6 MiB end the envelope; the lines before still count.
        huge = b"{}\n" + b'{"type":"event"}\n{"message":"before"}\n' + b'{"type":"event"}\n' + b"x" * (7 << 20)
        assert post(conn, targets[1][1], {"Content-Encoding": "gzip"}, gzip.compress(huge)) == \
            (200, b'{"accepted":1}\n')
        # Bodies beyond 5 MiB are cut there.
        big = json.dumps({"message": "y" * (6 << 20)}).encode()
        assert post(conn, targets[0][1], {}, big) == (400, b"bad event\n")

        conn = http.client.HTTPConnection(u.hostname, u.port, timeout=30)
        assert post(conn, targets[0][1], {}, json.dumps({"message": "still alive"}).encode())[0] == 200
        assert post(conn, targets[2][1], {}, json.dumps(VALID_BATCH).encode()) == (200, b'{"accepted":1}\n')
        assert ing.alive()
        assert ("store", 400) in seen and ("logs", 200) in seen
