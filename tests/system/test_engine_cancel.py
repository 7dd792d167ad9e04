"""ferx-db: CancelRequest stops the running statement; the connection lives on."""
import threading
import time

import psycopg2
import pytest


def test_cancel_running_statement(engine):
    conn = engine.connect()
    cur = conn.cursor()
    timer = threading.Timer(0.5, conn.cancel)
    timer.start()
    started = time.monotonic()
    with pytest.raises(psycopg2.errors.QueryCanceled) as err:
        cur.execute("SELECT pg_sleep(30)")
    assert time.monotonic() - started < 15
    assert err.value.pgcode == "57014"
    assert "canceling statement due to user request" in err.value.pgerror
    cur.execute("SELECT 1")
    assert cur.fetchall() == [(1,)]


def test_cancel_of_idle_connection_is_harmless(engine):
    conn = engine.connect()
    conn.cancel()
    cur = conn.cursor()
    cur.execute("SHOW TABLES")
    assert cur.fetchall() == []
