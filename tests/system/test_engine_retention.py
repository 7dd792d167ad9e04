"""ferx-db: retention drops whole day partitions."""
import time

DAY = 86_400_000


def days_ago(n):
    return int(time.time() * 1000) - n * DAY


def messages(cur):
    cur.execute("SELECT message FROM zavro_logs WHERE entity = 'k' ORDER BY ts ASC")
    return [r[0] for r in cur.fetchall()]


def test_set_retention_drops_expired_partitions(engine):
    cur = engine.connect().cursor()
    cur.execute("CREATE TABLE zavro_logs (message TEXT) WITH (RETENTION 90 d)")
    for n, msg in [(40, "old"), (10, "older than a week"), (6, "six days"), (0, "today")]:
        cur.execute(f"INSERT INTO zavro_logs (entity, ts, message) VALUES ('k', {days_ago(n)}, '{msg}')")
    assert messages(cur) == ["old", "older than a week", "six days", "today"]

    cur.execute("ALTER TABLE zavro_logs SET RETENTION 30 d")
    assert messages(cur) == ["older than a week", "six days", "today"]
    cur.execute("SHOW TABLES")
    assert cur.fetchall() == [("zavro_logs", "time series", 30)]

    # A partition goes only once all of its day is past the period: the row
    # from six days ago stays under a seven-day period.
    cur.execute("ALTER TABLE zavro_logs SET RETENTION 7 d")
    assert messages(cur) == ["six days", "today"]
    assert "dropped partition" in engine.log()


def test_retention_applies_at_start(engine):
    cur = engine.connect().cursor()
    cur.execute("CREATE TABLE zavro_logs (message TEXT) WITH (RETENTION 3 d)")
    cur.execute(f"INSERT INTO zavro_logs (entity, ts, message) VALUES ('k', {days_ago(5)}, 'expired')")
    cur.execute(f"INSERT INTO zavro_logs (entity, ts, message) VALUES ('k', {days_ago(0)}, 'kept')")
    assert messages(cur) == ["expired", "kept"]  # only whole partitions are dropped, at the next sweep
    engine.restart()
    assert messages(engine.connect().cursor()) == ["kept"]
