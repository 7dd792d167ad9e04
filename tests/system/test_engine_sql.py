"""ferx-db: every statement form the node sends, with its results and errors."""
import time

import psycopg2
import pytest

from engine_proc import RawConn

DAY = 86_400_000
NOW = int(time.time() * 1000)

SCHEMA = [
    "CREATE ROWS TABLE zavro_settings (skey TEXT, sval TEXT)",
    "CREATE ROWS TABLE zavro_issues (pfp TEXT, title TEXT, hits INT)",
    "CREATE TABLE zavro_logs (level TEXT, message TEXT, service TEXT) WITH (RETENTION 90 d)",
]


@pytest.fixture
def cur(engine):
    conn = engine.connect()
    c = conn.cursor()
    for st in SCHEMA:
        c.execute(st)
    return c


def run(cur, sql):
    cur.execute(sql)
    return cur.fetchall() if cur.description else cur.statusmessage


def test_row_table_round_trip(cur):
    cur.execute("INSERT INTO zavro_issues (pfp, title, hits) VALUES ('shop|ab', 'it''s \\n broken', 1)")
    assert cur.statusmessage == "INSERT 0 1"
    assert [d.name for d in cur.description] == ["xid"]
    (xid,) = cur.fetchone()
    assert xid == "1"
    assert run(cur, f"SELECT xid, pfp, title, hits FROM zavro_issues WHERE xid = '{xid}'") == [
        (xid, "shop|ab", "it's \\n broken", 1)]
    assert run(cur, f"UPDATE zavro_issues SET hits = 5, title = 'x' WHERE xid = '{xid}'") == "UPDATE 1"
    assert run(cur, "SELECT hits, title FROM zavro_issues WHERE pfp = 'shop|ab'") == [(5, "x")]
    assert run(cur, "UPDATE zavro_issues SET hits = 6 WHERE xid = 'nothex'") == "UPDATE 0"
    assert run(cur, f"DELETE FROM zavro_issues WHERE xid = '{xid}'") == "DELETE 1"
    assert run(cur, f"DELETE FROM zavro_issues WHERE xid = '{xid}'") == "DELETE 0"
    # Row ids come from a counter that never goes back, even after a delete.
    cur.execute("INSERT INTO zavro_issues (pfp) VALUES ('p2')")
    assert cur.fetchone() == ("2",)
    for _ in range(14):
        cur.execute("INSERT INTO zavro_issues (pfp) VALUES ('n')")
    assert cur.fetchone() == ("10",)  # hexadecimal
    # Columns not given read NULL.
    assert run(cur, "SELECT title, hits FROM zavro_issues WHERE xid = '2'") == [(None, None)]


def test_column_types_reported(cur):
    cur.execute("SELECT xid, hits, title FROM zavro_issues")
    assert [(d.name, d.type_code) for d in cur.description] == [("xid", 25), ("hits", 20), ("title", 25)]
    cur.execute("SELECT entity, ts, level FROM zavro_logs")
    assert [(d.name, d.type_code) for d in cur.description] == [("entity", 25), ("ts", 20), ("level", 25)]


def test_time_series_queries(cur):
    rows = [("k1", NOW - 2 * DAY, "info", "a"), ("k1", NOW - DAY, "error", "b"), ("k1", NOW, "info", "c"),
            ("k1", NOW, "info", "d"), ("k2", NOW, "info", "other")]
    for entity, ts, level, msg in rows:
        cur.execute(f"INSERT INTO zavro_logs (entity, ts, level, message) VALUES ('{entity}', {ts}, '{level}', '{msg}')")
        assert cur.statusmessage == "INSERT 0 1" and cur.description is None
    base = "SELECT message FROM zavro_logs WHERE entity = 'k1'"
    cases = [
        (f"{base} ORDER BY ts DESC LIMIT 2", ["d", "c"]),  # equal ts: later insert first when descending
        (f"{base} ORDER BY ts ASC", ["a", "b", "c", "d"]),
        (f"{base} AND ts BETWEEN {NOW - DAY} AND {NOW} ORDER BY ts ASC", ["b", "c", "d"]),
        (f"{base} AND ts BETWEEN {NOW} AND {NOW} ORDER BY ts ASC", ["c", "d"]),
        (f"{base} AND ts BETWEEN {NOW} AND {NOW - DAY}", []),
        (f"{base} AND level = 'error'", ["b"]),
        (f"{base} AND level = 'it''s'", []),
        (f"{base} ORDER BY ts DESC LIMIT 0", []),
        (f"SELECT message FROM zavro_logs WHERE entity = 'nobody'", []),
    ]
    for sql, expected in cases:
        cur.execute(sql)
        assert [r[0] for r in cur.fetchall()] == expected, sql
        assert cur.statusmessage == f"SELECT {len(expected)}"


