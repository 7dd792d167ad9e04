// Fixtures for suites that need a node that is already set up: the wizard
// taken over HTTP, an API session, projects, events and log lines sent to
// the ingest listener, a real Sentry SDK run, and the sign-in page.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { httpRequest } from "./procs.mjs";
import { visible } from "./expect.mjs";

export const ADMIN = { email: "ops@example.com", password: "correct horse" };

/** Starts an engine and a node and takes the node through the wizard over
 *  loopback. Resolves to { engine, node }. */
export async function liveNode(t, admin = ADMIN) {
  const engine = await t.engine();
  const node = await t.node();
  const setup = (p, body) => httpRequest("POST", `${node.consoleUrl}/api/setup${p}`, body);
  const db = { addr: engine.addr, user: engine.user, pass: engine.password, db: engine.db, tls: false, create: true };
  for (const [p, body] of [
    ["/db", { ...db, public_url: node.consoleUrl }],
    ["/settings", { admin_email: admin.email, admin_password: admin.password, public_url: node.consoleUrl, insecure_cookies: "1" }],
    ["/finish", undefined],
  ]) {
    const r = await setup(p, body);
    assert.equal(r?.status, 200, `setup ${p}: ${r?.status} ${r?.body}`);
  }
  return { engine, node };
}

/** Signs in over the API; returns call(method, path, body) that sends the
 *  token and fails on any status outside 200-299. */
export async function apiSession(consoleUrl, who = ADMIN) {
  const r = await httpRequest("POST", `${consoleUrl}/api/login`, { Email: who.email, Password: who.password });
  assert.equal(r?.status, 200, `login: ${r?.status} ${r?.body}`);
  const token = r.json.token;
  return async (method, path, body) => {
    const res = await httpRequest(method, `${consoleUrl}/api${path}`, body, { authorization: `Bearer ${token}` });
    assert.ok(res && res.status >= 200 && res.status < 300, `${method} ${path}: ${res?.status} ${res?.body}`);
    return res.json;
  };
}

/** Creates a project; resolves to { id, name, key, dsn }. */
export async function createProject(call, name) {
  const r = await call("POST", "/projects", { Name: name });
  return { id: r.project.id, name, key: r.project.key, dsn: r.dsn };
}

/** Sends one event to the store endpoint with the project's key. */
export async function sendEvent(ingestUrl, key, event) {
  const r = await httpRequest("POST", `${ingestUrl}/api/1/store/`, event, { "x-sentry-auth": `Sentry sentry_version=7, sentry_key=${key}` });
  assert.equal(r?.status, 200, `store: ${r?.status} ${r?.body}`);
}

/** Posts a log batch with the project's key. */
export async function sendLogs(ingestUrl, key, batch) {
  const r = await httpRequest("POST", `${ingestUrl}/ingest/logs`, batch, { authorization: `DSN ${key}` });
  assert.equal(r?.status, 200, `logs: ${r?.status} ${r?.body}`);
  assert.equal(r.json.accepted, batch.lines.length);
}

/** Reports one error with Debian's Sentry SDK for Python to the DSN. */
export function reportWithSdk(dsn, message) {
  const script = [
    "import sys, sentry_sdk",
    "sentry_sdk.init(dsn=sys.argv[1], environment='production', release='shop@1.0.0', default_integrations=False)",
    "try:",
    "    raise ValueError(sys.argv[2])",
    "except ValueError:",
    "    sentry_sdk.capture_exception()",
    "sentry_sdk.flush(timeout=10)",
  ].join("\n");
  return new Promise((resolve, reject) => {
    const child = spawn("/usr/bin/python3", ["-c", script, dsn, message], { stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    child.stdout.on("data", (c) => (out += c));
    child.stderr.on("data", (c) => (out += c));
    const timer = setTimeout(() => child.kill("SIGKILL"), 30_000);
    child.on("error", reject);
    child.on("exit", (code) => {
      clearTimeout(timer);
      if (code === 0) resolve();
      else reject(new Error(`the SDK run ended with ${code}:\n${out}`));
    });
  });
}

/** Fills in the console's sign-in page and waits for the shell. */
export async function signIn(page, who = ADMIN) {
  await page.getByLabel("Email").fill(who.email);
  await page.getByLabel("Password").fill(who.password);
  await page.getByRole("button", { name: "Sign in" }).click();
  await visible(page.getByRole("button", { name: "Sign out" }));
}
