"""ferx-db: bad input never crashes or hangs the engine."""
import socket
import struct
import subprocess

import psycopg2
import pytest

from engine_proc import RawConn, running_engine


def alive(eng):
    cur = eng.connect().cursor()
    cur.execute("SELECT 1")
    return cur.fetchall() == [(1,)]


@pytest.mark.parametrize("payload", [
    b"",                                                  # connect and hang up
    b"\x00\x00\x00\x04",                                  # startup length too small
    b"\x7f\xff\xff\xff" + b"\x00" * 16,                   # startup length absurd
    struct.pack("!II", 8, 1234),                          # unknown protocol version
    b"GET / HTTP/1.1\r\nHost: x\r\n\r\n",                 # not PostgreSQL at all
    struct.pack("!II", 16, 196608) + b"user\0zav",        # parameters cut short
    struct.pack("!II", 12, 80877102) + b"\0\0\0\1",       # cancel request too short
])
def test_malformed_startup(engine, payload):
    with socket.create_connection((engine.host, engine.port), timeout=10) as s:
        s.sendall(payload)
        s.shutdown(socket.SHUT_WR)
        try:
            while s.recv(4096):
                pass
        except ConnectionResetError:
            pass
    assert alive(engine)


def test_bad_messages_after_login(engine):
    raw = RawConn(engine)
    # Invalid UTF-8 is refused, the session goes on.
    raw.send(b"Q", b"SELECT '\xff\xfe'\0")
    msgs = raw.until_ready()
    assert msgs[0][0] == b"E" and RawConn.error_fields(msgs[0][1])["C"] == "22021"
    # Extended-protocol messages get one clear error, then Sync ends the cycle.
    raw.send(b"P", b"\0SELECT 1\0\0\0")
    raw.send(b"B", b"\0\0\0\0\0\0\0\0")
    raw.send(b"E", b"\0\0\0\0\0")
    raw.send(b"S", b"")
    msgs = raw.until_ready()
    assert [m[0] for m in msgs] == [b"E", b"Z"]
    assert "extended query protocol" in RawConn.error_fields(msgs[0][1])["M"]
    # A query without its terminator is refused.
    raw.send(b"Q", b"SELECT 1")
    assert raw.until_ready()[0][0] == b"E"
    raw.send(b"Q", b"SELECT 1\0")
    assert [m[0] for m in raw.until_ready()] == [b"T", b"D", b"C", b"Z"]
    # An unknown message type ends the connection with an error.
    raw.send(b"~", b"junk")
    t, body = raw.read()
    assert t == b"E" and RawConn.error_fields(body)["S"] == "FATAL"
    with pytest.raises((EOFError, ConnectionResetError)):
        raw.read()
    assert alive(engine)


def test_oversized_message_is_refused(tmp_path):
    with running_engine(tmp_path / "ferx", args=["-max-message", "4096"]) as eng:
        raw = RawConn(eng)
        raw.sock.sendall(b"Q" + struct.pack("!I", 1 << 30))  # announces 1 GiB, sends nothing more
        t, body = raw.read()
        fields = RawConn.error_fields(body)
        assert t == b"E" and fields["C"] == "54000" and "limit of 4096 bytes" in fields["M"]
        # A statement under the limit works; over it, libpq sees the error.
        cur = eng.connect().cursor()
        cur.execute("SELECT 'x'")
        with pytest.raises(psycopg2.Error):
            cur.execute("SELECT '" + "x" * 5000 + "'")
        assert alive(eng)


def test_extended_protocol_client_gets_an_error_not_a_hang(engine, tmp_path):
    script = tmp_path / "q.sql"
    script.write_text("SELECT 1\n")
    p = subprocess.run(["pgbench", "-n", "--protocol=extended", "-t", "1", "-f", str(script), engine.dsn()],
                       capture_output=True, text=True, timeout=60, env={"PGPASSWORD": engine.password})
    assert p.returncode != 0
    assert "extended query protocol is not supported" in p.stderr


def test_two_hundred_connections(engine):
    conns = []
    try:
        for _ in range(210):
            conns.append(engine.connect())
        for i, c in enumerate(conns):
            cur = c.cursor()
            cur.execute(f"SELECT {i}")
            assert cur.fetchone() == (i,)
    finally:
        for c in conns:
            c.close()
    assert alive(engine)