def test_alter_added_column_reads_null_on_older_rows(cur):
    cur.execute(f"INSERT INTO zavro_logs (entity, ts, level) VALUES ('k', {NOW}, 'old')")
    cur.execute("INSERT INTO zavro_issues (pfp) VALUES ('old')")
    assert run(cur, "ALTER TABLE zavro_logs ADD COLUMN trace TEXT") == "ALTER TABLE"
    assert run(cur, "ALTER TABLE zavro_issues ADD COLUMN culprit TEXT") == "ALTER TABLE"
    cur.execute(f"INSERT INTO zavro_logs (entity, ts, level, trace) VALUES ('k', {NOW + 1}, 'new', 't1')")
    cur.execute("INSERT INTO zavro_issues (pfp, culprit) VALUES ('new', 'c')")
    assert run(cur, "SELECT level, trace FROM zavro_logs WHERE entity = 'k' ORDER BY ts ASC") == [
        ("old", None), ("new", "t1")]
    assert run(cur, "SELECT pfp, culprit FROM zavro_issues") == [("old", None), ("new", "c")]


def test_show_tables_and_create_database(engine, cur):
    cur.execute("SHOW TABLES")
    assert [r[0] for r in cur.fetchall()] == ["zavro_issues", "zavro_logs", "zavro_settings"]
    assert run(cur, "CREATE DATABASE other-db_1") == "CREATE DATABASE"
    c2 = engine.connect(database="other-db_1").cursor()
    c2.execute("SHOW TABLES")
    assert c2.fetchall() == []


@pytest.mark.parametrize("sql, state, text", [
    ("CREATE ROWS TABLE zavro_settings (a TEXT)", "42P07", "exists"),
    ("CREATE TABLE zavro_logs (a TEXT) WITH (RETENTION 1 d)", "42P07", "exists"),
    ("ALTER TABLE zavro_logs ADD COLUMN level TEXT", "42701", "exist"),
    ("ALTER TABLE zavro_issues ADD COLUMN xid TEXT", "42701", "exist"),
    ("CREATE DATABASE zavro", "42P04", "exist"),
    ("SELECT a FROM nothere", "42P01", 'relation "nothere" does not exist'),
    ("SELECT nope FROM zavro_logs", "42703", 'column "nope"'),
    ("INSERT INTO zavro_issues (nope) VALUES ('x')", "42703", 'column "nope"'),
    ("INSERT INTO zavro_issues (hits) VALUES ('many')", "22P02", 'invalid input syntax for type bigint: "many"'),
    ("INSERT INTO zavro_issues (title) VALUES (5)", "42804", "is of type text"),
    ("INSERT INTO zavro_issues (title, hits) VALUES ('x')", "42601", "more target columns"),
    ("INSERT INTO zavro_issues (xid) VALUES ('1')", "428C9", "xid"),
    ("INSERT INTO zavro_logs (level) VALUES ('x')", "23502", '"entity"'),
    ("SELECT title FROM zavro_issues WHERE hits = 'x'", "22P02", "bigint"),
    ("SELECT title FROM zavro_issues WHERE title = 5", "42883", "operator does not exist"),
    ("UPDATE zavro_logs SET level = 'x' WHERE xid = '1'", "0A000", "row tables"),
    ("ALTER TABLE zavro_issues SET RETENTION 3 d", "0A000", "row table"),
    ("SELECT level FROM zavro_logs ORDER BY level", "0A000", "ts"),
    ("SELEC 1", "42601", "syntax error"),
    ("SHOW nonsense_parameter", "42704", "unrecognized configuration parameter"),
])
def test_errors(cur, sql, state, text):
    with pytest.raises(psycopg2.Error) as err:
        cur.execute(sql)
    assert err.value.pgcode == state, err.value.pgerror
    assert text in err.value.pgerror
    # The connection stays usable after an error.
    cur.execute("SELECT 1")
    assert cur.fetchall() == [(1,)]


