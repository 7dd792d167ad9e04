"""Console sign-in and the listener change, on a live node: the node
rewrites its bootstrap file and starts afresh in the same process on the
new addresses; access tokens die with the old process, refresh sessions
do not."""
import json
import socket

import requests

from node_proc import free_port, setup_node

ADMIN = ("admin@example.com", "correct horse battery")


def sign_in(session, node, email, password):
    r = session.post(node.panel_url + "/api/login", json={"Email": email, "Password": password}, timeout=10)
    assert r.status_code == 200, r.text
    return {"Authorization": "Bearer " + r.json()["token"]}


def refuses_connections(addr):
    host, port = addr.rsplit(":", 1)
    try:
        socket.create_connection((host, int(port)), timeout=1).close()
        return False
    except OSError:
        return True


def test_listener_change_restarts_the_node_in_place(tmp_path, engine):
    node = setup_node(tmp_path, engine, admin=ADMIN)
    try:
        s = requests.Session()
        auth = sign_in(s, node, "  Admin@Example.COM ", ADMIN[1])
        me = s.get(node.panel_url + "/api/me", headers=auth, timeout=10)
        assert me.json() == {"email": "admin@example.com", "role": "admin"}
        pid = node.proc.pid
        old_ingest, old_panel = node.ingest, node.panel

        ingest, panel = f"127.0.0.1:{free_port()}", f"127.0.0.1:{free_port()}"
        r = s.put(node.panel_url + "/api/listeners", json={"Ingest": ingest, "Panel": " " + panel + " "},
                  headers=auth, timeout=10)
        assert r.status_code == 200, r.text
        assert r.json() == {"ok": True, "restarting": True}
        config = json.loads(node.config.read_text())
        assert (config["ingest_listen"], config["panel_listen"]) == (ingest, panel)
        assert list(config) == sorted(config)

        node.ingest, node.panel = ingest, panel
        node.wait_listening(timeout=30)
        assert node.proc.poll() is None and node.proc.pid == pid
        node.wait_log(f"panel: listeners changed by admin@example.com — restarting into ingest {ingest}, "
                      f"panel {panel}")
        assert refuses_connections(old_panel) and refuses_connections(old_ingest)

        listeners = requests.get(node.panel_url + "/api/listeners", headers=auth, timeout=10)
        assert listeners.status_code == 401  # the new process has a new token key
        refreshed = s.post(node.panel_url + "/api/auth/refresh", timeout=10)
        assert refreshed.status_code == 200, refreshed.text
        auth = {"Authorization": "Bearer " + refreshed.json()["token"]}
        listeners = requests.get(node.panel_url + "/api/listeners", headers=auth, timeout=10)
        assert [(l["name"], l["addr"]) for l in listeners.json()] == [("ingest", ingest), ("panel", panel)]
    finally:
        node.stop()


def test_members_cannot_change_listeners(tmp_path, engine):
    node = setup_node(tmp_path, engine, admin=ADMIN)
    try:
        s = requests.Session()
        admin = sign_in(s, node, *ADMIN)
        r = s.post(node.panel_url + "/api/users",
                   json={"Email": "Member@Example.com", "Name": "M", "Role": "member", "Password": "member password"},
                   headers=admin, timeout=10)
        assert r.status_code == 200, r.text
        member = sign_in(requests.Session(), node, "member@example.com", "member password")
        before = node.config.read_text()
        r = requests.put(node.panel_url + "/api/listeners", json={"Ingest": ":1", "Panel": ":2"}, headers=member,
                         timeout=10)
        assert (r.status_code, r.json()) == (403, {"error": "admin only"})
        assert node.config.read_text() == before
        cookie = s.cookies.get("zavro_refresh")
        assert cookie and len(cookie) == 43
        out = s.post(node.panel_url + "/api/auth/logout", timeout=10)
        assert out.json() == {"ok": True}
        again = requests.post(node.panel_url + "/api/auth/refresh", cookies={"zavro_refresh": cookie}, timeout=10)
        assert (again.status_code, again.json()) == (401, {"error": "session ended"})
    finally:
        node.stop()
