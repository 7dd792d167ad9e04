"""Mail from the node to a real SMTP server: the wizard's test mail and the
new-issue alert."""
import base64
import email
import time

import requests

from node_proc import Node, setup_node
from smtp_sink import SmtpSink


def sign_in(node, address, password):
    r = requests.post(node.panel_url + "/api/login", json={"Email": address, "Password": password}, timeout=10)
    assert r.status_code == 200, r.text
    return {"Authorization": "Bearer " + r.json()["token"]}


def test_wizard_mail_test_delivers(tmp_path):
    node = Node(tmp_path / "zavro.json").start()
    try:
        with SmtpSink() as smtp:
            r = requests.post(node.panel_url + "/api/setup/smtp/test",
                              json={"addr": smtp.addr, "from": "Zavro <zavro@example.com>", "to": "ops@example.com"},
                              timeout=30)
            assert (r.status_code, r.text) == (200, '{"ok":true}\n')
            (mail_from, rcpt, raw), = smtp.wait_for(1)
        assert (mail_from, rcpt) == ("zavro@example.com", "ops@example.com")
        msg = email.message_from_bytes(raw)
        assert msg["Subject"] == "zavro test email"
        assert msg["From"] == "Zavro <zavro@example.com>"

        r = requests.post(node.panel_url + "/api/setup/smtp/test",
                          json={"addr": "127.0.0.1:1", "from": "z@example.com", "to": "ops@example.com"}, timeout=30)
        assert r.status_code == 502 and r.json()["error"]
    finally:
        node.stop()


def test_new_issue_alert_reaches_enabled_admins_then_the_configured_address(tmp_path, engine):
    with SmtpSink(refuse={"broken@example.com"}) as smtp:
        node = setup_node(tmp_path, engine, admin=("root@example.com", "correct horse battery"),
                          settings={"smtp_addr": smtp.addr, "smtp_from": "Zavro <alerts@example.com>"},
                          public_url="https://errors.example.com/")
        try:
            auth = sign_in(node, "root@example.com", "correct horse battery")
            api = node.panel_url + "/api"
            for address, role in [("broken@example.com", "admin"), ("second@example.com", "admin"),
                                  ("off@example.com", "admin"), ("member@example.com", "member")]:
                r = requests.post(api + "/users", headers=auth, timeout=10,
                                  json={"Email": address, "Name": "", "Role": role, "Password": "long enough pw"})
                assert r.status_code == 200, r.text
            users = requests.get(api + "/users", headers=auth, timeout=10).json()
            off = next(u for u in users if u["email"] == "off@example.com")
            assert requests.patch(api + f"/users/{off['id']}", json={"disabled": True}, headers=auth,
                                  timeout=10).status_code == 200

            created = requests.post(api + "/projects", json={"Name": "web shop"}, headers=auth, timeout=10).json()
            key = created["project"]["key"]
            quiet = requests.post(api + "/projects", json={"Name": "quiet"}, headers=auth, timeout=10).json()
            assert requests.post(api + "/projects/web shop/rules", json={"kind": "new_issue"}, headers=auth,
                                 timeout=10).status_code == 200
            assert requests.post(api + "/projects/quiet/rules", json={"kind": "spike"}, headers=auth,
                                 timeout=10).status_code == 200

            event = {"event_id": "a" * 32, "message": "checkout failed", "level": "error", "platform": "python"}
            r = requests.post(node.ingest_url + f"/api/1/store/?sentry_key={quiet['project']['key']}", json=event,
                              timeout=10)
            assert r.status_code == 200, r.text
            r = requests.post(node.ingest_url + f"/api/1/store/?sentry_key={key}", json=event, timeout=10)
            assert r.status_code == 200, r.text

            mails = smtp.wait_for(3)
            time.sleep(1)  # nothing else may follow
            rcpts = [rcpt for _, rcpt, _ in smtp.messages]
            # Rows in the engine's order (the configured address's row first), then the configured address.
            assert rcpts == ["root@example.com", "second@example.com", "root@example.com"]
            node.wait_log("panel: alert mail to broken@example.com: ")
            msg = email.message_from_bytes(mails[0][2])
            assert msg["Subject"] == "New issue in web shop"
            assert mails[0][0] == "alerts@example.com"
            text = next(p for p in msg.walk() if p.get_content_type() == "text/plain")
            body = base64.b64decode(text.get_payload()).decode()
            assert "https://errors.example.com/projects/web shop/issues" in body
            assert "Project: web shop · level: error" in body
        finally:
            node.stop()
