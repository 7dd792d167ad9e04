"""Runs the ingest server alone (bench/ingest's ingest-harness) over a
ferx-db engine, for the ingest system tests.

    from ingest_proc import running_ingest
    with running_ingest(engine, db="t1", rate=0) as ing:
        ing.url, ing.key, ing.dsn                 # http://127.0.0.1:PORT, DSN key, Sentry DSN
        ing.rows("SELECT ... FROM zavro_events WHERE entity = %s", ing.key)
        ing.alerts()                              # titles of new-issue alerts so far

The executable is $ZAVRO_BUILD_DIR/bench/ingest/ingest-harness.
"""
import contextlib
import re
import subprocess
import threading
import time

from engine_proc import BUILD_DIR
from procs import terminate

HARNESS = BUILD_DIR / "bench" / "ingest" / "ingest-harness"
_LISTENING = re.compile(r"listening on (\S+) key (\S+)")


class Ingest:
    def __init__(self, engine, db, project="shop", rate=0):
        self.engine = engine
        self.db = db
        self.project = project
        self.rate = rate
        self.proc = None
        self.url = self.key = self.dsn = None
        self._alerts = []
        self._lock = threading.Lock()

    def start(self, timeout=60):
        self.proc = subprocess.Popen(
            [str(HARNESS), "-engine", f"{self.engine.host}:{self.engine.port}", "-user", self.engine.user,
             "-password", self.engine.password, "-db", self.db, "-project", self.project,
             "-rate", str(self.rate), "-workers", "16"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + timeout
        line = ""
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            m = _LISTENING.search(line)
            if m:
                self.url = "http://" + m.group(1)
                self.key = m.group(2)
                host_port = m.group(1)
                self.dsn = f"http://{self.key}@{host_port}/1"
                threading.Thread(target=self._read_alerts, daemon=True).start()
                return self
            if not line and self.proc.poll() is not None:
                break
        err = self.proc.stderr.read() if self.proc.poll() is not None else ""
        self.stop()
        raise RuntimeError(f"ingest-harness did not start: {line} {err}")

    def _read_alerts(self):
        for line in self.proc.stdout:
            if line.startswith("alert "):
                with self._lock:
                    self._alerts.append(line.rstrip("\n").split(" ", 2)[2])

    def alerts(self):
        with self._lock:
            return list(self._alerts)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        terminate(self.proc)

    def rows(self, sql, *args):
        """Rows of a query on the node's database; %s placeholders are filled
        with quoted literals (the engine takes no bound parameters)."""
        quoted = tuple("'" + str(a).replace("'", "''") + "'" for a in args)
        conn = self.engine.connect(database=self.db)
        try:
            cur = conn.cursor()
            cur.execute(sql % quoted if quoted else sql)
            return cur.fetchall()
        finally:
            conn.close()

    def wait_rows(self, sql, *args, count=1, timeout=15):
        """Polls until the query returns at least `count` rows."""
        deadline = time.monotonic() + timeout
        while True:
            got = self.rows(sql, *args)
            if len(got) >= count or time.monotonic() > deadline:
                return got
            time.sleep(0.2)


@contextlib.contextmanager
def running_ingest(engine, db, **kw):
    ing = Ingest(engine, db, **kw)
    ing.start()
    try:
        yield ing
    finally:
        ing.stop()
