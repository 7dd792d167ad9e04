// The console in the browser against a live node: sign-in and the session,
// the token refresh, what members and admins see, the Issues page, projects
// with a real SDK, users, and the settings page with a listener change that
// restarts the node.

import assert from "node:assert/strict";
import { until, visible } from "./lib/expect.mjs";
import { ADMIN, apiSession, createProject, liveNode, reportWithSdk, sendEvent, signIn } from "./lib/live.mjs";
import { freePort, httpRequest } from "./lib/procs.mjs";

export const needs = ["ferx-db", "zavro"];

const MEMBER = { email: "dev@example.com", password: "member pass 1" };

/** Records the API requests a page sends: { method, path, query, auth }. */
function recordApi(page) {
  const seen = [];
  page.on("request", (req) => {
    const u = new URL(req.url());
    if (!u.pathname.startsWith("/api/")) return;
    seen.push({ method: req.method(), path: u.pathname, query: u.searchParams, auth: req.headers()["authorization"] ?? "" });
  });
  return seen;
}

const navNames = async (page) => (await page.getByRole("navigation", { name: "Sections" }).getByRole("link").allInnerTexts()).map((s) => s.trim());

export const tests = {
  async "sign-in, reload and one refresh for concurrent 401s"(t) {
    const { node } = await liveNode(t);
    const page = await t.page();
    const api = recordApi(page);

    // "/" signs in to the Issues page and keeps the scope of the address.
    // A failed sign-in shows the node's reason and asks for no refresh.
    await page.goto(`${node.consoleUrl}/?range=30d`);
    await visible(page.getByRole("button", { name: "Sign in" }));
    const refreshes = () => api.filter((r) => r.path === "/api/auth/refresh").length;
    assert.equal(refreshes(), 1, "the start asks for a refresh once");
    await page.getByLabel("Email").fill(ADMIN.email);
    await page.getByLabel("Password").fill("wrong password");
    await page.getByRole("button", { name: "Sign in" }).click();
    await visible(page.getByText("wrong email or password"));
    assert.equal(refreshes(), 1, "a refused sign-in is not followed by a refresh");
    await t.screenshot(page, "sign-in failed");
    await signIn(page);
    await until(() => new URL(page.url()).pathname === "/issues", "the Issues page");
    assert.equal(new URL(page.url()).searchParams.get("range"), "30d");
    await until(() => api.some((r) => r.path === "/api/issues" && r.query.get("hours") === "720"), "issues asked for 720 hours");
    assert.deepEqual(await navNames(page), ["Issues", "Logs", "Performance", "Releases", "Projects", "Users", "Settings"]);

    // A reload keeps the session (through the refresh cookie) and the scope;
    // an unknown range means the default 336 hours.
    await page.goto(`${node.consoleUrl}/issues?range=bogus`);
    await visible(page.getByRole("button", { name: "Sign out" }));
    assert.equal(await page.getByRole("button", { name: "Sign in" }).count(), 0);
    await until(() => api.some((r) => r.path === "/api/issues" && r.query.get("hours") === "336"), "issues asked for 336 hours");

    // The held token stops working: the calls that meet a 401 together
    // share one refresh and are all sent again with the new token.
    await page.getByRole("link", { name: "Projects" }).click();
    await visible(page.getByRole("heading", { name: "Projects" }));
    const stale = api.findLast((r) => r.path === "/api/projects").auth;
    assert.match(stale, /^Bearer /);
    // Tokens carry their expiry in whole seconds, so a refresh within the
    // second of the reload's would hand back this very token.
    await page.waitForTimeout(1100);
    await page.route("**/api/**", (route) =>
      route.request().headers()["authorization"] === stale
        ? route.fulfill({ status: 401, contentType: "application/json", body: '{"error":"token expired"}' })
        : route.continue(),
    );
    const before = api.length;
    await page.getByRole("link", { name: "Issues" }).click();
    await visible(page.getByText(/^\d+ matching$/));
    const after = () => api.slice(before);
    const refused = after().filter((r) => r.auth === stale);
    assert.ok(refused.length >= 2, `several calls met the 401 (${refused.map((r) => r.path)})`);
    const resent = (r) => after().some((x) => x.path === r.path && x.auth.startsWith("Bearer ") && x.auth !== stale);
    await until(() => refused.every(resent), "every refused call to be sent again with the new token");
    assert.equal(after().filter((r) => r.path === "/api/auth/refresh").length, 1, "one refresh");
    assert.equal(await page.getByRole("alert").count(), 0);
  },

  async "members and admins see their own sections"(t) {
    const { node } = await liveNode(t);
    const call = await apiSession(node.consoleUrl);
    await createProject(call, "billing");
    await call("POST", "/users", { Email: MEMBER.email, Name: "Dev", Role: "member", Password: MEMBER.password });

    const page = await t.page({ colorScheme: "dark" });
    await page.goto(`${node.consoleUrl}/projects`);
    await signIn(page, MEMBER);
    assert.deepEqual(await navNames(page), ["Issues", "Logs", "Performance", "Releases", "Projects"]);
    await visible(page.getByRole("gridcell", { name: "billing" }));
    await page.getByRole("button", { name: "Actions for billing" }).click();
    assert.deepEqual((await page.getByRole("menuitem").allInnerTexts()).map((s) => s.trim()), ["Copy DSN"]);
    await page.keyboard.press("Escape");
    assert.equal(await page.getByRole("button", { name: "New project" }).count(), 0);
    await t.screenshot(page, "member projects dark");
    for (const path of ["/users", "/settings"]) {
      await page.goto(node.consoleUrl + path);
      await visible(page.getByRole("button", { name: "Sign out" }));
      await until(() => new URL(page.url()).pathname === "/issues", `${path} to lead to /issues`);
    }
  },

  async "issues: paging and status changes"(t) {
    const { node } = await liveNode(t);
    const call = await apiSession(node.consoleUrl);
    const project = await createProject(call, "api");
    const TOTAL = 205;
    const now = Date.now() / 1000;
    // One issue each (a fingerprint of its own); the last few are sent one
    // after the other so that the last one sent is the newest.
    const send = (i) =>
      sendEvent(node.ingestUrl, project.key, {
        event_id: crypto.randomUUID().replace(/-/g, ""),
        message: `job ${String(i).padStart(3, "0")} failed`,
        fingerprint: [`job-${i}`],
        level: "error",
        environment: "prod",
        timestamp: now - (TOTAL - i),
      });
    for (let i = 0; i < TOTAL - 5; i += 8) await Promise.all(Array.from({ length: Math.min(8, TOTAL - 5 - i) }, (_, k) => send(i + k)));
    for (let i = TOTAL - 5; i < TOTAL; i++) await send(i);
    await until(async () => (await call("GET", "/issues?limit=1")).total === TOTAL, "every issue to be flushed", 20_000);

    const page = await t.page();
    const api = recordApi(page);
    await page.goto(`${node.consoleUrl}/issues`);
    await signIn(page);
    await visible(page.getByText(`${TOTAL} matching`));
    await visible(page.getByText(`scroll for more — 200 of ${TOTAL}`));
    await page.getByText(`scroll for more — 200 of ${TOTAL}`).scrollIntoViewIfNeeded();
    await visible(page.getByText(`all ${TOTAL} shown`));
    const later = api.find((r) => r.path === "/api/issues" && r.query.has("before_seen"));
    assert.ok(later && later.query.get("before_id"), "the next page is asked for by seen time and id");
    await t.screenshot(page, "issues");

    const rows = page.getByRole("grid", { name: "Issues" }).getByRole("row");
    const drawer = page.getByRole("dialog", { name: "Issue" });

    // Open: resolving the newest issue takes it off the list.
    await rows.filter({ hasText: "job 204 failed" }).click();
    await visible(drawer.getByRole("button", { name: "Resolve" }));
    assert.equal(await drawer.getByRole("button", { name: "Reopen" }).count(), 0);
    await visible(drawer.getByText("Recent events · 1"));
    await t.screenshot(page, "issue drawer");
    await drawer.getByRole("button", { name: "Resolve" }).click();
    await visible(drawer.getByRole("button", { name: "Reopen" }));
    await drawer.getByRole("button", { name: "Close" }).click();
    await visible(page.getByText(`${TOTAL - 1} matching`));
    assert.equal(await rows.filter({ hasText: "job 204 failed" }).count(), 0);

    // All: ignoring keeps the row, with its new status.
    await page.getByRole("tab", { name: "All" }).click();
    await visible(page.getByText(`${TOTAL} matching`));
    await rows.filter({ hasText: "job 203 failed" }).click();
    await drawer.getByRole("button", { name: "Ignore" }).click();
    await visible(drawer.getByRole("button", { name: "Reopen" }));
    await drawer.getByRole("button", { name: "Close" }).click();
    await until(async () => /ignored/.test(await rows.filter({ hasText: "job 203 failed" }).innerText()), "the row's new status");
    await visible(page.getByText(`${TOTAL} matching`));
    const states = await call("GET", `/issues?limit=3&projects=api`);
    assert.deepEqual(
      states.rows.map((r) => [r.title, r.status]),
      [
        ["job 204 failed", "resolved"],
        ["job 203 failed", "ignored"],
        ["job 202 failed", "open"],
      ],
    );

    // "View logs" opens the Logs page on the window around the last event.
    const issue = states.rows[2];
    await rows.filter({ hasText: "job 202 failed" }).click();
    await drawer.getByRole("button", { name: "View logs" }).click();
    await until(() => new URL(page.url()).pathname === "/logs", "the Logs page");
    const q = new URL(page.url()).searchParams;
    assert.deepEqual([...q.keys()].sort(), ["from", "projects", "to"]);
    assert.equal(q.get("projects"), "api");
    assert.equal(Number(q.get("from")), issue.last_seen - 900000);
    assert.equal(Number(q.get("to")), issue.last_seen + 300000);
    await until(
      () => api.some((r) => r.path === "/api/logs" && r.query.get("from") === q.get("from") && r.query.get("to") === q.get("to") && !r.query.has("hours")),
      "the log search over that window",
    );
  },

  async "projects and users"(t) {
    const { node } = await liveNode(t);
    const page = await t.page();
    await page.goto(`${node.consoleUrl}/projects`);
    await signIn(page);

    // A new project's DSN is what a real SDK reports to.
    await page.getByRole("button", { name: "New project" }).click();
    const create = page.getByRole("button", { name: "Create" });
    await page.getByLabel("Name").fill("   ");
    assert.equal(await create.isDisabled(), true);
    await page.getByLabel("Name").fill("  checkout  ");
    await create.click();
    await visible(page.getByText("Project created"));
    const dsn = await page.getByRole("textbox", { name: "DSN" }).inputValue();
    await t.screenshot(page, "project created");
    await page.getByRole("button", { name: "Done" }).click();
    await visible(page.getByRole("gridcell", { name: "checkout", exact: true }));
    await visible(page.getByRole("gridcell", { name: "unlimited" }));
    await reportWithSdk(dsn, "payment provider timed out");
    const call = await apiSession(node.consoleUrl);
    await until(async () => (await call("GET", "/issues?projects=checkout")).total === 1, "the SDK's issue", 20_000);

    // Users: add a member, who can sign in; disabled, they cannot.
    await page.getByRole("link", { name: "Users" }).click();
    await page.getByRole("button", { name: "Add user" }).click();
    const add = page.getByRole("button", { name: "Add", exact: true });
    await page.getByLabel("Email").fill(`  ${MEMBER.email} `);
    await page.getByLabel("Password").fill("short");
    assert.equal(await add.isDisabled(), true);
    await page.getByLabel("Password").fill(MEMBER.password);
    await page.getByLabel("Name").fill("Dev");
    assert.equal(await page.getByRole("radio", { name: "member" }).isChecked(), true);
    await add.click();
    const row = page.getByRole("row").filter({ hasText: MEMBER.email });
    await visible(row);
    assert.match(await row.innerText(), /Dev[\s\S]*member[\s\S]*active/);
    await t.screenshot(page, "users");
    const login = (who) => httpRequest("POST", `${node.consoleUrl}/api/login`, { Email: who.email, Password: who.password });
    assert.equal((await login(MEMBER)).status, 200);

    await page.getByRole("button", { name: `Actions for ${MEMBER.email}` }).click();
    await page.getByRole("menuitem", { name: "Disable" }).click();
    await until(async () => /disabled/.test(await row.innerText()), "the disabled status");
    assert.equal((await login(MEMBER)).status, 401);

    // Edit: make them an admin with a new password (a short one is refused).
    await page.getByRole("button", { name: `Actions for ${MEMBER.email}` }).click();
    await page.getByRole("menuitem", { name: "Enable" }).click();
    await until(async () => /active/.test(await row.innerText()), "the active status");
    await page.getByRole("button", { name: `Actions for ${MEMBER.email}` }).click();
    await page.getByRole("menuitem", { name: "Edit" }).click();
    await visible(page.getByText(`Edit — ${MEMBER.email}`));
    const save = page.getByRole("button", { name: "Save" });
    await page.getByLabel("New password").fill("1234");
    assert.equal(await save.isDisabled(), true);
    await page.getByLabel("New password").fill("another pass 2");
    await page.getByRole("radio", { name: "admin" }).check();
    await save.click();
    await until(async () => /admin/.test(await row.innerText()), "the new role");
    const relogin = await login({ email: MEMBER.email, password: "another pass 2" });
    assert.equal(relogin.status, 200);
    assert.equal(relogin.json.role, "admin");

    await page.getByRole("button", { name: `Actions for ${MEMBER.email}` }).click();
    await page.getByRole("menuitem", { name: "Delete" }).click();
    await visible(page.getByText("Delete user?"));
    await page.getByRole("dialog").getByRole("button", { name: "Delete" }).click();
    await until(async () => (await row.count()) === 0, "the row to go");
    assert.equal((await login({ email: MEMBER.email, password: "another pass 2" })).status, 401);
  },

  async "settings: retention checks and a listener change the page follows"(t) {
    const { node } = await liveNode(t);
    const page = await t.page();
    const api = recordApi(page);
    await page.goto(`${node.consoleUrl}/settings`);
    await signIn(page);
    const days = page.getByLabel("Days");
    await until(async () => /^\d+$/.test(await days.inputValue()), "the retention to load");

    const save = page.getByRole("button", { name: "Save", exact: true });
    const puts = () => api.filter((r) => r.method === "PUT" && r.path === "/api/retention").length;
    for (const bad of ["0", "3651", "2.5", "ten"]) {
      await days.fill(bad);
      await save.click();
      await visible(page.getByText("Enter a whole number of days from 1 to 3650."));
      assert.equal(puts(), 0, `${bad} is refused in the page`);
    }
    for (const good of ["3650", "1"]) {
      await days.fill(good);
      await save.click();
      await visible(page.getByText(`saved — the engine ages partitions past ${good} days out on its next pass`));
    }
    const call = await apiSession(node.consoleUrl);
    assert.equal((await call("GET", "/retention")).days, 1);
    await t.screenshot(page, "settings");

    // Moving the console to another port: the page follows the node there.
    const port = await freePort();
    const console_ = page.getByLabel("Console (this UI)");
    assert.equal(await console_.inputValue(), new URL(node.consoleUrl).host);
    await console_.fill(`0.0.0.0:${new URL(node.consoleUrl).port}`);
    assert.equal(await page.getByText("The console address changes").count(), 0);
    await console_.fill(`127.0.0.1:${port}`);
    await visible(page.getByText("The console address changes; this page will follow it after the restart."));
    await page.getByRole("button", { name: "Apply & restart" }).click();
    await visible(page.getByText("Apply and restart the node?"));
    await page.getByRole("dialog").getByRole("button", { name: "Apply & restart" }).click();
    await until(() => new URL(page.url()).port === String(port), "the page to move to the new port", 45_000);
    await visible(page.getByRole("heading", { name: "Settings" }), 20_000);
    // The refresh cookie is not tied to a port, so the session survives.
    await visible(page.getByRole("button", { name: "Sign out" }));
    assert.equal(await page.getByLabel("Console (this UI)").inputValue(), `127.0.0.1:${port}`);
    assert.equal(node.proc.exited, false, "the node replaced itself in the same process");
    await t.screenshot(page, "after restart");
  },
};
