"""Real Sentry SDKs pointed at the ingest server: what they send lands in the
tables and the issue list."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from ingest_proc import running_ingest

NODE_DIR = Path(__file__).resolve().parent / "node"


@pytest.fixture
def ingest(engine):
    with running_ingest(engine, db="sdk") as ing:
        yield ing


PYTHON_APP = r'''
import sys
import sentry_sdk

sentry_sdk.init(dsn=sys.argv[1], release="shop@1.2.3", environment="prod", traces_sample_rate=1.0,
                default_integrations=False, auto_session_tracking=False)

def load_order(order_id):
    raise KeyError(f"order {order_id} not found")

try:
    load_order(4711)
except KeyError:
    sentry_sdk.capture_exception()

sentry_sdk.capture_message("Payment 550e8400-e29b-41d4-a716-446655440000 declined after 3 tries", level="warning")

with sentry_sdk.start_transaction(op="task", name="nightly-report"):
    with sentry_sdk.start_span(op="db", description="SELECT orders"):
        pass

hub = sentry_sdk.Hub.current
hub.start_session(session_mode="application")
hub.end_session()

sentry_sdk.flush(timeout=10)
'''


def test_python_sdk(ingest):
    subprocess.run([sys.executable, "-c", PYTHON_APP, ingest.dsn], check=True, timeout=60)
    events = ingest.wait_rows("SELECT level, message, exc, sdk, rel, env, fingerprint FROM zavro_events "
                              "WHERE entity = %s ORDER BY ts ASC LIMIT 10", ingest.key, count=2)
    by_level = {e[0]: e for e in events}
    err = by_level["error"]
    assert err[1] == "KeyError: 'order 4711 not found'"
    assert '"type":"KeyError"' in err[2] and '"function":"load_order"' in err[2]
    assert err[3] == "sentry.python" and err[4] == "shop@1.2.3" and err[5] == "prod"
    assert by_level["warning"][1] == "Payment 550e8400-e29b-41d4-a716-446655440000 declined after 3 tries"

    tx = ingest.wait_rows("SELECT name, op, duration_ms, spans FROM zavro_transactions WHERE entity = %s "
                          "ORDER BY ts ASC LIMIT 10", ingest.key)
    assert tx[0][0] == "nightly-report" and tx[0][1] == "task"
    assert "SELECT orders" in tx[0][3]

    sessions = ingest.wait_rows("SELECT status, cnt, rel, env FROM zavro_session_health WHERE entity = %s "
                                "ORDER BY ts ASC LIMIT 10", ingest.key)
    assert sessions == [("exited", 1, "shop@1.2.3", "prod")]

    # Issues are written by the flush loop within two seconds.
    issues = ingest.wait_rows("SELECT title, level, hits, culprit FROM zavro_issues WHERE project = %s",
                              "shop", count=2)
    titles = sorted(i[0] for i in issues)
    assert titles == sorted([err[1], by_level["warning"][1]])
    assert any(i[3].endswith(" in load_order") for i in issues)
    assert sorted(ingest.alerts()) == titles


# The SDK gzips envelopes above 32 KiB: the error's extra data and the
# transaction's spans are made large enough for that.
NODE_APP = r'''
const Sentry = require("@sentry/node");
Sentry.init({ dsn: process.argv[1], release: "web@2.0.0", environment: "staging", tracesSampleRate: 1.0,
              sendClientReports: false });
function checkout(cart) { throw new TypeError("cart " + cart + " is empty"); }
try { checkout(42); } catch (e) { Sentry.captureException(e, { extra: { cart: "x".repeat(40000) } }); }
Sentry.captureMessage("node says hello");
Sentry.startSpan({ name: "GET /cart", op: "http.server" }, () => {
  for (let i = 0; i < 300; i++) Sentry.startSpan({ name: "load cart item " + i + " ".padEnd(100, "."), op: "db" }, () => {});
});
Sentry.flush(10000).then(() => process.exit(0));
'''


@pytest.mark.skipif(not (NODE_DIR / "node_modules" / "@sentry" / "node").exists() or not shutil.which("node"),
                    reason="@sentry/node is not installed (scripts/lib.sh installs it)")
def test_node_sdk(ingest):
    subprocess.run(["node", "-e", NODE_APP, ingest.dsn], check=True, timeout=60, cwd=NODE_DIR)
    events = ingest.wait_rows("SELECT level, message, sdk, rel, env FROM zavro_events WHERE entity = %s "
                              "ORDER BY ts ASC LIMIT 10", ingest.key, count=2)
    messages = sorted(e[1] for e in events)
    assert messages == ["TypeError: cart 42 is empty", "node says hello"]
    assert all(e[2] == "sentry.javascript.node" and e[3] == "web@2.0.0" for e in events)
    tx = ingest.wait_rows("SELECT name, op, spans FROM zavro_transactions WHERE entity = %s LIMIT 10", ingest.key)
    assert tx[0][0] == "GET /cart" and "load cart item 299" in tx[0][2]
    extra = ingest.rows("SELECT extra FROM zavro_events WHERE entity = %s AND level = 'error' LIMIT 1", ingest.key)
    assert len(extra[0][0]) > 40000
