// First-run setup in the browser: the installer against a fresh node and a
// real ferx-db, from the node's own machine and from "elsewhere" (through a
// proxy that marks requests as forwarded).

import assert from "node:assert/strict";
import fs from "node:fs";
import { disabled, enabled, until, visible } from "./lib/expect.mjs";
import { httpGet, httpRequest } from "./lib/procs.mjs";
import { reportWithSdk, signIn } from "./lib/live.mjs";

export const needs = ["ferx-db", "zavro"];

const ADMIN = { email: "ops@example.com", password: "correct horse" };  // as lib/live.mjs signs in

/** Runs the database step to a successful save. */
async function setUpDatabase(page, engine) {
  await page.getByLabel("Address (host:port)").fill(engine.addr);
  await page.getByLabel("Password").fill(engine.password);
  await page.getByRole("button", { name: "Test connection" }).click();
  await visible(page.getByText("Connected · ferx-db"));
  await page.getByRole("button", { name: "Save & continue" }).click();
  await visible(page.getByLabel("Admin email"));
}

export const tests = {
  async "first run from the node's own machine"(t) {
    const engine = await t.engine();
    const node = await t.node();
    const page = await t.page();
    await page.goto(node.consoleUrl + "/");

    // Loopback needs no key: straight to the database step, with defaults
    // that match the engine scripts/run.sh starts.
    const save = page.getByRole("button", { name: "Save & continue" });
    await visible(page.getByRole("button", { name: "Test connection" }));
    assert.equal(await page.title(), "zavro installer");
    assert.equal(await page.getByLabel("Address (host:port)").inputValue(), "127.0.0.1:5432");
    assert.equal(await page.getByLabel("User", { exact: true }).inputValue(), "zavro");
    assert.equal(await page.getByLabel("Database", { exact: true }).inputValue(), "zavro");
    assert.equal(await page.getByRole("checkbox", { name: /Create the database/ }).isChecked(), true);
    assert.equal(await page.getByRole("switch", { name: "TLS" }).isChecked(), false);
    await until(async () => /zavro \S+ · web 0\.1\.0/.test(await page.locator("main").innerText()), "the versions footnote");
    assert.equal(await save.isDisabled(), true);

    // A wrong password is reported in the error bar and unlocks nothing.
    await page.getByLabel("Address (host:port)").fill(engine.addr);
    await page.getByLabel("Password").fill(engine.password + "x");
    await page.getByRole("button", { name: "Test connection" }).click();
    await visible(page.getByRole("alert"));
    assert.equal(await save.isDisabled(), true);

    // A good test enables saving; any edit afterwards takes that back.
    await page.getByLabel("Password").fill(engine.password);
    await page.getByRole("button", { name: "Test connection" }).click();
    await visible(page.getByText("Connected · ferx-db"));
    assert.equal(await page.getByRole("alert").count(), 0);
    await enabled(save, "Save & continue");
    await t.screenshot(page, "database tested");
    await page.getByLabel("Database", { exact: true }).fill("zavro2");
    await disabled(save, "Save & continue after an edit");
    await page.getByLabel("Database", { exact: true }).fill("zavro");
    await setUpDatabase(page, engine);

    const boot = JSON.parse(fs.readFileSync(node.config, "utf8"));
    assert.equal(boot.ferx_db.addr, engine.addr);
    assert.equal(boot.public_url, node.consoleUrl);

    // Back on the database step, another database replaces the first.
    await page.getByRole("button", { name: "Back" }).click();
    await page.getByLabel("Database", { exact: true }).fill("zavro_second");
    await page.getByRole("button", { name: "Test connection" }).click();
    await visible(page.getByText("— the database will be created"));
    await page.getByRole("button", { name: "Save & continue" }).click();
    await visible(page.getByLabel("Admin email"));
    assert.equal(JSON.parse(fs.readFileSync(node.config, "utf8")).ferx_db.db, "zavro_second");

    // Administrator: the password rules show before anything is sent.
    assert.equal(await page.getByLabel("Public URL").inputValue(), node.consoleUrl);
    const cont = page.getByRole("button", { name: "Continue" });
    await page.getByLabel("Admin email").fill(ADMIN.email);
    await page.getByLabel("Password", { exact: true }).fill("1234567");
    await visible(page.getByText("Too short — at least 8 characters."));
    await page.getByLabel("Password", { exact: true }).fill(ADMIN.password);
    await page.getByLabel("Repeat").fill(ADMIN.password + "!");
    await visible(page.getByText("The passwords do not match."));
    assert.equal(await cont.isDisabled(), true);
    await page.getByLabel("Repeat").fill(ADMIN.password);
    await t.screenshot(page, "admin");
    await cont.click();

    // Mail: a test message to the admin through a real SMTP server, then
    // the settings are saved.
    const smtp = await t.smtp();
    await visible(page.getByLabel("SMTP address (host:port)"));
    const sendTest = page.getByRole("button", { name: "Send test email" });
    assert.equal(await sendTest.isDisabled(), true);
    await page.getByLabel("SMTP address (host:port)").fill(smtp.addr);
    await sendTest.click();
    await visible(page.getByText(`Sent to ${ADMIN.email}`));
    await smtp.proc.waitForOutput(/END MESSAGE/);
    assert.ok(smtp.proc.output.includes(ADMIN.email), "the test mail is addressed to the admin");
    await page.getByRole("button", { name: "Save & continue" }).click();

    await visible(page.getByText("Everything is set."));
    await t.screenshot(page, "finish");
    await page.getByRole("button", { name: "Finish setup" }).click();

    // The node went live without a restart: the wizard is closed for good
    // and "/" is the console's sign-in page.
    await visible(page.getByRole("button", { name: "Sign in" }), 20_000);
    assert.equal(new URL(page.url()).pathname, "/");
    assert.equal((await httpGet(`${node.consoleUrl}/api/setup/status`))?.status, 410);
    assert.equal(fs.existsSync(node.keyFile), false, "the setup key file is removed");
    assert.equal(node.proc.exited, false);
    await t.screenshot(page, "sign-in");
    await signIn(page);

    // A project made in the console takes a real SDK's error, which shows
    // on the Issues page.
    await page.getByRole("link", { name: "Projects" }).click();
    await page.getByRole("button", { name: "New project" }).click();
    await page.getByLabel("Name").fill("shop");
    await page.getByRole("button", { name: "Create" }).click();
    await visible(page.getByText("Project created"));
    const dsn = await page.getByRole("textbox", { name: "DSN" }).inputValue();
    assert.match(dsn, /^http:\/\/[a-z2-7]{24}@127\.0\.0\.1:\d+\/\d+$/);
    assert.equal(new URL(dsn).port, new URL(node.ingestUrl).port);
    await page.getByRole("button", { name: "Done" }).click();
    await reportWithSdk(dsn, "cart total went negative");

    await page.getByRole("link", { name: "Issues" }).click();
    const issue = page.getByRole("row").filter({ hasText: "cart total went negative" });
    await until(async () => {
      if ((await issue.count()) > 0) return true;
      await page.getByRole("button", { name: "Reload" }).click();
      await page.waitForTimeout(500);
      return false;
    }, "the SDK's error on the Issues page", 20_000);
    assert.match(await issue.first().innerText(), /ValueError[\s\S]*shop[\s\S]*production[\s\S]*error[\s\S]*open/);
    await t.screenshot(page, "issues");
  },

  async "from the network the key unlocks setup"(t) {
    const engine = await t.engine();
    const node = await t.node();
    const proxy = await t.forwardingProxy(node.consoleUrl);
    const key = fs.readFileSync(node.keyFile, "utf8").trim();
    assert.match(key, /^[0-9A-Z]{3}-[0-9A-Z]{3}-[0-9A-Z]{4}$/);

    const page = await t.page({ colorScheme: "dark" });
    await page.goto(proxy.url + "/");
    const field = page.getByLabel("Setup key");
    await visible(field);
    await t.screenshot(page, "locked");

    // A wrong key keeps the screen locked.
    const wrong = [...key.replace(/-/g, "")].map((c) => (c === "Z" ? "Y" : "Z")).join("");
    await field.fill(wrong);
    await page.getByRole("button", { name: "Unlock setup" }).click();
    await visible(page.getByText("That setup key is not right."));
    assert.equal(await field.isVisible(), true);

    // Typed in lower case without dashes, the key is shown formatted and works.
    await field.fill(key.replace(/-/g, "").toLowerCase());
    assert.equal(await field.inputValue(), key);
    await page.getByRole("button", { name: "Unlock setup" }).click();
    await visible(page.getByRole("button", { name: "Test connection" }));
    await setUpDatabase(page, engine);
    await t.screenshot(page, "unlocked admin step");

    // A link carrying the key opens the wizard at once and drops the key
    // from the address bar.
    const linked = await t.page();
    await linked.goto(`${proxy.url}/?key=${encodeURIComponent(key)}`);
    await visible(linked.getByRole("button", { name: "Test connection" }));
    assert.equal(new URL(linked.url()).search, "");
    assert.equal(linked.url().includes(key), false);
  },

  async "a cached installer after setup says it is set up"(t) {
    const engine = await t.engine();
    const node = await t.node();

    // Keep the installer's files as a browser cache would, then finish
    // setup through the API.
    const cached = new Map();
    const index = await httpGet(`${node.consoleUrl}/`);
    cached.set("/", index);
    for (const [, asset] of index.body.toString().matchAll(/(?:src|href)="(\/assets\/[^"]+)"/g)) {
      cached.set(asset, await httpGet(node.consoleUrl + asset));
    }
    const api = (p, body) => httpRequest("POST", `${node.consoleUrl}/api/setup${p}`, body);
    const db = { addr: engine.addr, user: engine.user, pass: engine.password, db: engine.db, tls: false, create: true };
    assert.equal((await api("/db", db)).status, 200);
    assert.equal((await api("/settings", { admin_email: ADMIN.email, admin_password: ADMIN.password })).status, 200);
    assert.equal((await api("/finish")).status, 200);

    const page = await t.page();
    await page.route("**/*", (route) => {
      const hit = cached.get(new URL(route.request().url()).pathname);
      if (!hit) return route.continue();
      return route.fulfill({ status: 200, headers: { "content-type": hit.headers["content-type"] }, body: hit.body });
    });
    await page.goto(node.consoleUrl + "/");
    await visible(page.getByText("Already set up"));
    await visible(page.getByRole("link", { name: "this address" }));
    await t.screenshot(page, "already set up");
  },
};
