"""Runs a zavro node for tests, on free loopback ports.

    from node_proc import Node, free_port, setup_node
    node = Node(tmp_path / "zavro.json").start()
    node.wait_log("zavro: ingest on")
    requests.get(node.panel_url + "/api/setup/version")

    # a live node over a running engine, with an administrator:
    node = setup_node(tmp_path, engine, admin=("admin@example.com", "correct horse"))

The executable is $ZAVRO_BUILD_DIR/cmd/zavro/zavro (default build/test).
"""
import json
import os
import socket
import subprocess
import time
from pathlib import Path

import requests

from procs import terminate

ROOT = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("ZAVRO_BUILD_DIR", ROOT / "build" / "test"))
ZAVRO = BUILD_DIR / "cmd" / "zavro" / "zavro"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Node:
    def __init__(self, config, ingest=None, panel=None, args=()):
        self.config = Path(config)
        self.ingest = ingest or f"127.0.0.1:{free_port()}"
        self.panel = panel or f"127.0.0.1:{free_port()}"
        self.args = list(args)
        self.proc = None
        self.log_path = self.config.parent / (self.config.name + ".log")

    @property
    def ingest_url(self):
        return "http://" + self.ingest

    @property
    def panel_url(self):
        return "http://" + self.panel

    def command(self, *extra):
        return [str(ZAVRO), "-config", str(self.config), "-ingest", self.ingest, "-panel", self.panel, *extra]

    def start(self, wait=True, timeout=30):
        self._offset = self.log_path.stat().st_size if self.log_path.exists() else 0
        log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(self.command(*self.args), stdout=log, stderr=log)
        log.close()
        if wait:
            self.wait_listening(timeout)
        return self

    def log(self):
        with open(self.log_path, "rb") as f:
            f.seek(getattr(self, "_offset", 0))
            return f.read().decode(errors="replace")

    def wait_log(self, text, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log():
                return self.log()
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError(f"no {text!r} in the node's log:\n{self.log()}")

    def wait_listening(self, timeout=30):
        """Waits until both listeners answer."""
        deadline = time.monotonic() + timeout
        for addr in (self.ingest, self.panel):
            host, port = addr.rsplit(":", 1)
            while True:
                try:
                    socket.create_connection((host, int(port)), timeout=1).close()
                    break
                except OSError:
                    if self.proc.poll() is not None:
                        raise RuntimeError(f"zavro exited with {self.proc.returncode}:\n{self.log()}")
                    if time.monotonic() > deadline:
                        raise RuntimeError(f"zavro did not listen within {timeout}s:\n{self.log()}")
                    time.sleep(0.05)
        return self

    def stop(self):
        terminate(self.proc)

    def run(self, *extra, timeout=30):
        """Runs the executable once with this node's config (a subcommand)."""
        return subprocess.run(self.command(*extra), capture_output=True, text=True, timeout=timeout)


def db_target(engine, db=None, create=False):
    return {"addr": f"{engine.host}:{engine.port}", "user": engine.user, "pass": engine.password,
            "db": db or engine.database, "tls": False, "create": create}


def setup_node(tmp_path, engine, admin=("admin@example.com", "correct horse battery"), settings=None,
               public_url=""):
    """Starts a node on a fresh config and takes it through the wizard over
    loopback; returns the live node."""
    node = Node(tmp_path / "zavro.json").start()
    api = node.panel_url + "/api/setup"
    r = requests.post(api + "/db", json={**db_target(engine), "public_url": public_url}, timeout=30)
    assert r.status_code == 200, r.text
    body = {"admin_email": admin[0], "admin_password": admin[1], "insecure_cookies": "1"}
    body.update(settings or {})
    r = requests.post(api + "/settings", json=body, timeout=30)
    assert r.status_code == 200, r.text
    r = requests.post(api + "/finish", timeout=30)
    assert r.status_code == 200, r.text
    return node


def write_config(path, engine, **extra):
    cfg = {"ingest_listen": "", "panel_listen": "", "public_url": "",
           "ferx_db": {"addr": f"{engine.host}:{engine.port}", "user": engine.user,
                       "pass": engine.password, "db": engine.database, "tls": False}}
    cfg.update(extra)
    Path(path).write_text(json.dumps(cfg))
    os.chmod(path, 0o600)
