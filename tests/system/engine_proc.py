"""Runs a ferx-db engine for tests: a fresh data folder, a free port.

    from engine_proc import running_engine
    with running_engine(tmp_path / "ferx") as eng:
        conn = eng.connect()            # psycopg2, autocommit
        eng.host, eng.port, eng.user, eng.password, eng.database

The executable is $ZAVRO_BUILD_DIR/cmd/ferx-db/ferx-db (default build/test).
The engine listens on 127.0.0.1:0 and the bound port is read from its log.
"""
import contextlib
import os
import re
import signal
import subprocess
import time
from pathlib import Path

from procs import terminate

ROOT = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("ZAVRO_BUILD_DIR", ROOT / "build" / "test"))
FERX_DB = BUILD_DIR / "cmd" / "ferx-db" / "ferx-db"

_LISTENING = re.compile(r"ferx-db: version \S+ listening on (\S+):(\d+) ")


class Engine:
    def __init__(self, data_dir, user="zavro", password="engine-test-password", args=(), env=None,
                 preexec_fn=None):
        self.data_dir = Path(data_dir)
        self.user = user
        self.password = password
        self.database = user
        self.host = "127.0.0.1"
        self.port = None
        self.args = list(args)
        self.env = dict(env or {})
        self.preexec_fn = preexec_fn  # run in the child before exec (limits, signals)
        self.proc = None
        self.log_path = self.data_dir.parent / (self.data_dir.name + ".log")

    def start(self, timeout=30):
        """Starts the engine (initialising the folder on first start) and
        waits until it accepts connections."""
        env = dict(os.environ, FERX_DB_PASSWORD=self.password)
        env.update(self.env)
        log = open(self.log_path, "ab")
        offset = log.tell()
        self.proc = subprocess.Popen(
            [str(FERX_DB), "-data", str(self.data_dir), "-listen", "127.0.0.1:0", "-user", self.user, *self.args],
            stdout=log, stderr=log, env=env, preexec_fn=self.preexec_fn)
        log.close()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with open(self.log_path, "rb") as f:
                f.seek(offset)
                m = _LISTENING.search(f.read().decode(errors="replace"))
            if m:
                self.port = int(m.group(2))
                return self
            if self.proc.poll() is not None:
                raise RuntimeError(f"ferx-db exited with {self.proc.returncode}:\n{self.log()}")
            time.sleep(0.05)
        self.stop()
        raise RuntimeError(f"ferx-db did not start within {timeout}s:\n{self.log()}")

    def stop(self):
        """Ends the engine with SIGTERM (SIGKILL after 10 s)."""
        terminate(self.proc)
        self.proc = None

    def kill(self):
        """Ends the engine with SIGKILL, as a crash would."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
        self.proc = None

    def restart(self):
        self.stop()
        return self.start()

    def log(self):
        try:
            return self.log_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def dsn(self, sslmode="disable", database=None, password=None, user=None):
        return (f"host={self.host} port={self.port} user={user or self.user} "
                f"password={password if password is not None else self.password} "
                f"dbname={database or self.database} sslmode={sslmode}")

    def connect(self, autocommit=True, **kw):
        import psycopg2
        conn = psycopg2.connect(self.dsn(**kw), connect_timeout=10)
        conn.autocommit = autocommit
        return conn

    def psql(self, *args, sslmode="disable", check=True, input=None):
        """Runs psql against the engine; returns the CompletedProcess."""
        env = dict(os.environ, PGPASSWORD=self.password, PGCONNECT_TIMEOUT="10")
        cmd = ["psql", f"host={self.host} port={self.port} user={self.user} dbname={self.database} sslmode={sslmode}",
               "-X", "-v", "ON_ERROR_STOP=1", *args]
        return subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=60, check=check, input=input)


@contextlib.contextmanager
def running_engine(data_dir, **kw):
    eng = Engine(data_dir, **kw)
    eng.start()
    try:
        yield eng
    finally:
        eng.stop()


class RawConn:
    """A bare PostgreSQL protocol client for sending what libpq never would:
    malformed, oversized or extended-protocol messages.

        raw = RawConn(eng)           # startup + SCRAM login, ReadyForQuery read
        raw.send(b"Q", b"SELECT 1\\0")
        msgs = raw.until_ready()     # [(type, body), ...] up to ReadyForQuery
    """

    def __init__(self, eng, login=True):
        import socket
        self.sock = socket.create_connection((eng.host, eng.port), timeout=20)
        self.eng = eng
        if login:
            self.login(eng.user, eng.password)

    def close(self):
        self.sock.close()

    def send(self, type_byte, body):
        import struct
        self.sock.sendall(type_byte + struct.pack("!I", len(body) + 4) + body)

    def send_startup(self, user, database=None):
        import struct
        params = b"user\0" + user.encode() + b"\0"
        if database:
            params += b"database\0" + database.encode() + b"\0"
        body = struct.pack("!I", 196608) + params + b"\0"
        self.sock.sendall(struct.pack("!I", len(body) + 4) + body)

    def _read_exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise EOFError("connection closed")
            buf += chunk
        return buf

    def read(self):
        """One message as (type, body); raises EOFError when the server closed."""
        import struct
        head = self._read_exact(5)
        (length,) = struct.unpack("!I", head[1:])
        return head[:1], self._read_exact(length - 4)

    def until_ready(self):
        msgs = []
        while True:
            m = self.read()
            msgs.append(m)
            if m[0] == b"Z":
                return msgs

    @staticmethod
    def error_fields(body):
        """The fields of an ErrorResponse body as a dict keyed by field code."""
        out = {}
        for part in body.split(b"\0"):
            if part:
                out[part[:1].decode()] = part[1:].decode(errors="replace")
        return out

    def login(self, user, password):
        import base64
        import hashlib
        import hmac
        import os
        import struct
        self.send_startup(user)
        t, body = self.read()
        assert t == b"R" and struct.unpack("!I", body[:4])[0] == 10, (t, body)
        nonce = base64.b64encode(os.urandom(18)).decode()
        first_bare = f"n=,r={nonce}"
        first = ("n,," + first_bare).encode()
        self.send(b"p", b"SCRAM-SHA-256\0" + struct.pack("!I", len(first)) + first)
        t, body = self.read()
        assert t == b"R" and struct.unpack("!I", body[:4])[0] == 11, (t, body)
        server_first = body[4:].decode()
        attrs = dict(kv.split("=", 1) for kv in server_first.split(","))
        salted = hashlib.pbkdf2_hmac("sha256", password.encode(), base64.b64decode(attrs["s"]), int(attrs["i"]))
        client_key = hmac.new(salted, b"Client Key", "sha256").digest()
        stored = hashlib.sha256(client_key).digest()
        without_proof = f"c=biws,r={attrs['r']}"
        auth = f"{first_bare},{server_first},{without_proof}".encode()
        sig = hmac.new(stored, auth, "sha256").digest()
        proof = base64.b64encode(bytes(a ^ b for a, b in zip(client_key, sig))).decode()
        self.send(b"p", f"{without_proof},p={proof}".encode())
        msgs = self.until_ready()
        assert not any(m[0] == b"E" for m in msgs), msgs
        return msgs
