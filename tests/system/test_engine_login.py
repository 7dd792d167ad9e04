"""ferx-db: first start, login, TLS, parameter statuses and user commands."""
import os
import stat
import subprocess

import psycopg2
import pytest

from engine_proc import FERX_DB, Engine, running_engine


def test_first_start_generates_password_file(tmp_path):
    eng = Engine(tmp_path / "ferx", env={"FERX_DB_PASSWORD": ""})
    eng.start()
    try:
        path = tmp_path / "ferx" / "initial-password"
        assert stat.S_IMODE(path.stat().st_mode) == 0o600
        password = path.read_text().strip()
        assert len(password) >= 16
        assert eng.log().count(password) == 1  # printed once, at initialisation
        eng.password = password
        eng.connect().close()
        # A restart keeps the password and prints nothing again.
        eng.restart()
        eng.connect().close()
        assert eng.log().count(password) == 1
    finally:
        eng.stop()


@pytest.mark.parametrize("sslmode, encrypted", [("require", True), ("disable", False)])
def test_login_with_tls_modes(engine, sslmode, encrypted):
    conn = engine.connect(sslmode=sslmode)
    assert conn.info.ssl_in_use is encrypted
    cur = conn.cursor()
    cur.execute("SELECT 1")
    assert cur.fetchall() == [(1,)]
    assert "SSL connection" in engine.psql("-c", r"\conninfo", sslmode=sslmode).stdout if encrypted else True


def test_wrong_password_and_unknown_user_fail_the_same_way(engine):
    for user, password in [(engine.user, "wrong"), ("nobody", engine.password)]:
        with pytest.raises(psycopg2.OperationalError) as err:
            engine.connect(user=user, password=password)
        assert f'password authentication failed for user "{user}"' in str(err.value)
    # The failure is the standard one psql reports too.
    p = subprocess.run(["psql", engine.dsn(password="wrong"), "-c", "SELECT 1"], capture_output=True, text=True,
                       env=dict(os.environ, PGPASSWORD=""), timeout=30)
    assert p.returncode != 0 and "28P01" not in p.stdout
    assert 'password authentication failed for user "zavro"' in p.stderr


def test_missing_database(engine):
    with pytest.raises(psycopg2.OperationalError) as err:
        engine.connect(database="nothere")
    assert "no such database" in str(err.value)


def test_parameter_statuses(engine):
    conn = engine.connect()
    status = conn.get_parameter_status
    assert tuple(int(x) for x in status("ferx_db_version").split(".")) >= (0, 1, 34)
    assert status("client_encoding") == "UTF8"
    assert status("standard_conforming_strings") == "on"
    assert status("integer_datetimes") == "on"
    assert status("DateStyle").startswith("ISO")
    assert conn.server_version >= 90000
    assert conn.get_backend_pid() > 0


def test_adduser_and_passwd_commands(tmp_path):
    data = tmp_path / "ferx"
    with running_engine(data):
        pass  # initialise the folder
    env = dict(os.environ, FERX_DB_PASSWORD="first-pass")
    p = subprocess.run([str(FERX_DB), "adduser", "-data", str(data), "alice"], env=env, capture_output=True,
                       text=True, timeout=30)
    assert p.returncode == 0, p.stderr
    p = subprocess.run([str(FERX_DB), "adduser", "-data", str(data), "alice"], env=env, capture_output=True,
                       text=True, timeout=30)
    assert p.returncode == 1 and "exists" in p.stderr
    # The new password may also come on standard input.
    env.pop("FERX_DB_PASSWORD")
    p = subprocess.run([str(FERX_DB), "passwd", "-data", str(data), "alice"], env=env, input="second-pass\n",
                       capture_output=True, text=True, timeout=30)
    assert p.returncode == 0, p.stderr
    p = subprocess.run([str(FERX_DB), "passwd", "-data", str(data), "bob"], env=dict(env, FERX_DB_PASSWORD="x"),
                       capture_output=True, text=True, timeout=30)
    assert p.returncode == 1 and "does not exist" in p.stderr

    with running_engine(data) as eng:
        conn = eng.connect(user="alice", password="second-pass", database="alice")
        conn.cursor().execute("SHOW TABLES")
        with pytest.raises(psycopg2.OperationalError):
            eng.connect(user="alice", password="first-pass", database="alice")
        # Users open their own databases; the administrator opens all.
        with pytest.raises(psycopg2.OperationalError) as err:
            eng.connect(user="alice", password="second-pass", database="zavro")
        assert 'permission denied for database "zavro"' in str(err.value)
        eng.connect(database="alice").close()
    # Only verifiers are stored, never the password itself.
    for f in data.rglob("*"):
        if f.is_file():
            assert b"second-pass" not in f.read_bytes()


def test_help_and_bad_flags():
    p = subprocess.run([str(FERX_DB), "-h"], capture_output=True, text=True, timeout=30)
    assert p.returncode == 0 and "-listen" in p.stderr and "-data" in p.stderr
    p = subprocess.run([str(FERX_DB), "-nope"], capture_output=True, text=True, timeout=30)
    assert p.returncode == 2 and "flag provided but not defined: -nope" in p.stderr
