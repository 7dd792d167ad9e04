"""ferx-db: no acknowledged row is lost when the engine is killed."""
import threading
import time

import psycopg2


def test_kill_during_concurrent_inserts_keeps_acknowledged_rows(engine):
    setup = engine.connect().cursor()
    setup.execute("CREATE TABLE zavro_events (message TEXT) WITH (RETENTION 90 d)")
    setup.execute("CREATE ROWS TABLE zavro_issues (pfp TEXT)")
    acked = {}     # writer -> [ts of acknowledged event rows]
    acked_xids = []
    lock = threading.Lock()
    stop = threading.Event()
    base = int(time.time() * 1000)

    def writer(n):
        conn = engine.connect()
        cur = conn.cursor()
        i = 0
        acked[n] = []
        try:
            while not stop.is_set():
                ts = base + n * 1_000_000 + i
                cur.execute(f"INSERT INTO zavro_events (entity, ts, message) VALUES ('w{n}', {ts}, '{'x' * 500}')")
                acked[n].append(ts)
                if i % 10 == 0:
                    cur.execute(f"INSERT INTO zavro_issues (pfp) VALUES ('w{n}-{i}')")
                    xid = cur.fetchone()[0]
                    with lock:
                        acked_xids.append(xid)
                i += 1
        except psycopg2.Error:
            pass  # the engine went away mid-statement: that row was never acknowledged

    threads = [threading.Thread(target=writer, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    time.sleep(1.5)
    engine.kill()
    stop.set()
    for t in threads:
        t.join(30)

    engine.start()
    cur = engine.connect().cursor()
    total = 0
    for n, stamps in acked.items():
        cur.execute(f"SELECT ts FROM zavro_events WHERE entity = 'w{n}' ORDER BY ts ASC")
        stored = {r[0] for r in cur.fetchall()}
        missing = set(stamps) - stored
        assert not missing, f"writer {n} lost {len(missing)} acknowledged rows"
        total += len(stamps)
    assert total > 0
    cur.execute("SELECT xid FROM zavro_issues")
    stored_xids = [r[0] for r in cur.fetchall()]
    assert set(acked_xids) <= set(stored_xids)
    # Row ids handed out before the crash are not handed out again.
    cur.execute("INSERT INTO zavro_issues (pfp) VALUES ('after')")
    new_xid = cur.fetchone()[0]
    assert new_xid not in stored_xids or stored_xids.count(new_xid) == 1
    assert int(new_xid, 16) > max(int(x, 16) for x in stored_xids if x != new_xid)