def test_several_statements_comments_and_case(engine, cur):
    out = engine.psql("-c", "insert INTO zavro_settings (SKEY, sval) values ('a', '1'); -- first\n"
                            "/* second */ SELECT skey, sval FROM zavro_settings WHERE skey = 'a'", "-A", "-t")
    assert out.stdout.splitlines()[-1] == "a|1"
    raw = RawConn(engine)
    for ping in [b"-- ping", b"", b"  ;; /* x */ "]:
        raw.send(b"Q", ping + b"\0")
        assert [m[0] for m in raw.until_ready()] == [b"I", b"Z"]
    # A failing statement stops the rest of its query string.
    with pytest.raises(psycopg2.Error):
        cur.execute("INSERT INTO zavro_settings (skey) VALUES ('b'); SELECT x FROM y; "
                    "INSERT INTO zavro_settings (skey) VALUES ('c')")
    cur.execute("SELECT skey FROM zavro_settings")
    assert [r[0] for r in cur.fetchall()] == ["a", "b"]


def test_writes_joined_in_one_query_answer_in_order_and_stop_at_a_failure(engine, cur):
    # Consecutive writes of one message share a commit, yet each is answered
    # on its own and the first failure ends the message.
    raw = RawConn(engine)
    raw.send(b"Q", b"INSERT INTO zavro_issues (pfp) VALUES ('j1'); "
                   b"INSERT INTO zavro_logs (entity, ts, level) VALUES ('k', %d, 'info'); "
                   b"UPDATE zavro_issues SET hits = 3 WHERE xid = '1'; "
                   b"INSERT INTO zavro_issues (pfp, hits) VALUES ('j2', 'many'); "
                   b"INSERT INTO zavro_issues (pfp) VALUES ('j3')\0" % NOW)
    msgs = raw.until_ready()
    assert [m[0] for m in msgs] == [b"T", b"D", b"C", b"C", b"C", b"E", b"Z"]
    assert [m[1] for m in msgs if m[0] == b"C"] == [b"INSERT 0 1\0", b"INSERT 0 1\0", b"UPDATE 1\0"]
    assert RawConn.error_fields(msgs[5][1])["C"] == "22P02"
    raw.close()
    assert run(cur, "SELECT pfp, hits FROM zavro_issues ORDER BY xid ASC") == [("j1", 3)]
    assert run(cur, "SELECT level FROM zavro_logs WHERE entity = 'k'") == [("info",)]


def test_psycopg2_default_transaction_mode(engine, cur):
    conn = engine.connect(autocommit=False)
    c = conn.cursor()
    c.execute("INSERT INTO zavro_settings (skey, sval) VALUES ('tx', 'v')")
    xid = c.fetchone()[0]
    conn.commit()
    c.execute("SELECT sval FROM zavro_settings WHERE xid = %s", (xid,))
    assert c.fetchall() == [("v",)]
    conn.rollback()
    c.execute("SET application_name = 'x'")
    c.execute("SHOW transaction_isolation")
    assert c.fetchone()[0] == "read committed"
    conn.close()


def test_text_round_trips_unchanged(cur):
    texts = ["", "plain", "quote ' and '' doubled", "back\\slash", "line\nbreak\ttab", "ünïcödé ✓ 🚀",
             "-- not a comment", "/* nor this */", "x" * 100_000]
    for t in texts:
        cur.execute("INSERT INTO zavro_settings (skey, sval) VALUES ('t', %s)", (t,))
    cur.execute("SELECT sval FROM zavro_settings WHERE skey = 't'")
    assert [r[0] for r in cur.fetchall()] == texts


def test_results_larger_than_the_output_buffer_arrive_whole(cur):
    # Many rows (several flushes of the output buffer) with one value of
    # 5 MB among them (a buffer grown past the size it keeps), NULLs and
    # empty texts between.
    values = []
    for i in range(3000):
        values.append(None if i % 7 == 0 else "" if i % 11 == 0 else f"line {i} " + "v" * (i % 300))
    values[1500] = "z" * 5_000_000
    for start in range(0, len(values), 500):
        rows = ", ".join(cur.mogrify("('big', %s, %s)", (NOW + i, v)).decode()
                         for i, v in enumerate(values[start:start + 500], start))
        cur.execute("INSERT INTO zavro_logs (entity, ts, message) VALUES " + rows)
    for _ in range(2):  # the same session again, after its buffer was given back
        cur.execute("SELECT ts, message FROM zavro_logs WHERE entity = 'big' ORDER BY ts ASC")
        got = cur.fetchall()
        assert [r[0] for r in got] == [NOW + i for i in range(len(values))]
        assert [r[1] for r in got] == values
